// The packet work of a TUN device with offloads (tun_offload.h), no device:
//
// BM_ChecksumAdd/<bytes>: the Internet checksum over a buffer, from an odd
//   address (as a payload behind 20 + 32 bytes of headers often is).
// BM_ChecksumCopy/<bytes>: the same while copying to another odd address
//   (what splitting does with each segment's payload).
// BM_SplitTSO/<mss>: one TCP segmentation read as the kernel hands it over
//   (52 bytes of IPv4 + TCP headers with timestamps, 65483 bytes of payload)
//   split into packets for the tunnel, headers and both checksums per packet.
//   MSS 1228 is the tunnel's MTU of 1280.
// BM_ServerReadToFrames: the reference server's path for the same read at
//   MSS 1228, split straight into its pending frames (devserver/tun_frames.h).
// BM_Coalesce: planning the merged writes of 55 segments of one flow.
// Bytes/s is payload bytes (the read, the segments).

#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "devserver/tun_frames.h"
#include "platform/vpn/linux/tun_offload.h"

namespace {

using namespace tavi::vpn::offload;
using Buffer = std::vector<std::uint8_t>;

void put16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 8);
    at[1] = static_cast<std::uint8_t>(v);
}

// An IPv4 TCP packet with a 12-byte timestamp option and `payload` bytes.
Buffer tcpPacket(std::size_t payload, std::uint32_t sequence, std::uint16_t id) {
    Buffer p(52 + payload);
    p[0] = 0x45;
    put16(&p[2], static_cast<std::uint16_t>(p.size()));
    put16(&p[4], id);
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 6;
    const std::uint8_t addresses[] = {10, 77, 0, 2, 198, 18, 0, 5};
    std::memcpy(&p[12], addresses, 8);
    std::uint8_t* tcp = &p[20];
    put16(tcp, 40000);
    put16(tcp + 2, 5201);
    put16(tcp + 4, static_cast<std::uint16_t>(sequence >> 16));
    put16(tcp + 6, static_cast<std::uint16_t>(sequence));
    put16(tcp + 8, 0x1234);
    tcp[12] = 8 << 4;
    tcp[13] = 0x10;
    put16(tcp + 14, 501);
    const std::uint8_t options[] = {1, 1, 8, 10, 0, 0, 1, 0, 0, 0, 2, 0};
    std::memcpy(tcp + 20, options, sizeof options);
    for (std::size_t i = 0; i < payload; ++i) p[52 + i] = static_cast<std::uint8_t>(i * 131 + 7);
    return p;
}

void BM_ChecksumAdd(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Buffer buffer(size + 1, 0xa5);
    const Bytes bytes(buffer.data() + 1, size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(buffer.data());
        benchmark::DoNotOptimize(checksumAdd(bytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_ChecksumCopy(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Buffer from(size + 1, 0xa5), to(size + 3);
    const Bytes bytes(from.data() + 1, size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(from.data());
        benchmark::DoNotOptimize(checksumCopy(bytes, to.data() + 3));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_SplitTSO(benchmark::State& state) {
    const auto mss = static_cast<std::uint16_t>(state.range(0));
    const Buffer packet = tcpPacket(65483, 0xfffffc00u, 0xfffe);
    VirtioNetHeader header{};
    header.flags = kNeedsChecksum;
    header.gsoType = kGsoTCPv4;
    header.gsoSize = mss;
    header.headerLength = 52;
    header.checksumStart = 20;
    header.checksumOffset = 16;
    Buffer out(splitSize(header, packet));
    std::vector<Bytes> packets;
    packets.reserve(1024);
    for (auto _ : state) {
        packets.clear();
        if (!splitRead(header, packet, out, packets)) state.SkipWithError("refused");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 65483));
    state.counters["packets"] = static_cast<double>(packets.size());
}

void BM_ServerReadToFrames(benchmark::State& state) {
    const Buffer packet = tcpPacket(65483, 0xfffffc00u, 0xfffe);
    VirtioNetHeader header{};
    header.flags = kNeedsChecksum;
    header.gsoType = kGsoTCPv4;
    header.gsoSize = 1228;
    header.headerLength = 52;
    header.checksumStart = 20;
    header.checksumOffset = 16;
    tavi::devserver::FrameBuffer frames;
    frames.reserve(1 << 20);
    std::vector<Bytes> views;
    for (auto _ : state) {
        frames.clear();
        tavi::devserver::appendTunReadFrames(frames, header, packet, SIZE_MAX, views);
        benchmark::DoNotOptimize(frames.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 65483));
}

void BM_Coalesce(benchmark::State& state) {
    std::vector<Buffer> segments;
    std::uint32_t sequence = 1;
    for (std::uint16_t i = 0; i < 55; ++i, sequence += 1188) segments.push_back(tcpPacket(1188, sequence, i));
    const std::vector<Bytes> views(segments.begin(), segments.end());
    std::vector<MergedWrite> writes;
    for (auto _ : state) {
        writes.clear();
        coalesce(views, writes);
        benchmark::DoNotOptimize(writes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 55 * 1188));
}

BENCHMARK(BM_ChecksumAdd)->Arg(20)->Arg(1228)->Arg(65483);
BENCHMARK(BM_ChecksumCopy)->Arg(1228)->Arg(65483);
BENCHMARK(BM_SplitTSO)->Arg(1228)->Arg(536);
BENCHMARK(BM_ServerReadToFrames);
BENCHMARK(BM_Coalesce);

}  // namespace

BENCHMARK_MAIN();
