#pragma once
// The catalog file the server publishes at /v1/catalog and whose
// international domains it names in the tunnel welcome. Read afresh on every
// use, so a test may replace the file while the server runs.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/error.h"

namespace tavi::devserver {

// The file's bytes, unchanged.
Result<std::string> readCatalogBytes(const std::filesystem::path& path);
// Every domain of the services of direction "international", in catalog
// order, each once.
Result<std::vector<std::string>> internationalDomains(const std::string& catalogBytes);
// The same catalog with its "version" replaced (members keep their order).
Result<std::string> withVersion(const std::string& catalogBytes, std::int64_t version);

}  // namespace tavi::devserver
