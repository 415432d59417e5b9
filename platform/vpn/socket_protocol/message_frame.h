#pragma once
// Framing of the socket between the application and tavitunnel: a 4-byte
// big-endian length, then that many bytes of one UTF-8 JSON object. A length
// above kMaxMessageSize ends the connection.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavi::vpn {

inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::uint32_t kMaxMessageSize = 1024 * 1024;

inline std::array<std::uint8_t, kFrameHeaderSize> encodeFrameHeader(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

inline std::uint32_t decodeFrameHeader(const std::uint8_t* header) {
    return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) | (std::uint32_t{header[2]} << 8) |
           std::uint32_t{header[3]};
}

}  // namespace tavi::vpn
