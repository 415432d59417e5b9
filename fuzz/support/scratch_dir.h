#pragma once
// A private folder for the targets that need files (the service's state
// directory, its socket): made once per process on a memory file system when
// there is one, and removed with everything in it when the process exits.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace tavi::fuzz {

inline const std::filesystem::path& scratchDir() {
    // Never destroyed, so the exit handler below still finds the path.
    static const std::filesystem::path* const dir = [] {
        std::string pattern =
            (std::filesystem::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
        pattern += "/tavi-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        return new std::filesystem::path(pattern);
    }();
    static const bool removedAtExit = [] {
        return std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(*dir, ignored);
        }) == 0;
    }();
    (void)removedAtExit;
    return *dir;
}

}  // namespace tavi::fuzz
