#pragma once
// Framing after the upgrade, both directions:
//
//   offset 0  4 bytes       payload length, unsigned 32-bit big-endian
//   offset 4  length bytes  payload (welcome JSON, one IP packet)
//
// No type, flags, sequence or checksum. Length 0 is the keep-alive
// (00 00 00 00). Payloads above 32768 bytes are never sent and a received
// length above 32768 is a protocol violation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavi {

inline constexpr std::size_t kFrameHeaderBytes = 4;
inline constexpr std::size_t kMaxFramePayload = 32768;

struct FrameRead {
    enum class Kind {
        needMore,   // fewer than 4 + length bytes buffered
        frame,      // `payload` is complete; drop `consumed` bytes from the front
        oversized,  // the length field exceeds 32768
    };
    Kind kind = Kind::needMore;
    std::span<const std::uint8_t> payload;  // points into the input
    std::size_t consumed = 0;
};

// Reads the first frame of `buffered` without copying.
FrameRead readFrame(std::span<const std::uint8_t> buffered);

// The 4-byte length prefix of a payload of `length` bytes.
inline std::array<std::uint8_t, kFrameHeaderBytes> frameHeader(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

}  // namespace tavi
