/*
 * Cuts large TCP packets into MTU-sized ones and plans the reverse. For reads, splitSize gives the
 * room needed and splitRead rebuilds the headers and checksums of each segment in the caller's
 * buffer. For writes, coalesce walks its input once with a single open Run, lets continues decide
 * whether the next packet joins it, and calls finishRun when the run ends. Both directions rely on
 * tcpLayout, whose length checks are what allow the later header reads at fixed offsets. No state
 * outlives a call.
 */
#include "platform/vpn/linux/tun_offload.h"

#include <algorithm>
#include <cstring>

namespace tavi::vpn::offload {

namespace {

constexpr std::size_t kIPv4HeaderMin = 20;
constexpr std::size_t kTCPHeaderMin = 20;
constexpr std::uint8_t kProtocolTCP = 6;
constexpr std::size_t kTCPChecksumOffset = 16;
constexpr std::uint8_t kFlagFIN = 0x01, kFlagPSH = 0x08, kFlagACK = 0x10, kFlagCWR = 0x80;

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

// Each check makes the next read legal: 40 bytes are ensured before the fixed IPv4 fields are
// read, and the TCP offset byte is read only once the real IP header plus 20 bytes fit. On an
// early return some lengths may already be set, so callers must test valid first.
TCPLayout tcpLayout(Bytes packet) {
    TCPLayout layout;
    if (packet.size() < kIPv4HeaderMin + kTCPHeaderMin || (packet[0] >> 4) != 4) return layout;
    layout.ipHeader = std::size_t{packet[0] & 0x0fu} * 4;
    if (layout.ipHeader < kIPv4HeaderMin || packet[9] != kProtocolTCP) return layout;
    // The IP total length must equal the span exactly, so payload can be derived from the span's
    // size without counting padding or missing bytes.
    if (load16(packet.data() + 2) != packet.size()) return layout;
    if (packet.size() < layout.ipHeader + kTCPHeaderMin) return layout;
    // The high four bits count 32-bit words: 0x80 gives 128 / 16 * 4 = 32 bytes, that is 12 bytes
    // of options.
    layout.tcpHeader = std::size_t{packet[layout.ipHeader + 12]} / 16 * 4;
    if (layout.tcpHeader < kTCPHeaderMin || packet.size() < layout.ipHeader + layout.tcpHeader) return layout;
    layout.payload = packet.size() - layout.ipHeader - layout.tcpHeader;
    layout.valid = true;
    return layout;
}

bool isTCPSegmentation(const VirtioNetHeader& header) {
    // The ECN bit is a modifier on the type, so it is masked out before comparing.
    return (header.gsoType & ~kGsoECN) == kGsoTCPv4;
}

std::size_t segmentCount(const TCPLayout& layout, std::size_t mss) {
    // Rounds up: 3000 bytes at an MSS of 1448 give 4447 / 1448 = 3 segments of 1448, 1448 and 104.
    // An empty payload still needs one packet for its headers. The MSS must not be zero, which
    // splitSize checks beforehand.
    return layout.payload == 0 ? 1 : (layout.payload + mss - 1) / mss;
}

// Whether `packet` is a data segment a run may take: IPv4 without options,
// not a fragment, TCP with only ACK (and PSH) set, some payload.
bool mergeable(Bytes packet, const TCPLayout& layout) {
    if (!layout.valid || layout.ipHeader != kIPv4HeaderMin || layout.payload == 0) return false;
    if ((load16(packet.data() + 6) & 0x3fffu) != 0) return false;  // MF or a fragment offset
    const std::uint8_t flags = packet[layout.ipHeader + 13];
    // Any other flag, such as SYN, FIN, RST or CWR, keeps the packet out of runs, because a merged
    // packet has just one flags byte for all its segments.
    return (flags & ~kFlagPSH) == kFlagACK;
}

// The state of the run being planned.
struct Run {
    // Points into the vector being filled, so it is good only until the next element is appended
    // there.
    MergedWrite* write = nullptr;
    Bytes first;
    TCPLayout layout;
    std::size_t bytes = 0;              // IP length of the merged packet so far
    std::uint32_t nextSequence = 0;
    std::uint16_t lastID = 0;
    bool closed = true;                 // a short or PSH segment ended it
};

// Expects run.write to be set. Compares against the first packet for the fields that must stay
// constant, and against the running state for sequence, ID and size.
bool continues(const Run& run, Bytes packet, const TCPLayout& layout) {
    if (run.closed || run.write->count >= kMaxMergedSegments) return false;
    if (!mergeable(packet, layout) || layout.tcpHeader != run.layout.tcpHeader) return false;
    // Only the last segment may be shorter than the first, since the kernel cuts the merged packet
    // at one fixed size. The 65535 limit is what the 16-bit IP total length can hold.
    if (layout.payload > run.layout.payload || run.bytes + layout.payload > 65535) return false;
    const std::uint8_t* a = run.first.data();
    const std::uint8_t* b = packet.data();
    if (a[1] != b[1] || a[6] != b[6] || a[8] != b[8]) return false;   // TOS, DF, TTL
    if (std::memcmp(a + 12, b + 12, 8) != 0) return false;            // addresses
    const std::uint8_t* ta = a + run.layout.ipHeader;
    const std::uint8_t* tb = b + layout.ipHeader;
    if (std::memcmp(ta, tb, 4) != 0) return false;                   // ports
    if (load32(tb + 4) != run.nextSequence) return false;
    if (std::memcmp(ta + 8, tb + 8, 4) != 0) return false;           // acknowledgement
    if (std::memcmp(ta + 14, tb + 14, 2) != 0) return false;         // window
    if (std::memcmp(ta + 20, tb + 20, layout.tcpHeader - kTCPHeaderMin) != 0) return false;  // options
    const bool dontFragment = (a[6] & 0x40) != 0;
    // The cast makes the ID wrap, so 0 follows 65535. With DF set the ID is not compared.
    if (!dontFragment && load16(b + 4) != static_cast<std::uint16_t>(run.lastID + 1)) return false;
    return true;
}

// Rewrites the run's head for the merged packet and sets its header.
void finishRun(Run& run) {
    MergedWrite& write = *run.write;
    // Nothing joined, so the original packet goes out with its own headers and checksums; clearing
    // headLength undoes what coalesce set when it opened the run.
    if (write.count < 2) {
        write.headLength = 0;
        write.header = VirtioNetHeader{};
        return;
    }
    std::uint8_t* head = write.head.data();
    const std::size_t ipHeader = run.layout.ipHeader;
    // The new length has to be in place before the header checksum is taken over it, and the old
    // checksum bytes must be zero during the sum.
    store16(head + 2, static_cast<std::uint16_t>(run.bytes));
    head[10] = head[11] = 0;
    storeChecksum(head + 10, checksumAdd(Bytes(head, ipHeader)));
    // The kernel sums from the TCP header on over this field, which holds
    // the pseudo-header sum (folded, not complemented).
    const std::uint16_t pseudo = checksumFold(pseudoHeaderSum(Bytes(head, ipHeader), kProtocolTCP,
                                                              static_cast<std::uint16_t>(run.bytes - ipHeader)));
    std::memcpy(head + ipHeader + kTCPChecksumOffset, &pseudo, sizeof pseudo);

    write.header.flags = kNeedsChecksum;
    write.header.gsoType = kGsoTCPv4;
    write.header.headerLength = static_cast<std::uint16_t>(write.headLength);
    // All segments but the last have the first one's payload size, so cutting at this size
    // restores the original boundaries.
    write.header.gsoSize = static_cast<std::uint16_t>(run.layout.payload);
    write.header.checksumStart = static_cast<std::uint16_t>(ipHeader);
    write.header.checksumOffset = static_cast<std::uint16_t>(kTCPChecksumOffset);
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
        // Adding the two 32-bit halves separately leaves the upper half of total free to collect
        // carries. Wide words give the same folded result because 2^32 leaves remainder 1 modulo
        // 65535.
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

// One pass may carry again, hence the loop: 0x2fffe becomes 0xfffe + 2 = 0x10000, then 0 + 1 = 1.
std::uint16_t checksumFold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffffu) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

// Needs at least the 20 fixed header bytes. The length is stored in network order, like the copied
// addresses, so that checksumAdd sees all words in the same order.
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
    // Headers are repeated per segment, the payload is not: 3000 bytes at MSS 1448 with 52 bytes
    // of headers need 3 * 52 + 3000 = 3156.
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
            // Since field is never below start, this check also keeps the summed range inside the
            // packet. The copy in out may be written by now, but no view has been appended.
            if (field + 2 > packet.size()) return false;
            storeChecksum(out.data() + field, checksumAdd(Bytes(out.data() + start, packet.size() - start)));
            // A zero result is sent as all ones, as the kernel does (UDP's "no checksum" is zero).
            if (out[field] == 0 && out[field + 1] == 0) out[field] = out[field + 1] = 0xff;
        }
        packets.emplace_back(out.data(), packet.size());
        return true;
    }

    const std::size_t needed = splitSize(header, packet);
    // Checked once for the whole split, so the loop below can advance through out without further
    // bounds checks.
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
        // The last segment takes what remains; with no payload the single pass copies headers
        // only.
        const std::size_t length = std::min(mss, layout.payload - offset);
        std::memcpy(segment, packet.data(), headers);
        std::memcpy(segment + headers, packet.data() + headers + offset, length);
        const std::size_t total = headers + length;

        store16(segment + 2, static_cast<std::uint16_t>(total));
        store16(segment + 4, static_cast<std::uint16_t>(firstID + i));
        segment[10] = segment[11] = 0;
        storeChecksum(segment + 10, checksumAdd(Bytes(segment, layout.ipHeader)));

        std::uint8_t* tcp = segment + layout.ipHeader;
        // Unsigned arithmetic wraps at 2^32 as TCP sequence numbers do.
        store32(tcp + 4, firstSequence + static_cast<std::uint32_t>(offset));
        std::uint8_t segmentFlags = flags;
        if (i > 0) segmentFlags &= static_cast<std::uint8_t>(~kFlagCWR);
        if (i + 1 < count) segmentFlags &= static_cast<std::uint8_t>(~(kFlagFIN | kFlagPSH));
        tcp[13] = segmentFlags;
        const std::size_t tcpLength = layout.tcpHeader + length;
        // The copied field belongs to the large packet, so it is cleared before this segment is
        // summed with a pseudo-header of its own length.
        tcp[kTCPChecksumOffset] = tcp[kTCPChecksumOffset + 1] = 0;
        const std::uint32_t sum = pseudoHeaderSum(Bytes(segment, layout.ipHeader), kProtocolTCP,
                                                  static_cast<std::uint16_t>(tcpLength));
        storeChecksum(tcp + kTCPChecksumOffset, checksumAdd(Bytes(tcp, tcpLength), sum));

        packets.emplace_back(segment, total);
        segment += total;
    }
    return true;
}

