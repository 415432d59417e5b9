#pragma once
// Searches the whole readable memory of a live process (root: /proc/PID/mem,
// region by region as /proc/PID/maps lists them) for a byte string.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavi::test {

// The address of the first place that holds `needle`, or nothing; an error
// text when the memory could not be read at all.
struct MemorySearch {
    std::optional<std::uintptr_t> found;
    std::size_t bytesRead = 0;
    std::string error;
};

inline MemorySearch searchProcessMemory(pid_t pid, const std::string& needle) {
    constexpr std::uintptr_t kLargestRegion = std::uintptr_t{1} << 30;
    constexpr std::uintptr_t kChunk = std::uintptr_t{16} << 20;
    MemorySearch search;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (!maps || mem < 0) {
        search.error = "cannot open the memory of " + std::to_string(pid);
        if (mem >= 0) ::close(mem);
        return search;
    }
    const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
    std::vector<char> region;
    std::string line;
    while (std::getline(maps, line) && !search.found) {
        std::istringstream fields(line);
        std::string range, permissions;
        fields >> range >> permissions;
        if (permissions.empty() || permissions[0] != 'r') continue;
        if (line.find("[vvar]") != std::string::npos) continue;  // not readable through mem
        const auto dash = range.find('-');
        const std::uintptr_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        // Reservations of terabytes (a sanitizer's shadow and allocator
        // space) are sparse and not read.
        if (end - begin > kLargestRegion) continue;
        for (std::uintptr_t start = begin; start < end && !search.found; start += kChunk) {
            region.resize(std::min<std::uintptr_t>(kChunk + needle.size(), end - start));
            const ssize_t n = ::pread(mem, region.data(), region.size(), static_cast<off_t>(start));
            if (n <= 0) break;
            search.bytesRead += static_cast<std::size_t>(n);
            const auto at = std::search(region.begin(), region.begin() + n, searcher);
            if (at != region.begin() + n) search.found = start + static_cast<std::uintptr_t>(at - region.begin());
        }
    }
    ::close(mem);
    return search;
}

}  // namespace tavi::test
