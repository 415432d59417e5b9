// Splitting what a TUN device with offloads returns: TCP segmentation into
// MTU-sized packets with correct headers and checksums, partial checksums
// completed, everything else passed through, and what cannot be split refused.
// Checksums are verified with a plain big-endian RFC 1071 sum, independent of
// the code under test.

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <numeric>
#include <vector>

#include "platform/vpn/linux/tun_offload.h"

namespace tavi::vpn::offload {
namespace {

using Buffer = std::vector<std::uint8_t>;

// Built from single bytes with shifts, so the result depends neither on the host's byte order nor
// on alignment. The oddGap case below places packets at odd offsets.
std::uint16_t be16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }
std::uint32_t be32(const std::uint8_t* at) { return std::uint32_t{be16(at)} << 16 | be16(at + 2); }
void put16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 8);
    at[1] = static_cast<std::uint8_t>(v);
}

// The plain one's-complement sum of big-endian words, folded.
std::uint16_t referenceSum(const std::vector<Bytes>& parts) {
    // Each part starts on a word boundary of its own, and an odd last byte counts as the high half
    // of a word padded with zero: a lone 0xab adds 0xab00. The result therefore equals the sum of
    // the joined bytes only if all parts but the last have an even length, as the 12-byte
    // pseudo-header does.
    std::uint64_t sum = 0;
    for (auto part : parts)
        for (std::size_t i = 0; i < part.size(); i += 2)
            sum += std::uint64_t{part[i]} << 8 | (i + 1 < part.size() ? part[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

// Only the addresses come from the packet, at the fixed offsets 12 to 19, so IPv4 options do not
// matter here. Byte 8 stays zero, and `length` is the transport header plus payload, without the
// IPv4 header.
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
    // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20, and 0x47 with 8 bytes of options
    // gives 28.
    const std::size_t ihl = (packet[0] & 0x0f) * 4;
    const Buffer pseudo = pseudoHeader(packet, protocol, packet.size() - ihl);
    return referenceSum({pseudo, packet.subspan(ihl)}) == 0xffff;
}

// An IPv4 TCP packet as a TSO read brings it: 10.77.0.2:40000 -> 198.18.0.5:443,
// a 12-byte timestamp option, the payload counting up, and in the checksum
// field the pseudo-header sum the kernel leaves for the device.
Buffer tcpSuperPacket(std::size_t payload, std::uint8_t flags, std::uint16_t ipID, std::uint32_t sequence) {
    // The two header lengths add up to 52, the payload offset used throughout these tests. The
    // total must fit the 16-bit length field, so 65483 is the largest payload possible: 52 + 65483
    // = 65535. The IPv4 checksum at bytes 10 and 11 is left zero; callers that need it complete
    // can sum the header without clearing the field first.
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
    // The data offset sits in the high nibble, in 4-byte words: 32 / 4 = 8 gives 0x80.
    tcp[12] = static_cast<std::uint8_t>((thl / 4) << 4);
    tcp[13] = flags;
    put16(tcp + 14, 501);
    // Two NOPs pad the 10-byte timestamp option to 12. In the packet they start at byte 40, so the
    // timestamp value takes bytes 44 to 47 and the echoed one 48 to 51.
    const std::uint8_t options[] = {1, 1, 8, 10, 0, 0, 1, 0, 0, 0, 2, 0};
    std::copy(std::begin(options), std::end(options), tcp + 20);
    for (std::size_t i = 0; i < payload; ++i) p[ihl + thl + i] = static_cast<std::uint8_t>(i * 7 + 3);
    const Buffer pseudo = pseudoHeader(p, 6, thl + payload);
    // Stored folded but not complemented. Whoever completes the checksum sums the segment with
    // this field included, which brings the pseudo-header in, and then stores the complement.
    put16(tcp + 16, referenceSum({pseudo}));
    return p;
}

// These offsets match tcpSuperPacket without IPv4 options. The checksum offset counts from
// checksumStart, so the field is at 20 + 16 = 36. A packet with IPv4 options needs headerLength
// and checksumStart moved, as SplitChecksums does.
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

// `packets` holds views into `out`, so they are usable only as long as this object's buffer lives
// and is not resized. Moving a Split keeps the buffer and the views; a copy's views would still
// point into the source's buffer.
struct Split {
    Buffer out;
    std::vector<Bytes> packets;
    bool ok = false;
};

// With `room` zero the output gets one byte more than splitSize asks for, so a buffer larger than
// needed is covered here. The exact size is used in SplitChecksums, and one byte too few in
// WhatCannotBeSplitIsRefused.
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

// Splits one large packet and checks each piece as a packet of its own, then joins the payloads
// again and compares them with the input. That last step catches lost, repeated or reordered bytes
// that valid checksums alone would not show.
TEST_P(TCPSegmentation, EverySegmentIsAWholeValidPacketInSequence) {
    const auto& c = GetParam();
    constexpr std::uint8_t kACK = 0x10, kPSH = 0x08, kFIN = 0x01, kCWR = 0x80;
    // An IP id and a sequence number that wrap around within the send.
    const Buffer super = tcpSuperPacket(c.payload, kACK | kPSH | kFIN | kCWR, 0xfffe, 0xfffffc00u);
    auto result = split(tsoHeader(c.mss), super);
    ASSERT_TRUE(result.ok);
    ASSERT_EQ(result.packets.size(), c.segments.size());

    Buffer payload;
    // 0xfffffc00 is 1024 below the wrap, so after a first segment of 1228 bytes the second starts
    // at 0x000000cc (204). The unsigned addition at the end of the loop wraps the same way.
    std::uint32_t expectedSequence = 0xfffffc00u;
    for (std::size_t i = 0; i < result.packets.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        const Bytes segment = result.packets[i];
        ASSERT_EQ(segment.size(), 52 + c.segments[i]);
        EXPECT_EQ(be16(&segment[2]), segment.size());
        // The cast makes the expected id wrap as a 16-bit field does: 0xfffe, 0xffff, then 0x0000
        // for the third segment.
        EXPECT_EQ(be16(&segment[4]), static_cast<std::uint16_t>(0xfffe + i));
        EXPECT_TRUE(ipChecksumValid(segment));
        EXPECT_TRUE(transportChecksumValid(segment, 6));
        EXPECT_EQ(be32(&segment[24]), expectedSequence);
        EXPECT_EQ(be32(&segment[28]), 0x12345678u);  // the acknowledgement is the same on all
        const bool first = i == 0, last = i + 1 == result.packets.size();
        // CWR belongs on the first segment only, PSH and FIN on the last only, since the receiver
        // must not see the end of the data before it has all of it. A packet that fits in one
        // segment is both first and last and keeps all its flags.
        EXPECT_EQ(segment[33], kACK | (first ? kCWR : 0) | (last ? kPSH | kFIN : 0));
        EXPECT_TRUE(std::equal(segment.begin() + 40, segment.begin() + 52, super.begin() + 40));  // options kept
        payload.insert(payload.end(), segment.begin() + 52, segment.end());
        expectedSequence += static_cast<std::uint32_t>(c.segments[i]);
    }
    // With both ends given, std::equal compares the lengths too, so a missing tail fails as well.
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), super.begin() + 52, super.end()));
}