void coalesce(std::span<const Bytes> packets, std::vector<MergedWrite>& writes) {
    Run run;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const Bytes packet = packets[i];
        const TCPLayout layout = tcpLayout(packet);
        if (run.write && continues(run, packet, layout)) {
            std::uint8_t* tcp = run.write->head.data() + run.layout.ipHeader;
            // The head keeps the first segment's flags, so a PSH on the joining segment has to be
            // carried over to it.
            tcp[13] |= packet[layout.ipHeader + 13] & kFlagPSH;
            ++run.write->count;
            run.bytes += layout.payload;
            run.nextSequence += static_cast<std::uint32_t>(layout.payload);
            run.lastID = load16(packet.data() + 4);
            run.closed = layout.payload < run.layout.payload || (packet[layout.ipHeader + 13] & kFlagPSH);
            continue;
        }
        // The finished run must be completed before emplace_back, which may move the elements and
        // leave run.write dangling.
        if (run.write) finishRun(run);
        MergedWrite& write = writes.emplace_back();
        write.first = i;
        run = Run{&write, packet, layout};
        // Run's defaults leave closed true here, so the next packet cannot join, and headLength
        // stays 0.
        if (!mergeable(packet, layout)) continue;  // closed: written alone
        // A mergeable packet has a 20-byte IP header and at most 60 bytes of TCP header, so 80
        // bytes at most go into the 120-byte head.
        write.headLength = layout.ipHeader + layout.tcpHeader;
        std::memcpy(write.head.data(), packet.data(), write.headLength);
        run.bytes = packet.size();
        run.nextSequence = load32(packet.data() + layout.ipHeader + 4) + static_cast<std::uint32_t>(layout.payload);
        run.lastID = load16(packet.data() + 4);
        run.closed = (packet[layout.ipHeader + 13] & kFlagPSH) != 0;
    }
    // The loop finishes a run only when another starts, so the last one is completed here.
    if (run.write) finishRun(run);
}

}  // namespace tavi::vpn::offload
