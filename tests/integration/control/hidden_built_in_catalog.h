#pragma once
// Makes the built-in catalog unreadable for as long as it lives: an empty
// file is bind-mounted over the bundle's catalog.json. Only for tests that
// run in a mount namespace of their own (both control test entries do), so
// nothing outside the test process sees it.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "TaviCore/resource_bundle.h"

namespace tavi::test {

class HiddenBuiltInCatalog {
public:
    HiddenBuiltInCatalog() : path_(coreResourceURL("catalog", "json").value()) {
        if (::mount("/dev/null", path_.c_str(), nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error("hiding the built-in catalog: " + std::string(std::strerror(errno)));
    }
    ~HiddenBuiltInCatalog() { ::umount2(path_.c_str(), MNT_DETACH); }
    HiddenBuiltInCatalog(const HiddenBuiltInCatalog&) = delete;
    HiddenBuiltInCatalog& operator=(const HiddenBuiltInCatalog&) = delete;

private:
    std::filesystem::path path_;
};

}  // namespace tavi::test