INSTANTIATE_TEST_SUITE_P(Sizes, TCPSegmentation,
                         ::testing::Values(SegmentationCase{3000, 1228, {1228, 1228, 544}},  // a short last one
                                           SegmentationCase{2456, 1228, {1228, 1228}},       // an exact multiple
                                           SegmentationCase{700, 1228, {700}},               // fits in one
                                           SegmentationCase{65483, 1228, [] {
                                               // 53 * 1228 = 65084 leaves 399 bytes for a 54th
                                               // segment.
                                               std::vector<std::size_t> sizes(53, 1228);
                                               sizes.push_back(65483 - 53 * 1228);
                                               return sizes;
                                           }()}));  // the largest send

// A UDP datagram as a socket hands it to the device with the checksum left to
// it: IPv4 header complete, the pseudo-header sum in the UDP checksum field.
Buffer partialUdp(std::size_t payload) {
    Buffer udp(28 + payload, 0);
    udp[0] = 0x45;
    put16(&udp[2], static_cast<std::uint16_t>(udp.size()));
    udp[8] = 64;
    udp[9] = 17;
    const std::uint8_t addresses[] = {10, 77, 0, 2, 10, 77, 0, 1};
    std::copy(std::begin(addresses), std::end(addresses), &udp[12]);
    // This must follow the length, protocol and address fields it covers, and come while bytes 10
    // and 11 are still zero.
    put16(&udp[10], static_cast<std::uint16_t>(~referenceSum({Bytes(udp).first(20)})));
    put16(&udp[20], 5353);
    put16(&udp[22], 53);
    put16(&udp[24], static_cast<std::uint16_t>(8 + payload));
    for (std::size_t i = 28; i < udp.size(); ++i) udp[i] = static_cast<std::uint8_t>(i);
    // The field at 20 + 6 = 26 gets only the folded pseudo-header sum. The payload does not enter
    // it, so a test may refill the payload afterwards without touching this field.
    put16(&udp[26], referenceSum({pseudoHeader(udp, 17, 8 + payload)}));
    return udp;
}

