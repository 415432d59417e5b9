#include "tunnel/provider/packet_tunnel_provider.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "shared/secret_wipe.h"
#include "shared/uuid.h"
#include "shared/provider_errors.h"
#include "tunnel/provider/tunnel_network_plan.h"
#include "tunnel/provider/tunnel_start_check.h"

namespace tavi {

std::shared_ptr<PacketTunnelProvider> PacketTunnelProvider::make(std::shared_ptr<vpn::TunnelProviderHost> host,
                                                                 std::shared_ptr<platform::NetworkPlatform> network,
                                                                 UptimeSource uptime) {
    return std::make_shared<PacketTunnelProvider>(PrivateTag{}, std::move(host), std::move(network),
                                                  std::move(uptime));
}

PacketTunnelProvider::PacketTunnelProvider(PrivateTag, std::shared_ptr<vpn::TunnelProviderHost> host,
                                           std::shared_ptr<platform::NetworkPlatform> network, UptimeSource uptime)
    : PacketTunnelProviderBase(std::move(host)),
      network_(std::move(network)),
      uptime_(std::move(uptime)),
      statisticsSession_(makeUUIDString()) {}

vpn::ProviderFactory PacketTunnelProvider::factory(std::shared_ptr<platform::NetworkPlatform> network,
                                                   UptimeSource uptime) {
    return [network = std::move(network), uptime = std::move(uptime)](std::shared_ptr<vpn::TunnelProviderHost> host) {
        return std::static_pointer_cast<vpn::PacketTunnelProviderBase>(make(std::move(host), network, uptime));
    };
}

bool PacketTunnelProvider::isCurrent(const TransportRef& ref) const {
    auto transport = ref.lock();
    return transport && transport == transport_;
}

void PacketTunnelProvider::onQueueOf(const TransportRef& ref, std::function<void(PacketTunnelProvider&)> work) {
    auto transport = ref.lock();
    if (!transport) return;
    transport->queue()->async([weak = weak_from_this(), ref, work = std::move(work)] {
        auto self = weak.lock();
        if (self && self->isCurrent(ref)) work(*self);
    });
}

void PacketTunnelProvider::startTunnel(std::optional<vpn::StartOptions> options, vpn::StartCompletion completion) {
    auto check = checkTunnelStart(protocolConfiguration(), options);
    // The options carry the access key: from here on only the plan holds it,
    // until the transport takes it over.
    if (options) wipeTexts(*options);
    if (check.selectedDomains) selectedDomains_ = std::move(*check.selectedDomains);
    if (!check.plan) {
        if (completion) completion(check.plan.error());
        return;
    }
    auto& plan = *check.plan;

    endEarlierSession();
    receivedBytes_ = 0;
    sentBytes_ = 0;
    statisticsSession_ = makeUUIDString();
    startCompletion_ = std::move(completion);

    auto transport = PacketTransport::make(network_);
    const std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
    const TransportRef ref = transport;
    // The transport calls these on its queue; an earlier transport's late
    // events find it is no longer the current one.
    transport->onWelcome = [weak, ref](const Welcome& welcome) {
        if (auto self = weak.lock(); self && self->isCurrent(ref)) self->applyWelcome(welcome);
    };
    transport->onPackets = [weak, ref](PacketTransport::PacketViews packets) {
        if (auto self = weak.lock(); self && self->isCurrent(ref)) self->deliverInbound(packets);
    };
    transport->onFailure = [weak, ref](const Error& error) {
        if (auto self = weak.lock(); self && self->isCurrent(ref)) self->failTunnel(error);
    };
    transport_ = transport;
    transport->start(plan.host, plan.path, std::exchange(plan.accessKey, {}));
}

// A start accepted while an earlier session exists ends that session first:
// its transport is stopped, its unanswered start is cancelled, and settings
// it applied are cleared.
void PacketTunnelProvider::endEarlierSession() {
    if (!transport_) return;
    const bool wasRunning = std::exchange(running_, false);
    transport_->stop();
    if (auto earlier = std::exchange(startCompletion_, nullptr)) earlier(appError(provider_errors::kCancelled));
    if (wasRunning) setTunnelNetworkSettings(std::nullopt, nullptr);
}

void PacketTunnelProvider::stopTunnel(vpn::StopReason, vpn::StopCompletion completion) {
    if (!transport_) {
        if (completion) completion();
        return;
    }
    auto transport = transport_;
    transport->queue()->async([weak = weak_from_this(), transport, completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        // A later start already ended this session: nothing left to stop.
        if (!self || self->transport_ != transport) {
            if (completion) completion();
            return;
        }
        self->running_ = false;
        transport->stop();
        if (auto start = std::exchange(self->startCompletion_, nullptr)) start(appError(provider_errors::kCancelled));
        self->setTunnelNetworkSettings(std::nullopt, [completion = std::move(completion)](std::optional<Error>) {
            if (completion) completion();
        });
    });
}

void PacketTunnelProvider::applyWelcome(const Welcome& welcome) {
    if (!welcomeMatchesPlan(welcome, selectedDomains_)) {
        failTunnel(appError(provider_errors::kUnsupportedPolicy));
        return;
    }
    setTunnelNetworkSettings(tunnelNetworkSettings(welcome, selectedDomains_),
                             [weak = weak_from_this(), ref = TransportRef(transport_)](std::optional<Error> error) {
                                 if (auto self = weak.lock())
                                     self->onQueueOf(ref, [error = std::move(error)](PacketTunnelProvider& p) {
                                         p.settingsApplied(error);
                                     });
                             });
}

void PacketTunnelProvider::settingsApplied(std::optional<Error> error) {
    if (error) {
        failTunnel(*error);
        return;
    }
    // Already answered (a stop came first): the tunnel does not come up.
    if (!startCompletion_) return;
    running_ = true;
    auto completion = std::exchange(startCompletion_, nullptr);
    completion(std::nullopt);
    if (running_) readOutbound();
}

void PacketTunnelProvider::readOutbound() {
    packetFlow().readPacketViews([weak = weak_from_this(), ref = TransportRef(transport_)](vpn::PacketViews packets) {
        auto self = weak.lock();
        if (!self) return;
        // A flow that completes on the transport's queue hands over its own buffer.
        if (const auto transport = ref.lock(); transport && transport->queue()->isCurrent()) {
            if (self->isCurrent(ref)) self->forwardOutbound(packets);
            return;
        }
        OutboundBatch batch;
        std::size_t total = 0;
        for (const auto& packet : packets) total += packet.size();
        batch.bytes.reserve(total);
        batch.ends.reserve(packets.size());
        for (const auto& packet : packets) {
            batch.bytes.insert(batch.bytes.end(), packet.begin(), packet.end());
            batch.ends.push_back(static_cast<std::uint32_t>(batch.bytes.size()));
        }
        self->onQueueOf(ref, [batch = std::move(batch)](PacketTunnelProvider& p) { p.forwardOutbound(batch.views()); });
    });
}

std::vector<std::span<const std::uint8_t>> PacketTunnelProvider::OutboundBatch::views() const {
    std::vector<std::span<const std::uint8_t>> packets;
    packets.reserve(ends.size());
    std::uint32_t start = 0;
    for (const std::uint32_t end : ends) {
        packets.emplace_back(bytes.data() + start, end - start);
        start = end;
    }
    return packets;
}

void PacketTunnelProvider::forwardOutbound(vpn::PacketViews packets) {
    if (!running_) return;
    // On the queue the transport takes each frame at once; a failure it
    // reports meanwhile stops nothing here: the rest of the batch is still
    // counted, and dropped by the stopped transport.
    const auto transport = transport_;
    for (const auto& packet : packets) {
        // Counted as read, whether or not the transport writes it.
        sentBytes_ += packet.size();
        transport->send(packet);
    }
    if (!running_) return;
    // A connection that is behind (a slower link, a busy server) is waited
    // for: the packets wait in the device's queue, which slows their senders
    // or drops what does not fit, as a full link would, rather than piling up
    // towards the transport's ceiling.
    if (transport->pendingBytes() > kReadPauseAbove) {
        transport->notifyWhenPendingAtMost(kReadResumeAt, [weak = weak_from_this(), ref = TransportRef(transport)] {
            if (auto self = weak.lock(); self && self->isCurrent(ref) && self->running_) self->readOutbound();
        });
        return;
    }
    readOutbound();
}

void PacketTunnelProvider::deliverInbound(PacketTransport::PacketViews packets) {
    if (!running_) return;
    // IPv4 only: a burst is passed on as it is unless something else is in it.
    const auto isIPv4 = [](std::span<const std::uint8_t> packet) { return !packet.empty() && (packet[0] >> 4) == 4; };
    if (!std::all_of(packets.begin(), packets.end(), isIPv4)) {
        inboundIPv4_.clear();
        std::copy_if(packets.begin(), packets.end(), std::back_inserter(inboundIPv4_), isIPv4);
        packets = inboundIPv4_;
    }
    if (!packets.empty()) receivedBytes_ += packetFlow().writePacketViews(packets);
}

void PacketTunnelProvider::failTunnel(const Error& error) {
    running_ = false;
    if (transport_) transport_->stop();
    if (auto completion = std::exchange(startCompletion_, nullptr))
        completion(error);
    else
        cancelTunnelWithError(error);
}

}  // namespace tavi
