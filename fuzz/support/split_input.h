#pragma once
// Read splits taken from a fuzz input, for the targets that consume a byte
// stream as it arrives from a socket:
//
//   byte 0        n, the number of chunk sizes that follow
//   2n bytes      chunk sizes, each 16-bit big-endian v meaning v + 1 bytes
//   the rest      the stream
//
// The stream is cut into those chunks in order; whatever is left after the
// last size is one final chunk. An input starting with 00 is the stream in
// one piece, which keeps hand-made seeds readable.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavi::fuzz {

struct SplitInput {
    std::span<const std::uint8_t> stream;
    std::vector<std::span<const std::uint8_t>> chunks;  // cover `stream` exactly, none empty
};

inline SplitInput splitInput(std::span<const std::uint8_t> input) {
    SplitInput out;
    if (input.empty()) return out;
    const std::size_t count = std::min<std::size_t>(input[0], (input.size() - 1) / 2);
    const auto sizes = input.subspan(1, 2 * count);
    out.stream = input.subspan(1 + 2 * count);
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (at == out.stream.size()) break;
        const std::size_t size = (std::size_t{sizes[2 * i]} << 8 | sizes[2 * i + 1]) + 1;
        const std::size_t n = std::min(size, out.stream.size() - at);
        out.chunks.push_back(out.stream.subspan(at, n));
        at += n;
    }
    if (at < out.stream.size()) out.chunks.push_back(out.stream.subspan(at));
    return out;
}

}  // namespace tavi::fuzz
