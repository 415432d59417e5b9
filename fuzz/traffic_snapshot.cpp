// The provider's answer to the "traffic-v1" message, as the application
// decodes it. A decoded snapshot encodes to JSON that decodes to itself.

#include <cmath>
#include <cstdlib>

#include "shared/traffic_snapshot.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto snapshot = tavi::decodeTrafficSnapshot({data, size});
    if (!snapshot) return 0;
    const std::string encoded = tavi::encodeTrafficSnapshot(*snapshot);
    const auto again = tavi::decodeTrafficSnapshot(encoded);
    check(again.has_value());
    check(again->session == snapshot->session && again->received == snapshot->received &&
          again->sent == snapshot->sent);
    check(again->time == snapshot->time || (std::isnan(again->time) && std::isnan(snapshot->time)));
    return 0;
}
