/*
 * Splits the first length-prefixed frame off a byte buffer, keeping no state between calls.
 */
#include "tunnel/transport/frame.h"

namespace tavi {

FrameRead readFrame(std::span<const std::uint8_t> buffered) {
    if (buffered.size() < kFrameHeaderBytes) return {};
    const std::uint32_t length = (std::uint32_t{buffered[0]} << 24) | (std::uint32_t{buffered[1]} << 16) |
                                 (std::uint32_t{buffered[2]} << 8) | std::uint32_t{buffered[3]};
    // Checked before completeness, so a bad length is reported from the header alone.
    if (length > kMaxFramePayload) return {FrameRead::Kind::oversized, {}, 0};
    // Cannot wrap, as at least 4 bytes are present; exactly 4 with length 0 give an empty frame.
    if (buffered.size() - kFrameHeaderBytes < length) return {};
    return {FrameRead::Kind::frame, buffered.subspan(kFrameHeaderBytes, length), kFrameHeaderBytes + length};
}

}  // namespace tavi
