#pragma once
// The packet work a TUN device with offloads leaves to its reader. Opened
// with IFF_VNET_HDR and TUNSETOFFLOAD (TUN_F_CSUM | TUN_F_TSO4), the device
// hands over a whole TCP send of up to 64 KB in one read, behind a
// virtio-net header, and may leave a checksum for us to complete. The tunnel
// carries one IPv4 packet of at most the MTU per frame, so a read is split
// into such packets here, each with its own headers and checksums.
//
// Pure functions over byte spans: no device, no allocation.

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

}  // namespace tavi::vpn::offload
