#pragma once
// The virtual interface's packet stream as the provider sees it.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/vpn/configuration_value.h"

namespace tavi::vpn {

// Protocol numbers that accompany packets: the address family numbers.
inline constexpr int kProtocolIPv4 = 2;   // AF_INET
inline constexpr int kProtocolIPv6 = 10;  // AF_INET6 on Linux

using Packet = Bytes;

// Receives one batch of outbound packets (what the system routed into the
// tunnel) and one protocol number per packet.
using ReadPacketsCompletion = std::function<void(std::vector<Packet> packets, std::vector<int> protocols)>;

// One batch of outbound packets as views, valid only during the completion:
// a flow that reads into a reusable buffer hands them on without copying.
using PacketViews = std::span<const std::span<const std::uint8_t>>;
using ReadPacketViewsCompletion = std::function<void(PacketViews packets)>;

class PacketFlow {
public:
    virtual ~PacketFlow() = default;

    // Asks for the next batch. The completion is called once, on any thread,
    // when at least one packet is available. Callers keep one read
    // outstanding at a time; a read still outstanding when the settings are
    // cleared may never complete.
    virtual void readPackets(ReadPacketsCompletion completion) = 0;

    // The same read, the batch as views (protocol numbers follow from each
    // packet's IP version). This default goes through readPackets; a flow
    // with its own read buffer hands that out instead.
    virtual void readPacketViews(ReadPacketViewsCompletion completion) {
        readPackets([completion = std::move(completion)](std::vector<Packet> packets, std::vector<int>) {
            std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
            completion(views);
        });
    }

    // Hands packets to the system, one protocol number per packet. Returns
    // whether they were accepted. May be called from any thread.
    virtual bool writePackets(const std::vector<Packet>& packets, const std::vector<int>& protocols) = 0;

    // Hands one packet to the system; the bytes are needed only during the
    // call. This default goes through writePackets; a flow that can write
    // from the caller's memory does so without a copy.
    virtual bool writePacket(std::span<const std::uint8_t> packet, int protocol) {
        return writePackets({Packet(packet.begin(), packet.end())}, {protocol});
    }

    // Hands a batch of IPv4 packets to the system, in order; the bytes are
    // needed only during the call. Returns the bytes of the packets accepted.
    // This default writes them one by one; a flow that can merge a burst
    // into fewer writes does so.
    virtual std::uint64_t writePacketViews(PacketViews packets) {
        std::uint64_t accepted = 0;
        for (const auto& packet : packets)
            if (writePacket(packet, kProtocolIPv4)) accepted += packet.size();
        return accepted;
    }
};

}  // namespace tavi::vpn
