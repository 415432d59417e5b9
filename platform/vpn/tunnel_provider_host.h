#pragma once
// The framework's services to a running provider: its saved configuration,
// the virtual interface's settings and packets, and cancellation. The
// virtual interface implements it (a TUN device in tavitunnel, a fake
// interface in tests); TunnelLifecycle hands the provider that host with the
// started configuration's protocol.

#include <functional>
#include <optional>

#include "platform/vpn/packet_flow.h"
#include "platform/vpn/packet_tunnel_network_settings.h"
#include "platform/vpn/tunnel_provider_protocol.h"
#include "shared/error.h"

namespace tavi::vpn {

// Called once, on any thread: none on success, else the system's error.
using SettingsCompletion = std::function<void(std::optional<Error> error)>;

class TunnelProviderHost {
public:
    virtual ~TunnelProviderHost() = default;

    // The protocol saved with the configuration that started the provider,
    // unchanged; none when the configuration has no tunnel-provider protocol.
    virtual std::optional<TunnelProviderProtocol> protocolConfiguration() const = 0;

    // Applies the settings to the virtual interface, or with none clears
    // them (interface, routes and resolver removed).
    virtual void setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                          SettingsCompletion completion) = 0;

    virtual PacketFlow& packetFlow() = 0;

    // Ends a running tunnel as disconnected, on the provider's own initiative.
    virtual void cancelTunnelWithError(std::optional<Error> error) = 0;
};

}  // namespace tavi::vpn
