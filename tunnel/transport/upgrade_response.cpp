#include "tunnel/transport/upgrade_response.h"

#include <algorithm>
#include <string_view>

namespace tavi {

namespace {

constexpr std::string_view kEndOfHeader = "\r\n\r\n";
constexpr std::string_view kAcceptedPrefix = "HTTP/1.1 101 ";

}  // namespace

UpgradeVerdict judgeUpgradeResponse(std::span<const std::uint8_t> received) {
    const auto end = std::search(received.begin(), received.end(), kEndOfHeader.begin(),
                                 kEndOfHeader.end(),
                                 [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    if (end == received.end()) {
        // The limit holds only while no end of header has been seen.
        return {received.size() > kMaxResponseHeaderBytes ? UpgradeVerdict::Kind::malformed
                                                          : UpgradeVerdict::Kind::incomplete,
                0};
    }
    const std::size_t headerLength = static_cast<std::size_t>(end - received.begin()) + kEndOfHeader.size();
    // The block is read as UTF-8 with invalid sequences replaced. The prefix
    // is plain ASCII, and a replaced sequence never yields ASCII bytes, so
    // comparing the raw bytes gives the same verdict as comparing the text.
    const bool accepted =
        headerLength >= kAcceptedPrefix.size() &&
        std::equal(kAcceptedPrefix.begin(), kAcceptedPrefix.end(), received.begin(),
                   [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    return {accepted ? UpgradeVerdict::Kind::accepted : UpgradeVerdict::Kind::refused, headerLength};
}

}  // namespace tavi
