// The server's answer to the upgrade request, judged as it arrives in reads
// of any size (split points from the input): every verdict on a prefix must
// agree with the verdict on the whole, as PacketTransport relies on.

#include <cstdlib>
#include <cstring>

#include "fuzz/support/split_input.h"
#include "tunnel/transport/upgrade_response.h"

using tavi::UpgradeVerdict;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = tavi::fuzz::splitInput({data, size});
    const UpgradeVerdict whole = tavi::judgeUpgradeResponse(input.stream);

    // The verdict on the complete stream.
    if (whole.kind == UpgradeVerdict::Kind::accepted || whole.kind == UpgradeVerdict::Kind::refused) {
        check(whole.headerLength >= 4 && whole.headerLength <= input.stream.size());
        check(std::memcmp(input.stream.data() + whole.headerLength - 4, "\r\n\r\n", 4) == 0);
        const bool prefix = whole.headerLength >= 13 && std::memcmp(input.stream.data(), "HTTP/1.1 101 ", 13) == 0;
        check(prefix == (whole.kind == UpgradeVerdict::Kind::accepted));
    } else {
        check(whole.headerLength == 0);
        check((whole.kind == UpgradeVerdict::Kind::malformed) == (input.stream.size() > tavi::kMaxResponseHeaderBytes));
    }

    // Read by read, as the transport judges its buffer after every read: the
    // first decided verdict is the one on the whole stream.
    std::size_t received = 0;
    for (const auto& chunk : input.chunks) {
        received += chunk.size();
        const UpgradeVerdict partial = tavi::judgeUpgradeResponse(input.stream.first(received));
        if (partial.kind == UpgradeVerdict::Kind::incomplete) {
            check(received <= tavi::kMaxResponseHeaderBytes);
            continue;
        }
        check(partial.kind == whole.kind && partial.headerLength == whole.headerLength);
        break;
    }
    return 0;
}
