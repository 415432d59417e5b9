#pragma once
// A virtual interface without a device: records every settings request and
// lets a test play the system's side of the packet flow (inject outbound
// packets, collect what the provider writes). Thread-safe; used by the
// in-process framework and by provider tests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/vpn/packet_flow.h"
#include "platform/vpn/packet_tunnel_network_settings.h"
#include "shared/error.h"

namespace tavi::vpn {

class FakeTunnelInterface final : public PacketFlow {
public:
    // The settings side, called by a host for setTunnelNetworkSettings:
    // records the request and returns the error to report, if any. Clearing
    // (none) also drops an outstanding read, as removing a device does.
    std::optional<Error> applySettings(std::optional<PacketTunnelNetworkSettings> settings);

    // The next request that sets (not clears) settings fails with `error`.
    void failNextSettings(Error error);
    // Every request, in order (none = clear).
    std::vector<std::optional<PacketTunnelNetworkSettings>> settingsHistory() const;
    // What is on the interface now: the last successful request.
    std::optional<PacketTunnelNetworkSettings> currentSettings() const;

    // PacketFlow
    void readPackets(ReadPacketsCompletion completion) override;
    bool writePackets(const std::vector<Packet>& packets, const std::vector<int>& protocols) override;

    // Packets the system routes into the tunnel: answered to the outstanding
    // read at once (on the caller's thread), or kept for the next read.
    void injectOutbound(std::vector<Packet> packets);
    bool hasPendingRead() const;
    // Whether writePackets accepts (default true).
    void setAcceptsWrites(bool accepts);
    // Packets the provider wrote and the interface accepted, with protocols.
    std::vector<Packet> writtenPackets() const;
    std::vector<int> writtenProtocols() const;

    // Waits until `condition` (which may call the accessors above) holds,
    // re-checking after every change and every 10 ms; false on timeout.
    bool waitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    void changed();  // with mutex_ held
    // Gives the waiting packets to `completion`, outside the lock.
    void handOver(std::unique_lock<std::mutex> lock, ReadPacketsCompletion completion);

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::uint64_t generation_ = 0;
    std::optional<Error> nextSettingsError_;
    std::vector<std::optional<PacketTunnelNetworkSettings>> history_;
    std::optional<PacketTunnelNetworkSettings> current_;
    ReadPacketsCompletion pendingRead_;
    std::vector<Packet> outbound_;
    bool acceptsWrites_ = true;
    std::vector<Packet> written_;
    std::vector<int> writtenProtocols_;
};

// The protocol number that goes with a packet, from its IP version nibble.
int protocolNumberOf(const Packet& packet);

}  // namespace tavi::vpn
