#pragma once
// Parses one message of the socket into a JSON tree, refusing nesting deeper
// than kMaxMessageDepth while it reads: nothing the protocol carries nests
// deeper than a saved configuration (about eight levels), and every later
// walk over the tree (copies, typed-value decoding, dumps) recurses once per
// level, so no depth of outside input ever reaches one of them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include <nlohmann/json.hpp>

namespace tavi::vpn {

inline constexpr std::size_t kMaxMessageDepth = 64;

enum class MessageParseFailure { malformed, tooDeep };

std::expected<nlohmann::json, MessageParseFailure> parseMessage(std::span<const std::uint8_t> body,
                                                                 std::size_t maxDepth = kMaxMessageDepth);

}  // namespace tavi::vpn
