#pragma once
// The packet work a TUN device with offloads leaves to its reader. Opened
// with IFF_VNET_HDR and TUNSETOFFLOAD (TUN_F_CSUM | TUN_F_TSO4), the device
// hands over a whole TCP send of up to 64 KB in one read, behind a
// virtio-net header, and may leave a checksum for us to complete. The tunnel
// carries one IPv4 packet of at most the MTU per frame, and the peer takes
// each as a finished packet, so a read is split here into such packets, each
// with its own headers and complete checksums.
//
// Writes go the other way: consecutive segments of one TCP flow are merged
// into one write that the kernel takes as a single large packet (GRO), so a
// burst from the tunnel costs one system call per flow run, not per packet.
// A merged write leaves the TCP checksum to the kernel (NEEDS_CSUM, the
// pseudo-header sum in the field): nothing going to the device has its
// payload summed here.
//
// Pure functions over byte spans: no device, no allocation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/vpn/linux/internet_checksum.h"

namespace tavi::vpn::offload {

// struct virtio_net_hdr of <linux/virtio_net.h> (which C++ cannot include: it
// names a member `class`), in the host's byte order as TUN uses it.
struct VirtioNetHeader {
    std::uint8_t flags = 0;
    std::uint8_t gsoType = 0;
    std::uint16_t headerLength = 0;
    std::uint16_t gsoSize = 0;
    std::uint16_t checksumStart = 0;
    std::uint16_t checksumOffset = 0;
};
static_assert(sizeof(VirtioNetHeader) == 10);

inline constexpr std::uint8_t kNeedsChecksum = 1;    // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr std::uint8_t kGsoNone = 0;          // VIRTIO_NET_HDR_GSO_NONE
inline constexpr std::uint8_t kGsoTCPv4 = 1;         // VIRTIO_NET_HDR_GSO_TCPV4
inline constexpr std::uint8_t kGsoUDP = 3;           // VIRTIO_NET_HDR_GSO_UDP
inline constexpr std::uint8_t kGsoECN = 0x80;        // VIRTIO_NET_HDR_GSO_ECN

// checksumAdd, checksumCopy, checksumFold, checksumUpdate: internet_checksum.h.

// The IPv4 pseudo-header sum for a TCP or UDP segment of `length` bytes.
std::uint32_t pseudoHeaderSum(Bytes ipv4Header, std::uint8_t protocol, std::uint16_t length);

// Bytes splitRead() needs in `out` for this read with this `gap` (0 when it
// would refuse it).
std::size_t splitSize(const VirtioNetHeader& header, Bytes packet, std::size_t gap = 0);

// Turns one read (its virtio-net header and the packet after it) into
// packets ready for the tunnel, laid end to end in `out` with `gap` bytes
// left before each (room for the caller's framing; not written), a view of
// each appended to `packets`:
// - a TCP segmentation (GSO_TCPV4) becomes segments of gso_size payload
//   bytes: each with the total length, an IP id one more than the one
//   before, sequence numbers advanced, CWR only on the first, PSH and FIN only
//   on the last, and both checksums computed (the payload's in the same pass
//   that copies it, the headers' from what changes between segments);
// - a packet whose checksum the kernel left partial (NEEDS_CSUM) gets it
//   completed, also while it is copied;
// - anything else is copied as it is.
// Returns false and appends nothing for what cannot be split (another GSO
// type, lengths that do not add up) or when `out` is smaller than splitSize().
bool splitRead(const VirtioNetHeader& header, Bytes packet, std::span<std::uint8_t> out, std::vector<Bytes>& packets,
               std::size_t gap = 0);

// One write to the device that coalesce() planned: packets [first, first +
// count) of its input. A single packet is written as it is behind `header`
// (no offload). A run of several TCP segments is written as `head` (the first
// segment's IPv4 and TCP headers, rewritten for the merged packet) followed by
// the payload of each segment, every segment's headers being headLength
// bytes; `header` asks the kernel for TCP segmentation at the first
// segment's payload size and for the TCP checksum, whose pseudo-header part
// `head` carries in the checksum field; head's IPv4 checksum is the first
// segment's, updated for the merged length.
struct MergedWrite {
    VirtioNetHeader header;
    std::size_t first = 0;
    std::size_t count = 1;
    std::size_t headLength = 0;  // 0 for a single packet
    std::array<std::uint8_t, 120> head{};
};

// The largest run coalesce() makes, in segments.
inline constexpr std::size_t kMaxMergedSegments = 64;

// Plans the writes of `packets`, in their order, appending to `writes`. A
// segment joins the run before it when both are IPv4 TCP segments of the
// same connection without IP options or fragmentation, with the same TOS,
// TTL, acknowledgement, window and TCP options, carrying data that continues
// the run's sequence, with only ACK set (PSH allowed on the one that ends the
// run), no larger than the run's first segment, and, without DF, an IP id
// one more than the one before. A shorter segment ends its run; a run stays
// within 65535 bytes and kMaxMergedSegments. Everything else is written alone.
void coalesce(std::span<const Bytes> packets, std::vector<MergedWrite>& writes);

}  // namespace tavi::vpn::offload
