/*
 * Loads the built-in catalog by reading catalog.json whole from the core's bundle and passing the
 * bytes to decodeCatalog, so the decoder's checks apply here but not the rules of validated().
 */
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "TaviCore/catalog.h"
#include "TaviCore/resource_bundle.h"

namespace tavi {

Result<Catalog> Catalog::bundled() {
    const auto url = coreResourceURL("catalog", "json");
    // None means the bundle was found without this file.
    if (!url) return std::unexpected(fileNoSuchFileError());
    std::ifstream in(*url, std::ios::binary);
    if (!in) {
        const int err = errno;
        return std::unexpected(Error{"NSPOSIXErrorDomain", err, std::strerror(err)});
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        const int err = errno;
        return std::unexpected(Error{"NSPOSIXErrorDomain", err, std::strerror(err)});
    }
    return decodeCatalog(bytes);
}

}  // namespace tavi
