#include "platform/vpn/linux/tun_offload.h"

#include <algorithm>
#include <cstring>

namespace tavi::vpn::offload {

namespace {

constexpr std::size_t kIPv4HeaderMin = 20;
constexpr std::size_t kTCPHeaderMin = 20;
constexpr std::uint8_t kProtocolTCP = 6;
constexpr std::size_t kTCPChecksumOffset = 16;
constexpr std::uint8_t kFlagFIN = 0x01, kFlagPSH = 0x08, kFlagCWR = 0x80;

std::uint16_t load16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }
std::uint32_t load32(const std::uint8_t* at) {
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}
void store16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}
void store32(std::uint8_t* at, std::uint32_t value) {
    store16(at, static_cast<std::uint16_t>(value >> 16));
    store16(at + 2, static_cast<std::uint16_t>(value));
}

// Writes the complement of the folded sum as the checksum at `at`. The sums
// are of native-order words (the one's-complement sum does not depend on byte
// order), so the result is stored in native order too.
void storeChecksum(std::uint8_t* at, std::uint32_t sum) {
    const std::uint16_t checksum = static_cast<std::uint16_t>(~checksumFold(sum));
    std::memcpy(at, &checksum, sizeof checksum);
}

// The parts of an IPv4 TCP packet that segmentation needs; nullopt-like
// `valid == false` for anything else.
struct TCPLayout {
    bool valid = false;
    std::size_t ipHeader = 0;   // bytes
    std::size_t tcpHeader = 0;  // bytes
    std::size_t payload = 0;    // bytes after both headers
};

TCPLayout tcpLayout(Bytes packet) {
    TCPLayout layout;
    if (packet.size() < kIPv4HeaderMin + kTCPHeaderMin || (packet[0] >> 4) != 4) return layout;
    layout.ipHeader = std::size_t{packet[0] & 0x0fu} * 4;
    if (layout.ipHeader < kIPv4HeaderMin || packet[9] != kProtocolTCP) return layout;
    if (load16(packet.data() + 2) != packet.size()) return layout;
    if (packet.size() < layout.ipHeader + kTCPHeaderMin) return layout;
    layout.tcpHeader = std::size_t{packet[layout.ipHeader + 12]} / 16 * 4;
    if (layout.tcpHeader < kTCPHeaderMin || packet.size() < layout.ipHeader + layout.tcpHeader) return layout;
    layout.payload = packet.size() - layout.ipHeader - layout.tcpHeader;
    layout.valid = true;
    return layout;
}

bool isTCPSegmentation(const VirtioNetHeader& header) {
    return (header.gsoType & ~kGsoECN) == kGsoTCPv4;
}

std::size_t segmentCount(const TCPLayout& layout, std::size_t mss) {
    return layout.payload == 0 ? 1 : (layout.payload + mss - 1) / mss;
}

}  // namespace

std::uint32_t checksumAdd(Bytes bytes, std::uint32_t sum) {
    // 64-bit loads of native-order words; the carries are folded back at the end.
    std::uint64_t total = sum;
    const std::uint8_t* at = bytes.data();
    std::size_t left = bytes.size();
    while (left >= 8) {
        std::uint64_t word;
        std::memcpy(&word, at, 8);
        total += (word & 0xffffffffu) + (word >> 32);
        at += 8;
        left -= 8;
    }
    while (left >= 2) {
        std::uint16_t word;
        std::memcpy(&word, at, 2);
        total += word;
        at += 2;
        left -= 2;
    }
    if (left == 1) {
        // The odd last byte is the high half of a word padded with zero.
        const std::uint8_t pad[2] = {*at, 0};
        std::uint16_t word;
        std::memcpy(&word, pad, 2);
        total += word;
    }
    while (total >> 32) total = (total & 0xffffffffu) + (total >> 32);
    return static_cast<std::uint32_t>(total);
}

std::uint16_t checksumFold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffffu) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