// The virtio-net header of such a datagram: the checksum at 20 + 6 to complete.
VirtioNetHeader partialUdpHeader() {
    VirtioNetHeader partial{};
    partial.flags = kNeedsChecksum;
    partial.checksumStart = 20;
    partial.checksumOffset = 6;
    return partial;
}

TEST(TunOffload, PartialChecksumsAreCompletedAndOtherPacketsPassUntouched) {
    const Buffer udp = partialUdp(33);
    const VirtioNetHeader partial = partialUdpHeader();
    auto completed = split(partial, udp);
    ASSERT_TRUE(completed.ok);
    ASSERT_EQ(completed.packets.size(), 1u);
    EXPECT_TRUE(transportChecksumValid(completed.packets[0], 17));
    // Bytes 0 to 25 are everything before the UDP checksum field, so the comparison stops where
    // completion writes.
    EXPECT_TRUE(std::equal(udp.begin(), udp.begin() + 26, completed.packets[0].begin()));

    // An ICMP echo, no offload asked: copied byte for byte.
    Buffer icmp = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 1, 0, 0, 10, 77, 0, 2, 198, 18, 0, 5,
                   8,    0, 0x12, 0x34, 0, 1, 0, 1};
    auto passed = split(VirtioNetHeader{}, icmp);
    ASSERT_TRUE(passed.ok);
    ASSERT_EQ(passed.packets.size(), 1u);
    EXPECT_TRUE(std::equal(icmp.begin(), icmp.end(), passed.packets[0].begin(), passed.packets[0].end()));
}

// Each refusal changes one thing about a packet and header that are otherwise splittable. The
// final call passes the unchanged pair with the same buffer and succeeds, which ties the refusals
// to the changes.
TEST(TunOffload, WhatCannotBeSplitIsRefused) {
    const Buffer super = tcpSuperPacket(3000, 0x10, 1, 1);
    std::vector<Bytes> packets;
    // Three segments need 3 * 52 + 3000 = 3156 bytes, so room is not what makes the first four
    // calls fail.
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

    // One byte less than splitSize reports must be refused rather than filled partly, and no views
    // may be left behind by the refusals.
    EXPECT_FALSE(splitRead(tsoHeader(1228), super, std::span(out).first(splitSize(tsoHeader(1228), super) - 1), packets));
    EXPECT_TRUE(packets.empty());
    EXPECT_TRUE(splitRead(tsoHeader(1228), super, out, packets));
}

