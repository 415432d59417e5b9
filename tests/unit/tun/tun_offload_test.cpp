// Splitting what a TUN device with offloads returns: TCP segmentation into
// MTU-sized packets with correct headers and checksums, partial checksums
// completed, everything else passed through, and what cannot be split refused.
// Checksums are verified with a plain big-endian RFC 1071 sum, independent of
// the code under test.

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "platform/vpn/linux/tun_offload.h"

namespace tavi::vpn::offload {
namespace {

using Buffer = std::vector<std::uint8_t>;

std::uint16_t be16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }
std::uint32_t be32(const std::uint8_t* at) { return std::uint32_t{be16(at)} << 16 | be16(at + 2); }
void put16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 8);
    at[1] = static_cast<std::uint8_t>(v);
}

// The plain one's-complement sum of big-endian words, folded.
std::uint16_t referenceSum(const std::vector<Bytes>& parts) {
    std::uint64_t sum = 0;
    for (auto part : parts)
        for (std::size_t i = 0; i < part.size(); i += 2)
            sum += std::uint64_t{part[i]} << 8 | (i + 1 < part.size() ? part[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

Buffer pseudoHeader(Bytes ip, std::uint8_t protocol, std::size_t length) {
    Buffer pseudo(12, 0);
    std::copy(ip.begin() + 12, ip.begin() + 20, pseudo.begin());
    pseudo[9] = protocol;
    put16(&pseudo[10], static_cast<std::uint16_t>(length));
    return pseudo;
}

// A valid header or segment sums (with its checksum) to all ones.
bool ipChecksumValid(Bytes packet) { return referenceSum({packet.first((packet[0] & 0x0f) * 4)}) == 0xffff; }
bool transportChecksumValid(Bytes packet, std::uint8_t protocol) {
    const std::size_t ihl = (packet[0] & 0x0f) * 4;
    const Buffer pseudo = pseudoHeader(packet, protocol, packet.size() - ihl);
    return referenceSum({pseudo, packet.subspan(ihl)}) == 0xffff;
}

// An IPv4 TCP packet as a TSO read brings it: 10.77.0.2:40000 -> 198.18.0.5:443,
// a 12-byte timestamp option, the payload counting up, and in the checksum
// field the pseudo-header sum the kernel leaves for the device.
Buffer tcpSuperPacket(std::size_t payload, std::uint8_t flags, std::uint16_t ipID, std::uint32_t sequence) {
    const std::size_t ihl = 20, thl = 32;
    Buffer p(ihl + thl + payload, 0);
    p[0] = 0x45;
    put16(&p[2], static_cast<std::uint16_t>(p.size()));
    put16(&p[4], ipID);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    const std::uint8_t addresses[] = {10, 77, 0, 2, 198, 18, 0, 5};
    std::copy(std::begin(addresses), std::end(addresses), &p[12]);
    std::uint8_t* tcp = &p[ihl];
    put16(tcp, 40000);
    put16(tcp + 2, 443);
    put16(tcp + 4, static_cast<std::uint16_t>(sequence >> 16));
    put16(tcp + 6, static_cast<std::uint16_t>(sequence));
    put16(tcp + 8, 0x1234);
    put16(tcp + 10, 0x5678);
    tcp[12] = static_cast<std::uint8_t>((thl / 4) << 4);
    tcp[13] = flags;
    put16(tcp + 14, 501);
    const std::uint8_t options[] = {1, 1, 8, 10, 0, 0, 1, 0, 0, 0, 2, 0};
    std::copy(std::begin(options), std::end(options), tcp + 20);
    for (std::size_t i = 0; i < payload; ++i) p[ihl + thl + i] = static_cast<std::uint8_t>(i * 7 + 3);
    const Buffer pseudo = pseudoHeader(p, 6, thl + payload);
    put16(tcp + 16, referenceSum({pseudo}));
    return p;
}

VirtioNetHeader tsoHeader(std::uint16_t mss) {
    VirtioNetHeader header{};
    header.flags = kNeedsChecksum;
    header.gsoType = kGsoTCPv4;
    header.gsoSize = mss;
    header.headerLength = 52;
    header.checksumStart = 20;
    header.checksumOffset = 16;
    return header;
}

struct Split {
    Buffer out;
    std::vector<Bytes> packets;
    bool ok = false;
};

Split split(const VirtioNetHeader& header, const Buffer& packet, std::size_t room = 0) {
    Split result;
    result.out.resize(room ? room : splitSize(header, packet) + 1);
    result.ok = splitRead(header, packet, result.out, result.packets);
    return result;
}

struct SegmentationCase {
    std::size_t payload;
    std::uint16_t mss;
    std::vector<std::size_t> segments;  // payload bytes of each
};

class TCPSegmentation : public ::testing::TestWithParam<SegmentationCase> {};

TEST_P(TCPSegmentation, EverySegmentIsAWholeValidPacketInSequence) {
    const auto& c = GetParam();
    constexpr std::uint8_t kACK = 0x10, kPSH = 0x08, kFIN = 0x01, kCWR = 0x80;
    // An IP id and a sequence number that wrap around within the send.
    const Buffer super = tcpSuperPacket(c.payload, kACK | kPSH | kFIN | kCWR, 0xfffe, 0xfffffc00u);
    auto result = split(tsoHeader(c.mss), super);
    ASSERT_TRUE(result.ok);
    ASSERT_EQ(result.packets.size(), c.segments.size());

    Buffer payload;
    std::uint32_t expectedSequence = 0xfffffc00u;
    for (std::size_t i = 0; i < result.packets.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        const Bytes segment = result.packets[i];
        ASSERT_EQ(segment.size(), 52 + c.segments[i]);
        EXPECT_EQ(be16(&segment[2]), segment.size());
        EXPECT_EQ(be16(&segment[4]), static_cast<std::uint16_t>(0xfffe + i));
        EXPECT_TRUE(ipChecksumValid(segment));
        EXPECT_TRUE(transportChecksumValid(segment, 6));
        EXPECT_EQ(be32(&segment[24]), expectedSequence);
        EXPECT_EQ(be32(&segment[28]), 0x12345678u);  // the acknowledgement is the same on all
        const bool first = i == 0, last = i + 1 == result.packets.size();
        EXPECT_EQ(segment[33], kACK | (first ? kCWR : 0) | (last ? kPSH | kFIN : 0));
        EXPECT_TRUE(std::equal(segment.begin() + 40, segment.begin() + 52, super.begin() + 40));  // options kept
        payload.insert(payload.end(), segment.begin() + 52, segment.end());
        expectedSequence += static_cast<std::uint32_t>(c.segments[i]);
    }
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), super.begin() + 52, super.end()));
}