std::uint32_t pseudoHeaderSum(Bytes ipv4Header, std::uint8_t protocol, std::uint16_t length) {
    std::uint8_t pseudo[12];
    std::memcpy(pseudo, ipv4Header.data() + 12, 8);  // source and destination
    pseudo[8] = 0;
    pseudo[9] = protocol;
    store16(pseudo + 10, length);
    return checksumAdd(pseudo);
}

std::size_t splitSize(const VirtioNetHeader& header, Bytes packet) {
    if (header.gsoType == kGsoNone) return packet.size();
    if (!isTCPSegmentation(header) || header.gsoSize == 0) return 0;
    const TCPLayout layout = tcpLayout(packet);
    if (!layout.valid) return 0;
    return segmentCount(layout, header.gsoSize) * (layout.ipHeader + layout.tcpHeader) + layout.payload;
}

bool splitRead(const VirtioNetHeader& header, Bytes packet, std::span<std::uint8_t> out, std::vector<Bytes>& packets) {
    if (header.gsoType == kGsoNone) {
        if (packet.empty() || out.size() < packet.size()) return false;
        std::memcpy(out.data(), packet.data(), packet.size());
        if (header.flags & kNeedsChecksum) {
            // The field holds the pseudo-header sum; the rest is summed over it.
            const std::size_t start = header.checksumStart;
            const std::size_t field = start + header.checksumOffset;
            if (field + 2 > packet.size()) return false;
            storeChecksum(out.data() + field, checksumAdd(Bytes(out.data() + start, packet.size() - start)));
            // A zero result is sent as all ones, as the kernel does (UDP's "no checksum" is zero).
            if (out[field] == 0 && out[field + 1] == 0) out[field] = out[field + 1] = 0xff;
        }
        packets.emplace_back(out.data(), packet.size());
        return true;
    }

    const std::size_t needed = splitSize(header, packet);
    if (needed == 0 || out.size() < needed) return false;
    const TCPLayout layout = tcpLayout(packet);
    const std::size_t mss = header.gsoSize;
    const std::size_t headers = layout.ipHeader + layout.tcpHeader;
    const std::size_t count = segmentCount(layout, mss);
    const std::uint16_t firstID = load16(packet.data() + 4);
    const std::uint32_t firstSequence = load32(packet.data() + layout.ipHeader + 4);
    const std::uint8_t flags = packet[layout.ipHeader + 13];

    std::uint8_t* segment = out.data();
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t offset = i * mss;
        const std::size_t length = std::min(mss, layout.payload - offset);
        std::memcpy(segment, packet.data(), headers);
        std::memcpy(segment + headers, packet.data() + headers + offset, length);
        const std::size_t total = headers + length;

        store16(segment + 2, static_cast<std::uint16_t>(total));
        store16(segment + 4, static_cast<std::uint16_t>(firstID + i));
        segment[10] = segment[11] = 0;
        storeChecksum(segment + 10, checksumAdd(Bytes(segment, layout.ipHeader)));

        std::uint8_t* tcp = segment + layout.ipHeader;
        store32(tcp + 4, firstSequence + static_cast<std::uint32_t>(offset));
        std::uint8_t segmentFlags = flags;
        if (i > 0) segmentFlags &= static_cast<std::uint8_t>(~kFlagCWR);
        if (i + 1 < count) segmentFlags &= static_cast<std::uint8_t>(~(kFlagFIN | kFlagPSH));
        tcp[13] = segmentFlags;
        const std::size_t tcpLength = layout.tcpHeader + length;
        tcp[kTCPChecksumOffset] = tcp[kTCPChecksumOffset + 1] = 0;
        const std::uint32_t sum = pseudoHeaderSum(Bytes(segment, layout.ipHeader), kProtocolTCP,
                                                  static_cast<std::uint16_t>(tcpLength));
        storeChecksum(tcp + kTCPChecksumOffset, checksumAdd(Bytes(tcp, tcpLength), sum));

        packets.emplace_back(segment, total);
        segment += total;
    }
    return true;
}

}  // namespace tavi::vpn::offload
