#pragma once
// PacketTunnelProvider: the tunnel extension's provider. A start checks the
// saved configuration and the options, selects the domains of the chosen
// international services and opens a PacketTransport to the server; the
// server's welcome is checked against the fixed address plan and turned into
// interface settings; then packets are relayed and counted both ways until
// the framework stops the tunnel or the transport fails. Answers the
// application's "traffic-v1" query with a TrafficSnapshot.
//
// Threads: after an accepted start all tunnel work runs on the transport's
// queue ("ru.tavivpn.transport"). The framework calls the entry points on
// the thread that runs the queues' io_context (one thread), as the service
// and the in-process framework do, so the fields an entry point writes are
// never touched concurrently. Completions from the platform (settings,
// packet-flow reads) may arrive on any thread; they only move work onto the
// queue. Every callback holds the provider (and its transport) weakly.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/network/network_platform.h"
#include "platform/vpn/packet_tunnel_provider_base.h"
#include "tunnel/transport/packet_transport.h"
#include "tunnel/provider/system_uptime.h"
#include "tunnel/transport/welcome.h"

namespace tavi {

class PacketTunnelProvider final : public vpn::PacketTunnelProviderBase,
                                   public std::enable_shared_from_this<PacketTunnelProvider> {
    struct PrivateTag {};

public:
    static std::shared_ptr<PacketTunnelProvider> make(std::shared_ptr<vpn::TunnelProviderHost> host,
                                                      std::shared_ptr<platform::NetworkPlatform> network,
                                                      UptimeSource uptime = systemUptime);
    PacketTunnelProvider(PrivateTag, std::shared_ptr<vpn::TunnelProviderHost> host,
                         std::shared_ptr<platform::NetworkPlatform> network, UptimeSource uptime);

    // A factory for a framework: every provider gets `network` for its
    // transports.
    static vpn::ProviderFactory factory(std::shared_ptr<platform::NetworkPlatform> network,
                                        UptimeSource uptime = systemUptime);

    // Entry points.
    void startTunnel(std::optional<vpn::StartOptions> options, vpn::StartCompletion completion) override;
    void stopTunnel(vpn::StopReason reason, vpn::StopCompletion completion) override;
    void handleAppMessage(vpn::Bytes message, vpn::MessageCompletion completion) override;

    // State for tests; read on the transport's queue (or before any start).
    const std::shared_ptr<PacketTransport>& transport() const { return transport_; }
    bool running() const { return running_; }
    const std::vector<std::string>& selectedDomains() const { return selectedDomains_; }
    std::uint64_t receivedBytes() const { return receivedBytes_; }
    std::uint64_t sentBytes() const { return sentBytes_; }
    const std::string& statisticsSession() const { return statisticsSession_; }

private:
    using TransportRef = std::weak_ptr<PacketTransport>;

    bool isCurrent(const TransportRef& ref) const;
    // Runs `work` on the queue of `ref`'s transport if the provider and that
    // transport still exist and it is still the current one.
    void onQueueOf(const TransportRef& ref, std::function<void(PacketTunnelProvider&)> work);

    void endEarlierSession();
    void applyWelcome(const Welcome& welcome);
    void settingsApplied(std::optional<Error> error);
    // One read's packets laid end to end in a single buffer, for a flow that
    // completes off the transport's queue: the read's views live only during
    // its completion, and the batch crosses to the queue.
    struct OutboundBatch {
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint32_t> ends;  // where each packet ends in `bytes`
        std::vector<std::span<const std::uint8_t>> views() const;
    };

    // Reading from the device pauses while the transport holds more than
    // kReadPauseAbove unconfirmed bytes, until they are down to kReadResumeAt.
    static constexpr std::int64_t kReadPauseAbove = 1 << 20;
    static constexpr std::int64_t kReadResumeAt = 256 << 10;

    void readOutbound();
    void forwardOutbound(vpn::PacketViews packets);
    void deliverInbound(PacketTransport::PacketViews packets);
    void failTunnel(const Error& error);
    void answerTraffic(vpn::MessageCompletion completion);

    std::shared_ptr<platform::NetworkPlatform> network_;
    UptimeSource uptime_;

    // In declaration order of the provider's state.
    std::shared_ptr<PacketTransport> transport_;
    vpn::StartCompletion startCompletion_;
    bool running_ = false;
    std::vector<std::string> selectedDomains_;
    std::uint64_t receivedBytes_ = 0;
    std::uint64_t sentBytes_ = 0;
    // An inbound burst without its non-IPv4 packets (reused).
    std::vector<std::span<const std::uint8_t>> inboundIPv4_;
    std::string statisticsSession_;
};

}  // namespace tavi
