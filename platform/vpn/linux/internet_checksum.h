#pragma once
// The Internet checksum (RFC 1071) for the packet work of the TUN device.
//
// Sums are of 16-bit words as they lie in memory, loaded in the host's byte
// order: the one's-complement sum commutes with swapping the bytes of every
// word, so a sum folded, complemented and stored in the host's order is the
// checksum in network order. Values such as a length are added in that form
// too (wordOf()).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace tavi::vpn::offload {

using Bytes = std::span<const std::uint8_t>;

// The sum of `bytes` added to `sum`, not folded; congruent to the folded
// 16-bit sum modulo 0xffff. An odd last byte counts as a word padded with
// zero, so a sum carries on over several parts only when every part but the
// last has an even length. Any alignment of `bytes`.
std::uint32_t checksumAdd(Bytes bytes, std::uint32_t sum = 0);

// Copies `from` to `to` (at least as large, not overlapping) and returns
// checksumAdd(from, sum), in one pass over the bytes.
std::uint32_t checksumCopy(Bytes from, std::uint8_t* to, std::uint32_t sum = 0);

// Folds a sum to 16 bits (not complemented).
std::uint16_t checksumFold(std::uint32_t sum);

// RFC 1624 (eqn. 3): the checksum once one 16-bit word it covers changed
// from `before` to `after`, without summing the rest again. All three in the
// same byte order (as loaded from memory, or all in network order).
std::uint16_t checksumUpdate(std::uint16_t checksum, std::uint16_t before, std::uint16_t after);

// The 16-bit word at `at` in the host's order, as the sums take it.
inline std::uint16_t wordAt(const std::uint8_t* at) {
    std::uint16_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// `value` as the word its network-order bytes would be in memory.
inline std::uint16_t wordOf(std::uint16_t value) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    return wordAt(bytes);
}

}  // namespace tavi::vpn::offload