// A segment as it comes out of the tunnel: tcpSuperPacket with its TCP
// checksum completed.
Buffer segment(std::size_t payload, std::uint32_t sequence, std::uint16_t ipID, std::uint8_t flags = 0x10) {
    Buffer p = tcpSuperPacket(payload, flags, ipID, sequence);
    // A payload byte depends on the sequence number plus its offset, so consecutive segments
    // continue one counting pattern: the first byte of the next follows the last byte of the one
    // before.
    for (std::size_t i = 52; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(sequence + i);
    // The pseudo-header sum left here by tcpSuperPacket has to go first; otherwise it would be
    // counted twice, as the next line adds the pseudo-header itself.
    p[36] = p[37] = 0;
    put16(&p[36], static_cast<std::uint16_t>(~referenceSum({pseudoHeader(p, 6, p.size() - 20), Bytes(p).subspan(20)})));
    put16(&p[10], static_cast<std::uint16_t>(~referenceSum({Bytes(p).first(20)})));
    return p;
}

// A stream of segments of `sizes` payload bytes, in sequence, ids counting up.
std::vector<Buffer> stream(const std::vector<std::size_t>& sizes, std::uint32_t sequence = 0xffffd000u) {
    std::vector<Buffer> packets;
    std::uint16_t id = 0xfff0;
    for (std::size_t size : sizes) {
        packets.push_back(segment(size, sequence, id++));
        sequence += static_cast<std::uint32_t>(size);
    }
    return packets;
}

// The returned writes name packets by index through `first` and `count`, so they mean something
// only together with the same, unchanged vector.
std::vector<MergedWrite> plan(const std::vector<Buffer>& packets) {
    const std::vector<Bytes> views(packets.begin(), packets.end());
    std::vector<MergedWrite> writes;
    coalesce(views, writes);
    return writes;
}

std::vector<std::size_t> counts(const std::vector<MergedWrite>& writes) {
    std::vector<std::size_t> result;
    for (const auto& write : writes) result.push_back(write.count);
    return result;
}

// The bytes of one planned write after its virtio-net header.
Buffer materialize(const MergedWrite& write, const std::vector<Buffer>& packets) {
    if (write.count == 1) return packets[write.first];
    Buffer bytes(write.head.begin(), write.head.begin() + static_cast<std::ptrdiff_t>(write.headLength));
    for (std::size_t i = write.first; i < write.first + write.count; ++i)
        bytes.insert(bytes.end(), packets[i].begin() + static_cast<std::ptrdiff_t>(write.headLength), packets[i].end());
    return bytes;
}

// Merging and splitting again gives back every segment byte for byte: the
// merged packet's lengths, checksums and header are what the kernel needs.
void expectRoundTrip(const std::vector<MergedWrite>& writes, const std::vector<Buffer>& packets) {
    std::size_t next = 0;
    for (const auto& write : writes) {
        ASSERT_EQ(write.first, next);
        const Buffer merged = materialize(write, packets);
        // Packets written alone may carry any IPv4 checksum, and the ICMP and UDP samples below
        // have zero there; only a merged header is newly computed.
        if (write.count > 1) {
            EXPECT_TRUE(ipChecksumValid(merged));
        }
        auto result = split(write.header, merged);
        ASSERT_TRUE(result.ok);
        ASSERT_EQ(result.packets.size(), write.count);
        for (std::size_t i = 0; i < write.count; ++i) {
            SCOPED_TRACE("packet " + std::to_string(write.first + i));
            const Buffer& original = packets[write.first + i];
            EXPECT_TRUE(std::equal(original.begin(), original.end(), result.packets[i].begin(), result.packets[i].end()));
        }
        next += write.count;
    }
    EXPECT_EQ(next, packets.size());
}

TEST(TunCoalescing, ARunOfOneFlowBecomesOneWriteThatSplitsBackIntoIt) {
    std::vector<std::size_t> sizes(40, 1188);
    sizes.push_back(500);
    auto packets = stream(sizes);
    const Buffer& last = packets.back();
    // Rebuilt rather than patched: the TCP checksum covers the flags, and the round trip compares
    // it. Sequence number and id are read from the old packet before it is replaced.
    packets.back() = segment(500, be32(&last[24]), be16(&last[4]), 0x18);  // PSH on the last
    const auto writes = plan(packets);
    // The braces make a vector with the single element 41, one write for all packets; parentheses
    // would make 41 zeros.
    ASSERT_EQ(counts(writes), std::vector<std::size_t>{41});
    const VirtioNetHeader& header = writes[0].header;
    EXPECT_EQ(header.gsoType, kGsoTCPv4);
    EXPECT_EQ(header.flags, kNeedsChecksum);
    EXPECT_EQ(header.gsoSize, 1188);
    EXPECT_EQ(header.headerLength, 52);
    EXPECT_EQ(header.checksumStart, 20);
    EXPECT_EQ(header.checksumOffset, 16);
    // 52 + 47520 + 500 = 48072, the length of the whole merged packet with one set of headers.
    EXPECT_EQ(be16(&writes[0].head[2]), 52 + 40 * 1188 + 500);
    expectRoundTrip(writes, packets);
}

TEST(TunCoalescing, RunsStayWithinTheLargestPacket) {
    const auto packets = stream(std::vector<std::size_t>(60, 1188));
    const auto writes = plan(packets);
    // 55 segments give 65392 bytes; a 56th would make 66580, more than the 16-bit IPv4 length can
    // hold.
    EXPECT_EQ(counts(writes), (std::vector<std::size_t>{55, 5}));  // 52 + 55 * 1188 <= 65535
    expectRoundTrip(writes, packets);
}

TEST(TunCoalescing, OtherPacketsAreWrittenAloneAndInOrder) {
    // The packets between the two streams must neither join a run nor be overtaken by one, so the
    // indices in the plan stay ascending.
    auto packets = stream({1188, 1188});
    Buffer icmp = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 1, 0, 0, 198, 18, 0, 5, 10, 77, 0, 2, 0, 0, 0x12, 0x34, 0, 1, 0, 1};
    Buffer udp = icmp;
    udp[9] = 17;
    packets.push_back(icmp);
    packets.push_back(udp);
    for (auto& p : stream({1188, 1188, 1188}, 0x1000)) packets.push_back(p);
    const auto writes = plan(packets);
    EXPECT_EQ(counts(writes), (std::vector<std::size_t>{2, 1, 1, 3}));
    EXPECT_EQ(writes[1].header.gsoType, kGsoNone);
    EXPECT_EQ(writes[1].header.flags, 0);
    expectRoundTrip(writes, packets);
}

