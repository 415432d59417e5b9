/*
 * Finds the core's resource files on disk. bundleCandidates derives folders from the running
 * process, findBundle picks among them, and coreResourceBundle keeps the answer, to which
 * coreResourceURL joins a file name. A folder that cannot be determined travels as an empty
 * optional, so one failed lookup does not stop the others.
 */
#include "TaviCore/resource_bundle.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tavi {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBundleName = "TaviCore_TaviCore.bundle";

// Marks the binary that holds the core's code (the executable itself when the
// core is linked statically, the shared object otherwise).
void bundleFinderMarker() {}

std::optional<fs::path> executableDir() {
    std::error_code ec;
    // This Linux link names the running binary whatever the working directory or argv[0].
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
}

std::optional<fs::path> codeBinaryDir() {
    Dl_info info{};
    // dladdr maps the address of a function in this file to the binary that contains it.
    if (dladdr(reinterpret_cast<void*>(&bundleFinderMarker), &info) == 0 || info.dli_fname == nullptr)
        return std::nullopt;
    std::error_code ec;
    const fs::path binary = fs::canonical(info.dli_fname, ec);
    if (ec) return std::nullopt;
    return binary.parent_path();
}

}  // namespace

std::vector<std::optional<fs::path>> bundleCandidates() {
    const auto exeDir = executableDir();
    std::optional<fs::path> resourceDir;
    // For /opt/x/bin/app this gives /opt/x/share/tavivpn.
    if (exeDir) resourceDir = exeDir->parent_path() / "share" / "tavivpn";
    return {resourceDir, codeBinaryDir(), exeDir};
}

std::optional<fs::path> findBundle(const std::vector<std::optional<fs::path>>& candidates) {
    for (const auto& dir : candidates) {
        if (!dir) continue;
        std::error_code ec;
        const fs::path bundle = *dir / kBundleName;
        // With an error code passed, an unreadable folder counts as no match instead of throwing.
        if (fs::is_directory(bundle, ec)) return bundle;
    }
    return std::nullopt;
}

const fs::path& coreResourceBundle() {
    // Function-local static: initialised once, thread-safe.
    static const fs::path bundle = [] {
        auto found = findBundle(bundleCandidates());
        if (!found) {
            std::fputs("Fatal error: unable to find bundle named TaviCore_TaviCore\n", stderr);
            std::abort();
        }
        return *found;
    }();
    return bundle;
}

std::optional<fs::path> coreResourceURL(std::string_view name, std::string_view extension) {
    fs::path file = coreResourceBundle() / (std::string{name} + "." + std::string{extension});
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    return file;
}

}  // namespace tavi
