#pragma once
// Base of a packet-tunnel provider: the three entry points the framework
// calls, and the framework's services the provider calls back.
//
// Threads: the framework calls the entry points on threads of its own
// choosing; every completion may be called on any thread. Completions are
// called exactly once (the message completion may be empty: then there is
// nobody to answer).

#include <functional>
#include <memory>
#include <optional>

#include "platform/vpn/configuration_value.h"
#include "platform/vpn/tunnel_provider_host.h"
#include "shared/error.h"

namespace tavi::vpn {

// Why the framework stops a provider (NEProviderStopReason numbering).
enum class StopReason {
    none = 0,
    userInitiated = 1,      // stopVPNTunnel
    providerFailed = 2,     // after cancelTunnelWithError
    noNetworkAvailable = 3,
    configurationDisabled = 9,
    configurationRemoved = 10,
    superceded = 11,
};

// None: the tunnel is up (connected). An error: the start failed (disconnected).
using StartCompletion = std::function<void(std::optional<Error> error)>;
// The tunnel is disconnected once this is called.
using StopCompletion = std::function<void()>;
// The reply to a provider message, or none for no data.
using MessageCompletion = std::function<void(std::optional<Bytes> reply)>;

class PacketTunnelProviderBase {
public:
    explicit PacketTunnelProviderBase(std::shared_ptr<TunnelProviderHost> host) : host_(std::move(host)) {}
    virtual ~PacketTunnelProviderBase() = default;
    PacketTunnelProviderBase(const PacketTunnelProviderBase&) = delete;
    PacketTunnelProviderBase& operator=(const PacketTunnelProviderBase&) = delete;

    // startTunnelWithOptions:completionHandler:. `options` is none when the
    // tunnel was started without options.
    virtual void startTunnel(std::optional<StartOptions> options, StartCompletion completion) = 0;
    // stopTunnelWithReason:completionHandler:
    virtual void stopTunnel(StopReason reason, StopCompletion completion) = 0;
    // handleAppMessage:completionHandler:. The default answers no data.
    virtual void handleAppMessage(Bytes /*message*/, MessageCompletion completion) {
        if (completion) completion(std::nullopt);
    }

    // Framework services (NEPacketTunnelProvider / NETunnelProvider).
    std::optional<TunnelProviderProtocol> protocolConfiguration() const { return host_->protocolConfiguration(); }
    void setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings, SettingsCompletion completion) {
        host_->setTunnelNetworkSettings(std::move(settings), std::move(completion));
    }
    PacketFlow& packetFlow() { return host_->packetFlow(); }
    void cancelTunnelWithError(std::optional<Error> error) { host_->cancelTunnelWithError(std::move(error)); }

protected:
    const std::shared_ptr<TunnelProviderHost>& host() const { return host_; }

private:
    std::shared_ptr<TunnelProviderHost> host_;
};

// How the framework makes the provider object at the first start
// (TunnelLifecycle passes the host as the provider sees it).
using ProviderFactory = std::function<std::shared_ptr<PacketTunnelProviderBase>(std::shared_ptr<TunnelProviderHost> host)>;

}  // namespace tavi::vpn