struct BreakCase {
    const char* name;
    void (*change)(Buffer& second);
    std::vector<std::size_t> counts;
};

class TunCoalescingBreaks : public ::testing::TestWithParam<BreakCase> {};

// Two consecutive segments, the second changed; the checksums are not looked at.
TEST_P(TunCoalescingBreaks, OnlyWhatTheKernelCouldSplitBackIsMerged) {
    auto packets = stream({1188, 1188});
    GetParam().change(packets[1]);
    // Only the counts are compared, not a round trip. In anyIPIdWithDF the pair merges although
    // the second id is 7, while a split numbers its segments consecutively and would give 0xfff1.
    EXPECT_EQ(counts(plan(packets)), GetParam().counts);
}

// The offsets count from the IPv4 header: 1 TOS, 4 id, 6 fragment flags, 8 TTL, 19 the last byte
// of the destination. TCP starts at 20 with the source port; 27, 31 and 35 are the low bytes of
// sequence, acknowledgement and window, 33 holds the flags, and 47 is the low byte of the
// timestamp value. A merged packet has one header for all its segments, so a difference in these
// fields could not be given back.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunCoalescingBreaks,
    ::testing::Values(
        BreakCase{"unchanged", [](Buffer&) {}, {2}},
        BreakCase{"anyIPIdWithDF", [](Buffer& p) { put16(&p[4], 7); }, {2}},
        BreakCase{"otherPort", [](Buffer& p) { put16(&p[20], 40001); }, {1, 1}},
        BreakCase{"otherAddress", [](Buffer& p) { p[19] = 6; }, {1, 1}},
        BreakCase{"sequenceGap", [](Buffer& p) { p[27] ^= 1; }, {1, 1}},
        BreakCase{"otherAcknowledgement", [](Buffer& p) { p[31] ^= 1; }, {1, 1}},
        BreakCase{"otherWindow", [](Buffer& p) { p[35] ^= 1; }, {1, 1}},
        BreakCase{"otherTimestamp", [](Buffer& p) { p[47] ^= 1; }, {1, 1}},
        BreakCase{"otherTTL", [](Buffer& p) { p[8] = 63; }, {1, 1}},
        BreakCase{"otherTOS", [](Buffer& p) { p[1] = 2; }, {1, 1}},
        BreakCase{"SYN", [](Buffer& p) { p[33] |= 0x02; }, {1, 1}},
        BreakCase{"FIN", [](Buffer& p) { p[33] |= 0x01; }, {1, 1}},
        BreakCase{"RST", [](Buffer& p) { p[33] |= 0x04; }, {1, 1}},
        BreakCase{"URG", [](Buffer& p) { p[33] |= 0x20; }, {1, 1}},
        BreakCase{"ECE", [](Buffer& p) { p[33] |= 0x40; }, {1, 1}},
        BreakCase{"CWR", [](Buffer& p) { p[33] |= 0x80; }, {1, 1}},
        BreakCase{"moreFragments", [](Buffer& p) { p[6] |= 0x20; }, {1, 1}},
        BreakCase{"noDFAndIdGap",
                  [](Buffer& p) {
                      // Two changes at once: DF is cleared, unlike in the first packet, and the id
                      // is 7 where 0xfff1 would follow.
                      p[6] = 0;
                      put16(&p[4], 7);
                  },
                  {1, 1}},
        BreakCase{"largerThanTheFirst",
                  [](Buffer& p) {
                      // Same sequence number and id as before, so the size is what differs. One
                      // gsoSize, taken from the run, serves all its segments and only the last may
                      // be shorter; 1200 after 1188 cannot be expressed.
                      Buffer larger = segment(1200, be32(&p[24]), be16(&p[4]));
                      p = larger;
                  },
                  {1, 1}},
        BreakCase{"noPayload",
                  [](Buffer& p) {
                      // A pure acknowledgement adds no bytes to a run, so splitting could not
                      // bring it back as a packet.
                      Buffer ack = segment(0, be32(&p[24]), be16(&p[4]));
                      p = ack;
                  },
                  {1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TunCoalescing, AShortOrPushedSegmentEndsItsRun) {
    // The first 500 is shorter than 1188 and closes the run; the second 500 continues the sequence
    // but starts a new one.
    EXPECT_EQ(counts(plan(stream({1188, 500, 500}))), (std::vector<std::size_t>{2, 1}));
    auto pushed = stream({1188, 1188, 1188});
    // A split puts PSH on the last segment only, so a pushed segment may end a run but not stand
    // inside it. With the first one pushed as well, each of the first two closes its own run and
    // the counts become 1, 1, 1.
    pushed[1][33] |= 0x08;
    EXPECT_EQ(counts(plan(pushed)), (std::vector<std::size_t>{2, 1}));
    pushed[0][33] |= 0x08;
    EXPECT_EQ(counts(plan(pushed)), (std::vector<std::size_t>{1, 1, 1}));
}

// Segments that leave through the tunnel carry complete checksums whatever
// the payload (odd lengths, carries on every word), IPv4 options, the MSS or
// the room left before each packet; the room is left as it was.
struct SplitChecksumCase {
    const char* name;
    std::size_t payload;
    std::uint16_t mss;
    std::size_t ipOptions;  // bytes, a multiple of 4
    int fill;               // 0: counting, 1: random, 2: all ones
    // Left free before each packet in the output: with a gap of 4 and packets of 1280 bytes, the
    // first starts at offset 4 and the second at 4 + 1280 + 4 = 1288.
    std::size_t gap;
};

class SplitChecksums : public ::testing::TestWithParam<SplitChecksumCase> {};

TEST_P(SplitChecksums, EverySegmentVerifiesAndTheGapsAreLeftAlone) {
    const auto& c = GetParam();
    Buffer super = tcpSuperPacket(c.payload, 0x18, 0x7fff, 0x10000000u);
    if (c.ipOptions > 0) {
        // Inserting the options moves the TCP header back, so the header length, total length and
        // IPv4 checksum have to follow. With 8 bytes the first byte becomes 0x40 | 28 / 4 = 0x47.
        // The pseudo-header sum in the TCP field stays right, since it covers only addresses,
        // protocol and TCP length.
        Buffer options(c.ipOptions, 0x01);  // NOPs
        super.insert(super.begin() + 20, options.begin(), options.end());
        super[0] = static_cast<std::uint8_t>(0x40 | (20 + c.ipOptions) / 4);
        put16(&super[2], static_cast<std::uint16_t>(super.size()));
        put16(&super[10], static_cast<std::uint16_t>(~referenceSum({Bytes(super).first(20 + c.ipOptions)})));
    }
    const std::size_t headers = 20 + c.ipOptions + 32;
    // A fixed seed makes the random fill the same on each run. The multiplication wraps in 32 bits
    // by design, and the byte is taken from bits 16 to 23.
    std::uint32_t seed = 12345;
    for (std::size_t i = headers; i < super.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        super[i] = c.fill == 2 ? 0xff : c.fill == 1 ? static_cast<std::uint8_t>(seed >> 16) : super[i];
    }
    VirtioNetHeader header = tsoHeader(c.mss);
    // checksumOffset stays 16 because it is relative to checksumStart: with 8 bytes of options the
    // field is at 28 + 16 = 44.
    header.headerLength = static_cast<std::uint16_t>(headers);
    header.checksumStart = static_cast<std::uint16_t>(20 + c.ipOptions);

    // Exactly the size splitSize reports, so this also checks that it is enough. The 0xcc filler
    // shows any write into a gap.
    Buffer out(splitSize(header, super, c.gap), 0xcc);
    std::vector<Bytes> packets;
    ASSERT_TRUE(splitRead(header, super, out, packets, c.gap));
    const auto plain = split(header, super);
    ASSERT_TRUE(plain.ok);
    ASSERT_EQ(packets.size(), plain.packets.size());

    // Walks the output: at the top of the loop it points at the gap before the next packet, at the
    // bottom just past the packet.
    const std::uint8_t* expectedAt = out.data();
    Buffer payload;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        const Bytes segment = packets[i];
        EXPECT_TRUE(std::all_of(expectedAt, expectedAt + c.gap, [](std::uint8_t b) { return b == 0xcc; }));
        EXPECT_EQ(segment.data(), expectedAt + c.gap);
        EXPECT_TRUE(ipChecksumValid(segment));
        EXPECT_TRUE(transportChecksumValid(segment, 6));
        EXPECT_TRUE(std::equal(segment.begin(), segment.end(), plain.packets[i].begin(), plain.packets[i].end()));
        EXPECT_TRUE(std::equal(segment.begin() + 20, segment.begin() + static_cast<std::ptrdiff_t>(20 + c.ipOptions),
                               super.begin() + 20));  // IPv4 options kept
        payload.insert(payload.end(), segment.begin() + static_cast<std::ptrdiff_t>(headers), segment.end());
        expectedAt = segment.data() + segment.size();
    }
    // Gaps and packets fill the buffer with nothing left over. For framingGap that is 54 * (4 +
    // 52) + 65483 = 68507 bytes, so the output can exceed what a 16-bit size holds.
    EXPECT_EQ(expectedAt, out.data() + out.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), super.begin() + static_cast<std::ptrdiff_t>(headers), super.end()));
}

