#pragma once
// The core's resource bundle, the folder "TaviCore_TaviCore.bundle", located
// once per process. Candidates, in order: the resource folder of the
// executable's install prefix (<prefix>/share/tavivpn), the folder of the
// binary that holds the core's code, the executable's own folder. When none
// holds the bundle the installation is broken and the process stops with
// "unable to find bundle named TaviCore_TaviCore".

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tavi {

// The bundle folder (thread-safe, computed once).
const std::filesystem::path& coreResourceBundle();
// Path of a resource in the bundle, none when the file is absent.
std::optional<std::filesystem::path> coreResourceURL(std::string_view name, std::string_view extension);

// The lookup itself, for tests: the first candidate that holds the bundle.
std::optional<std::filesystem::path> findBundle(const std::vector<std::optional<std::filesystem::path>>& candidates);
std::vector<std::optional<std::filesystem::path>> bundleCandidates();

}  // namespace tavi
