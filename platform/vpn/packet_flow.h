#pragma once
// The virtual interface's packet stream as the provider sees it.

#include <functional>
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

class PacketFlow {
public:
    virtual ~PacketFlow() = default;

    // Asks for the next batch. The completion is called once, on any thread,
    // when at least one packet is available. Callers keep one read
    // outstanding at a time; a read still outstanding when the settings are
    // cleared may never complete.
    virtual void readPackets(ReadPacketsCompletion completion) = 0;

    // Hands packets to the system, one protocol number per packet. Returns
    // whether they were accepted. May be called from any thread.
    virtual bool writePackets(const std::vector<Packet>& packets, const std::vector<int>& protocols) = 0;
};

}  // namespace tavi::vpn