// Odd sizes reach the padding of the last byte: 3001 leaves 545 for the last segment, and 1227
// makes each full segment odd. All ones provokes the most carries. 40 bytes is the most options an
// IPv4 header can have, 15 words in all. With a gap of 3 the three packets start at 3, 1058 and
// 2113, so both odd and even offsets occur.
INSTANTIATE_TEST_SUITE_P(
    Payloads, SplitChecksums,
    ::testing::Values(SplitChecksumCase{"oddLastSegment", 3001, 1228, 0, 1, 0},
                      SplitChecksumCase{"oddMSS", 5000, 1227, 0, 1, 0},
                      SplitChecksumCase{"allOnes", 65483, 1228, 0, 2, 0},
                      SplitChecksumCase{"allOnesOdd", 4095, 1229, 0, 2, 4},
                      SplitChecksumCase{"smallestMSS", 9000, 88, 0, 1, 4},
                      SplitChecksumCase{"ipOptions", 6000, 1220, 8, 1, 4},
                      SplitChecksumCase{"largestIPOptions", 3333, 536, 40, 2, 0},
                      SplitChecksumCase{"framingGap", 65483, 1228, 0, 0, 4},
                      SplitChecksumCase{"oddGap", 2500, 1000, 0, 1, 3},
                      SplitChecksumCase{"noPayload", 0, 1228, 0, 0, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TunOffload, APartialChecksumIsCompletedBehindTheGap) {
    for (std::size_t payload : {0u, 1u, 33u, 1400u}) {
        SCOPED_TRACE("payload " + std::to_string(payload));
        Buffer udp = partialUdp(payload);
        // Another payload: the pseudo-header sum does not depend on it.
        for (std::size_t i = 28; i < udp.size(); ++i) udp[i] = static_cast<std::uint8_t>(0xff - i);
        const VirtioNetHeader partial = partialUdpHeader();
        Buffer out(splitSize(partial, udp, 4), 0xcc);
        // Without segmentation there is one packet, so the size is one gap plus the packet.
        ASSERT_EQ(out.size(), 4 + udp.size());
        std::vector<Bytes> packets;
        ASSERT_TRUE(splitRead(partial, udp, out, packets, 4));
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].data(), out.data() + 4);
        EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 4, [](std::uint8_t b) { return b == 0xcc; }));
        EXPECT_TRUE(transportChecksumValid(packets[0], 17));
        EXPECT_TRUE(std::equal(udp.begin(), udp.begin() + 26, packets[0].begin()));
    }
    // A checksum field past the end of the packet is refused, by both.
    Buffer tiny = {0x45, 0, 0, 22, 0, 0, 0, 0, 64, 17, 0, 0, 10, 77, 0, 2, 10, 77, 0, 1, 0, 0};
    VirtioNetHeader beyond{};
    beyond.flags = kNeedsChecksum;
    beyond.checksumStart = 20;
    beyond.checksumOffset = 6;
    std::vector<Bytes> packets;
    Buffer out(64);
    EXPECT_EQ(splitSize(beyond, tiny), 0u);
    EXPECT_FALSE(splitRead(beyond, tiny, out, packets));
}

