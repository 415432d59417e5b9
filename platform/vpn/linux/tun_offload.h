#pragma once
// The packet work a TUN device with offloads leaves to its reader. Opened
// with IFF_VNET_HDR and TUNSETOFFLOAD (TUN_F_CSUM | TUN_F_TSO4), the device
// hands over a whole TCP send of up to 64 KB in one read, behind a
// virtio-net header, and may leave a checksum for us to complete. The tunnel
// carries one IPv4 packet of at most the MTU per frame, so a read is split
// into such packets here, each with its own headers and checksums.
//
// Writes go the other way: consecutive segments of one TCP flow are merged
// into one write that the kernel takes as a single large packet (GRO), so a
// burst from the tunnel costs one system call per flow run, not per packet.
//
// Pure functions over byte spans: no device, no allocation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavi::vpn::offload {

using Bytes = std::span<const std::uint8_t>;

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

// The Internet checksum (RFC 1071) of `bytes` added to `sum`, not folded.
std::uint32_t checksumAdd(Bytes bytes, std::uint32_t sum = 0);
// Folds a sum to 16 bits (not complemented).
std::uint16_t checksumFold(std::uint32_t sum);
// The IPv4 pseudo-header sum for a TCP or UDP segment of `length` bytes.
std::uint32_t pseudoHeaderSum(Bytes ipv4Header, std::uint8_t protocol, std::uint16_t length);

// Bytes splitRead() needs in `out` for this read (0 when it would refuse it).
std::size_t splitSize(const VirtioNetHeader& header, Bytes packet);

// Turns one read (its virtio-net header and the packet after it) into
// packets ready for the tunnel, laid end to end in `out`, a view of each
// appended to `packets`:
// - a TCP segmentation (GSO_TCPV4) becomes segments of gso_size payload
//   bytes: each with the total length, an IP id one more than the one
//   before, sequence numbers advanced, CWR only on the first, PSH and FIN only
//   on the last, and both checksums computed;
// - a packet whose checksum the kernel left partial (NEEDS_CSUM) gets it
//   completed;
// - anything else is copied as it is.
// Returns false and appends nothing for what cannot be split (another GSO
// type, lengths that do not add up) or when `out` is smaller than splitSize().
bool splitRead(const VirtioNetHeader& header, Bytes packet, std::span<std::uint8_t> out, std::vector<Bytes>& packets);

// One write to the device that coalesce() planned: packets [first, first +
// count) of its input. A single packet is written as it is behind `header`
// (no offload). A run of several TCP segments is written as `head` (the first
// segment's IPv4 and TCP headers, rewritten for the merged packet) followed by
// the payload of each segment, every segment's headers being headLength
// bytes; `header` asks the kernel for TCP segmentation at the first
// segment's payload size and for the checksum, whose pseudo-header part
// `head` carries.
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
