// A catalog from outside (the server's download, or the copy the tunnel gets
// with its configuration): the strict decoder, then the validation gate with
// the built-in catalog's exclusions. A decoded catalog encodes to JSON that
// decodes to the same catalog, and an accepted one passes the gate again.

#include <cstdlib>
#include <string>

#include "TaviCore/catalog.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes{data, size};

    const auto decoded = tavi::decodeCatalog(bytes);
    if (decoded) {
        const std::string encoded = tavi::encodeCatalog(*decoded);
        const auto again = tavi::decodeCatalog(encoded);
        check(again.has_value());
        check(again->version == decoded->version && again->status == decoded->status &&
              again->excludedDomains == decoded->excludedDomains &&
              again->services.size() == decoded->services.size() && again->servers.size() == decoded->servers.size());
        for (std::size_t i = 0; i < decoded->services.size(); ++i) {
            const auto &a = again->services[i], &b = decoded->services[i];
            check(a.id == b.id && a.name == b.name && a.direction == b.direction && a.domains == b.domains);
        }
        for (std::size_t i = 0; i < decoded->servers.size(); ++i) {
            const auto &a = again->servers[i], &b = decoded->servers[i];
            check(a.id == b.id && a.name == b.name && a.direction == b.direction);
        }
    } else {
        check(decoded.error().domain == tavi::kCocoaErrorDomain);
    }

    const auto validated = tavi::Catalog::validated(bytes, 1);
    if (validated) {
        check(decoded.has_value());
        check(validated->version >= 1 && !validated->services.empty() && validated->servers.empty());
        const std::string encoded = tavi::encodeCatalog(*validated);
        // Its compact form, within the size limit, passes the gate again.
        if (encoded.size() <= 262144) check(tavi::Catalog::validated(encoded, validated->version).has_value());
    } else {
        check(validated.error().domain == tavi::kCocoaErrorDomain);
    }
    return 0;
}
