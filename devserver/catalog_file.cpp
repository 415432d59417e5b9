/*
 * Reads the catalog as raw bytes and, on request, parses those bytes to extract domains or replace
 * the version. The two parsing functions work on text the caller supplies, and turn JSON
 * exceptions into Error values so that none of them reaches the caller.
 */
#include "devserver/catalog_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tavi::devserver {
namespace {

Error jsonError(const std::exception& e) { return Error{"nlohmann::json", 1, e.what()}; }

}  // namespace

Result<std::string> readCatalogBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(Error{"POSIX", errno, path.string() + ": " + std::strerror(errno)});
    std::ostringstream out;
    // An empty file gives an empty string, not an error; parsing it fails later.
    out << in.rdbuf();
    if (in.bad()) return std::unexpected(Error{"POSIX", errno, path.string() + ": read failed"});
    return std::move(out).str();
}

Result<std::vector<std::string>> internationalDomains(const std::string& catalogBytes) {
    try {
        const auto catalog = nlohmann::json::parse(catalogBytes);
        std::vector<std::string> domains;
        // at() and get() throw on a missing or mistyped member, so one malformed service fails the
        // whole call.
        for (const auto& service : catalog.at("services")) {
            if (service.at("direction").get<std::string>() != "international") continue;
            for (const auto& d : service.at("domains")) {
                auto name = d.get<std::string>();
                // Services listing a, b and then b, c give a, b, c.
                if (std::find(domains.begin(), domains.end(), name) == domains.end()) {
                    domains.push_back(std::move(name));
                }
            }
        }
        return domains;
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(jsonError(e));
    }
}

Result<std::string> withVersion(const std::string& catalogBytes, std::int64_t version) {
    try {
        auto catalog = nlohmann::ordered_json::parse(catalogBytes);
        // Needed because indexing a JSON null would silently turn it into an object.
        if (!catalog.is_object()) return std::unexpected(Error{"nlohmann::json", 1, "catalog is not an object"});
        // An existing member keeps its place; a missing one is appended.
        catalog["version"] = version;
        return catalog.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(jsonError(e));
    }
}

}  // namespace tavi::devserver
