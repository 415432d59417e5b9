#pragma once
// Judging the server's answer to the upgrade request. Only the start of the
// header block counts: it must begin with exactly "HTTP/1.1 101 ".

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavi {

// More bytes than this without an end of header make the answer malformed.
inline constexpr std::size_t kMaxResponseHeaderBytes = 16384;

struct UpgradeVerdict {
    enum class Kind {
        incomplete,  // no CR LF CR LF yet, at most 16384 bytes: wait for more
        accepted,    // the tunnel is open
        refused,     // any other complete header block
        malformed,   // more than 16384 bytes without CR LF CR LF
    };
    Kind kind = Kind::incomplete;
    // For accepted and refused: the header block's length, through its
    // CR LF CR LF; bytes after it belong to the frame stream.
    std::size_t headerLength = 0;
};

UpgradeVerdict judgeUpgradeResponse(std::span<const std::uint8_t> received);

}  // namespace tavi