INSTANTIATE_TEST_SUITE_P(Sizes, TCPSegmentation,
                         ::testing::Values(SegmentationCase{3000, 1228, {1228, 1228, 544}},  // a short last one
                                           SegmentationCase{2456, 1228, {1228, 1228}},       // an exact multiple
                                           SegmentationCase{700, 1228, {700}},               // fits in one
                                           SegmentationCase{65483, 1228, [] {
                                               std::vector<std::size_t> sizes(53, 1228);
                                               sizes.push_back(65483 - 53 * 1228);
                                               return sizes;
                                           }()}));  // the largest send

TEST(TunOffload, PartialChecksumsAreCompletedAndOtherPacketsPassUntouched) {
    // A UDP datagram with the pseudo-header sum in its checksum field.
    Buffer udp(20 + 8 + 33, 0);
    udp[0] = 0x45;
    put16(&udp[2], static_cast<std::uint16_t>(udp.size()));
    udp[8] = 64;
    udp[9] = 17;
    const std::uint8_t addresses[] = {10, 77, 0, 2, 10, 77, 0, 1};
    std::copy(std::begin(addresses), std::end(addresses), &udp[12]);
    put16(&udp[10], static_cast<std::uint16_t>(~referenceSum({Bytes(udp).first(20)})));
    put16(&udp[20], 5353);
    put16(&udp[22], 53);
    put16(&udp[24], 8 + 33);
    for (std::size_t i = 28; i < udp.size(); ++i) udp[i] = static_cast<std::uint8_t>(i);
    put16(&udp[26], referenceSum({pseudoHeader(udp, 17, 8 + 33)}));
    VirtioNetHeader partial{};
    partial.flags = kNeedsChecksum;
    partial.checksumStart = 20;
    partial.checksumOffset = 6;
    auto completed = split(partial, udp);
    ASSERT_TRUE(completed.ok);
    ASSERT_EQ(completed.packets.size(), 1u);
    EXPECT_TRUE(transportChecksumValid(completed.packets[0], 17));
    EXPECT_TRUE(std::equal(udp.begin(), udp.begin() + 26, completed.packets[0].begin()));

    // An ICMP echo, no offload asked: copied byte for byte.
    Buffer icmp = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 1, 0, 0, 10, 77, 0, 2, 198, 18, 0, 5,
                   8,    0, 0x12, 0x34, 0, 1, 0, 1};
    auto passed = split(VirtioNetHeader{}, icmp);
    ASSERT_TRUE(passed.ok);
    ASSERT_EQ(passed.packets.size(), 1u);
    EXPECT_TRUE(std::equal(icmp.begin(), icmp.end(), passed.packets[0].begin(), passed.packets[0].end()));
}

TEST(TunOffload, WhatCannotBeSplitIsRefused) {
    const Buffer super = tcpSuperPacket(3000, 0x10, 1, 1);
    std::vector<Bytes> packets;
    Buffer out(8192);

    VirtioNetHeader udpFragmentation = tsoHeader(1228);
    udpFragmentation.gsoType = kGsoUDP;
    EXPECT_FALSE(splitRead(udpFragmentation, super, out, packets));
    EXPECT_FALSE(splitRead(tsoHeader(0), super, out, packets));

    Buffer lying = super;
    put16(&lying[2], 2000);  // the IP length disagrees with the read
    EXPECT_FALSE(splitRead(tsoHeader(1228), lying, out, packets));

    Buffer notTCP = super;
    notTCP[9] = 17;
    EXPECT_FALSE(splitRead(tsoHeader(1228), notTCP, out, packets));

    EXPECT_FALSE(splitRead(tsoHeader(1228), super, std::span(out).first(splitSize(tsoHeader(1228), super) - 1), packets));
    EXPECT_TRUE(packets.empty());
    EXPECT_TRUE(splitRead(tsoHeader(1228), super, out, packets));
}

}  // namespace
}  // namespace tavi::vpn::offload