// What goes to the device leaves the TCP checksum to the kernel: the merged
// header's field holds the pseudo-header sum of the merged length (folded,
// not complemented), its IPv4 checksum is complete, and every run of any
// size asks for the partial checksum from the TCP header on.
TEST(TunCoalescing, MergedWritesCarryThePartialChecksum) {
    // The runs vary the tail and the total: 1187 and 535 make the merged length odd, a single byte
    // is the shortest tail, and 55 segments of 1188 come to 65392 bytes, the most that fits at
    // this size.
    const std::vector<std::vector<std::size_t>> runs = {
        {1188, 1188}, {1188, 1188, 1187}, {1000, 1000, 1000, 1}, std::vector<std::size_t>(55, 1188), {536, 536, 535}};
    for (const auto& sizes : runs) {
        SCOPED_TRACE("a run of " + std::to_string(sizes.size()));
        const auto packets = stream(sizes);
        const auto writes = plan(packets);
        ASSERT_EQ(counts(writes), std::vector<std::size_t>{sizes.size()});
        const MergedWrite& write = writes[0];
        const Buffer merged = materialize(write, packets);
        EXPECT_EQ(write.header.flags, kNeedsChecksum);
        EXPECT_EQ(write.header.checksumStart, 20);
        EXPECT_EQ(write.header.checksumOffset, 16);
        EXPECT_EQ(be16(&merged[2]), merged.size());
        EXPECT_TRUE(ipChecksumValid(merged));
        // The length in the sum is that of the merged TCP part: 2428 - 20 = 2408 for two segments
        // of 1188. A sum kept from the first segment, with its 1220, would not match.
        EXPECT_EQ(be16(&merged[36]), referenceSum({pseudoHeader(merged, 6, merged.size() - 20)}));
    }
}

}  // namespace
}  // namespace tavi::vpn::offload
