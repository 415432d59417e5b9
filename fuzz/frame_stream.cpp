// The frame stream after the upgrade, read the way PacketTransport reads it:
// bytes arrive in reads of any size (split points from the input), frames are
// taken from the front of what is buffered. The frames found that way must be
// exactly the frames of the whole stream read at once.

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "fuzz/support/split_input.h"
#include "tunnel/transport/frame.h"

using tavi::FrameRead;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

struct Outcome {
    std::vector<std::vector<std::uint8_t>> payloads;
    bool oversized = false;
};

// Takes every complete frame from the front of `buffered`; returns the bytes used.
std::size_t drain(std::span<const std::uint8_t> buffered, Outcome& out) {
    std::size_t used = 0;
    while (!out.oversized) {
        const FrameRead frame = tavi::readFrame(buffered.subspan(used));
        if (frame.kind == FrameRead::Kind::needMore) {
            check(frame.consumed == 0 && frame.payload.empty());
            break;
        }
        if (frame.kind == FrameRead::Kind::oversized) {
            check(frame.consumed == 0);
            out.oversized = true;
            break;
        }
        // The payload lies right after its header inside the buffer.
        check(frame.consumed == tavi::kFrameHeaderBytes + frame.payload.size());
        check(frame.payload.size() <= tavi::kMaxFramePayload);
        check(frame.consumed <= buffered.size() - used);
        check(frame.payload.data() == buffered.data() + used + tavi::kFrameHeaderBytes || frame.payload.empty());
        const auto header = tavi::frameHeader(static_cast<std::uint32_t>(frame.payload.size()));
        check(std::equal(header.begin(), header.end(), buffered.begin() + static_cast<std::ptrdiff_t>(used)));
        out.payloads.emplace_back(frame.payload.begin(), frame.payload.end());
        used += frame.consumed;
    }
    return used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = tavi::fuzz::splitInput({data, size});

    Outcome whole;
    drain(input.stream, whole);

    Outcome piecewise;
    std::vector<std::uint8_t> buffer;
    for (const auto& chunk : input.chunks) {
        buffer.insert(buffer.end(), chunk.begin(), chunk.end());
        const std::size_t used = drain(buffer, piecewise);
        if (piecewise.oversized) break;
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
        // What stays buffered is less than one frame.
        check(buffer.size() < tavi::kFrameHeaderBytes + tavi::kMaxFramePayload);
    }

    check(piecewise.oversized == whole.oversized);
    check(piecewise.payloads == whole.payloads);
    return 0;
}
