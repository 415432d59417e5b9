#pragma once
// Writes batches of IPv4 packets to a TUN device opened with IFF_VNET_HDR
// (both tunnel ends). A batch is coalesced (tun_offload.h): each run of one
// TCP flow's segments goes to the kernel in one writev, as one large packet
// gathered straight from the caller's memory; anything else goes one packet
// per write behind an empty virtio-net header. A run the kernel refuses as a
// whole is written again packet by packet.

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <vector>

#include "platform/vpn/linux/tun_offload.h"

namespace tavi::vpn {

class TunWriter {
public:
    using Batch = std::span<const std::span<const std::uint8_t>>;

    // Writes the batch to `fd` in order; returns the bytes of the packets the
    // kernel took. A full queue or a packet the kernel refuses drops it.
    std::uint64_t write(int fd, Batch packets);

    // One packet behind an empty header; false when the kernel did not take it.
    static bool writeOne(int fd, std::span<const std::uint8_t> packet);

private:
    bool writeRun(int fd, const offload::MergedWrite& run, Batch packets);

    // The plan and gather list of the last batch, reused.
    std::vector<offload::MergedWrite> writes_;
    std::vector<iovec> parts_;
};

}  // namespace tavi::vpn
