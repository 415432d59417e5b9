// A TUN read split straight into frames gives the very bytes of splitting it
// on its own and framing each packet after (frame header + packet), with the
// same packets left out, the same frame limit, and what was pending before
// left as it was.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "devserver/tun_frames.h"
#include "devserver/welcome.h"

namespace tavi::devserver {
namespace {

using Buffer = std::vector<std::uint8_t>;
using Views = std::vector<std::span<const std::uint8_t>>;
namespace offload = vpn::offload;

void put16(std::uint8_t* at, std::size_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 8);
    at[1] = static_cast<std::uint8_t>(v);
}

// An IPv4 TCP packet (20 + 20 bytes of headers) of `payload` bytes, or
// another IP version's bytes.
Buffer tcpPacket(std::size_t payload, int version = 4) {
    Buffer p(40 + payload);
    p[0] = static_cast<std::uint8_t>(version << 4 | 5);
    put16(&p[2], p.size());
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 6;
    const std::uint8_t addresses[] = {198, 18, 0, 5, 10, 77, 0, 2};
    std::copy(std::begin(addresses), std::end(addresses), &p[12]);
    put16(&p[20], 443);
    put16(&p[22], 40000);
    p[32] = 5 << 4;
    p[33] = 0x18;
    for (std::size_t i = 40; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 13);
    return p;
}

offload::VirtioNetHeader tso(std::uint16_t mss) {
    offload::VirtioNetHeader header{};
    header.flags = offload::kNeedsChecksum;
    header.gsoType = offload::kGsoTCPv4;
    header.gsoSize = mss;
    header.headerLength = 40;
    header.checksumStart = 20;
    header.checksumOffset = 16;
    return header;
}

// How the server framed a read before: split into a buffer of its own, then
// each packet copied behind its length.
Buffer framedAfterSplitting(const Buffer& pending, const offload::VirtioNetHeader& header, const Buffer& read,
                            std::size_t maxFrames) {
    Buffer frames = pending;
    Buffer split(offload::splitSize(header, read) + 1);
    Views packets;
    if (!offload::splitRead(header, read, split, packets)) return frames;
    std::size_t count = 0;
    for (const auto packet : packets) {
        if (count == maxFrames) break;
        if (packet.size() > kMaxFramePayload || (packet[0] >> 4) != 4) continue;
        const std::uint32_t size = static_cast<std::uint32_t>(packet.size());
        const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                                        static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
        frames.insert(frames.end(), prefix, prefix + 4);
        frames.insert(frames.end(), packet.begin(), packet.end());
        ++count;
    }
    return frames;
}

struct FramesCase {
    const char* name;
    offload::VirtioNetHeader header;
    Buffer read;
    std::size_t maxFrames;
    std::size_t expectedFrames;
};

class TunReadFrames : public ::testing::TestWithParam<FramesCase> {};

TEST_P(TunReadFrames, AreTheBytesOfFramingEachSplitPacket) {
    const auto& c = GetParam();
    const std::string_view before = kSwitchingProtocols;
    const Buffer pending(before.begin(), before.end());
    const Buffer expected = framedAfterSplitting(pending, c.header, c.read, c.maxFrames);

    FrameBuffer frames(pending.begin(), pending.end());
    Views views;
    const AppendedFrames appended = appendTunReadFrames(frames, c.header, c.read, c.maxFrames, views);
    EXPECT_EQ(appended.frames, c.expectedFrames);
    EXPECT_EQ(appended.packetBytes, expected.size() - pending.size() - 4 * c.expectedFrames);
    ASSERT_EQ(frames.size(), expected.size());
    EXPECT_TRUE(std::equal(frames.begin(), frames.end(), expected.begin()));
}

offload::VirtioNetHeader partialUDP() {
    offload::VirtioNetHeader header{};
    header.flags = offload::kNeedsChecksum;
    header.checksumStart = 20;
    header.checksumOffset = 6;
    return header;
}

Buffer udpPacket() {
    Buffer p = tcpPacket(300);
    p[9] = 17;
    return p;
}

offload::VirtioNetHeader udpFragmentation() {
    offload::VirtioNetHeader header = tso(1228);
    header.gsoType = offload::kGsoUDP;
    return header;
}

constexpr std::size_t kAll = SIZE_MAX;

INSTANTIATE_TEST_SUITE_P(
    Reads, TunReadFrames,
    ::testing::Values(
        FramesCase{"segmentation", tso(1228), tcpPacket(3000), kAll, 3},
        FramesCase{"largestSend", tso(1228), tcpPacket(65495), kAll, 54},
        FramesCase{"frameLimitWithinARead", tso(1228), tcpPacket(65495), 2, 2},
        FramesCase{"partialChecksum", partialUDP(), udpPacket(), kAll, 1},
        FramesCase{"plainPacket", offload::VirtioNetHeader{}, tcpPacket(0), kAll, 1},
        FramesCase{"notIPv4", offload::VirtioNetHeader{}, tcpPacket(100, 6), kAll, 0},
        FramesCase{"largerThanAFrame", offload::VirtioNetHeader{}, tcpPacket(kMaxFramePayload), kAll, 0},
        // The first segment is too large for a frame: the second moves down into its place.
        FramesCase{"leftOutBeforeAKeptOne", tso(33000), tcpPacket(40000), kAll, 1},
        FramesCase{"cannotBeSplit", udpFragmentation(), tcpPacket(3000), kAll, 0},
        FramesCase{"noFrameAllowed", tso(1228), tcpPacket(3000), 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavi::devserver
