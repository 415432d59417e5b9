// The catalog file the reference server publishes, as it reads it: the
// domains it names in the tunnel welcome, and the copy it serves with
// another "version" (a catalog fault). Neither may crash on any file; the
// copy differs from the file only in "version".

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "devserver/catalog_file.h"

namespace {

using namespace tavi::devserver;

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const auto domains = internationalDomains(bytes);

    const std::int64_t version = size > 0 ? static_cast<std::int8_t>(data[0]) * 1000003LL : 7;
    const auto copy = withVersion(bytes, version);
    if (!copy) return 0;
    auto original = nlohmann::json::parse(bytes);
    auto changed = nlohmann::json::parse(*copy);
    check(changed["version"] == version);
    original.erase("version");
    changed.erase("version");
    check(original == changed);
    if (domains) check(internationalDomains(*copy) == domains);
    return 0;
}
