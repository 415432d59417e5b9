#pragma once
// A folder published over the API's HTTPS: GET and HEAD of /apt/<path> answer
// with the file <folder>/<path>, so tests can serve an apt repository (and
// put a new version in it while the server runs). Only regular files below
// the folder; no listings.

#include <filesystem>
#include <optional>
#include <string_view>

#include "devserver/api_handler.h"

namespace tavi::devserver {

inline constexpr std::string_view kRepositoryPrefix = "/apt/";

// The file of `target` below `folder`, or none when the target leaves it
// (".." or "." segments, an encoded '/', a NUL) or is malformed.
std::optional<std::filesystem::path> repositoryFile(const std::filesystem::path& folder, std::string_view target);

// The answer to a request whose target starts with kRepositoryPrefix: the
// file, 404 when there is none, 405 for other methods.
Response serveRepository(const Request& request, const std::filesystem::path& folder);

}  // namespace tavi::devserver
