/*
 * Loads, looks up and changes the saved configurations through a cache that is valid while the
 * file's stamp stays the same. save() and remove() take a copy of the list, edit it, write the
 * whole file and only then put the new list in the cache. The mutex guards the cache and not the
 * write, so readers do not wait for an fsync. Two changes at once would each start from the same
 * list and one would be lost, so callers must run them one at a time.
 */
#include "platform/vpn/service/configuration_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "TaviCore/catalog.h"
#include "platform/vpn/service/request_errors.h"
#include "platform/vpn/vpn_errors.h"
#include "shared/uuid.h"

namespace tavi::service {

static_assert(ConfigurationStore::kMaxCatalogBytes == Catalog::kMaxValidatedBytes,
              "the store must keep every configuration with a catalog the application accepts");

namespace {

Error systemError(const std::string& what, int err) {
    return vpn::vpnConfigurationReadWriteFailedError(what + ": " + std::strerror(err));
}

Result<void> writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(systemError("write", errno));
        // write() may take less than it was given: if 4096 of 10000 bytes went out, the next call
        // starts at 4096 with 5904 left.
        done += static_cast<std::size_t>(n);
    }
    return ok();
}

// The limits are passed in KiB, rounded down: kMaxConfigurationBytes is 628056, which gives 613.
Error tooLarge() {
    return configurationTooLargeError(ConfigurationStore::kMaxConfigurationBytes / 1024,
                                      ConfigurationStore::kMaxStoreBytes / 1024);
}

}  // namespace

ConfigurationStore::ConfigurationStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::optional<ConfigurationStore::FileStamp> ConfigurationStore::stamp() const {
    struct stat info {};
    if (::stat(file().c_str(), &info) < 0) return std::nullopt;
    // write() creates the new file while the old one still exists, so the inode differs even if
    // size and time happen to match.
    return FileStamp{info.st_dev, info.st_ino, info.st_size,
                     std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec};
}

Result<std::vector<vpn::SavedConfiguration>> ConfigurationStore::loadAll() const {
    const std::lock_guard lock(*cacheMutex_);
    return loadAllLocked();
}

// Call only after write() succeeded, so that the stamp taken here belongs to the renamed file.
void ConfigurationStore::remember(std::vector<vpn::SavedConfiguration> configurations) {
    const std::lock_guard lock(*cacheMutex_);
    cache_ = std::move(configurations);
    cacheStamp_ = stamp();
}

// The caller holds cacheMutex_, which is not recursive. On success cache_ is set, and find()
// relies on that.
Result<std::vector<vpn::SavedConfiguration>> ConfigurationStore::loadAllLocked() const {
    // Taken before the file is opened: if the file is replaced in between, the newer contents are
    // cached under the older stamp and the next call simply reads again.
    const auto current = stamp();
    // Two absent stamps compare equal, so a missing file is served from the cache as an empty
    // list. The test of cache_ covers the first call, when both stamps are still unset.
    if (cache_ && current == cacheStamp_) return *cache_;
    cache_.reset();
    std::string text;
    int fd = ::open(file().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            cacheStamp_.reset();
            return *(cache_ = std::vector<vpn::SavedConfiguration>{});
        }
        return std::unexpected(systemError(file().string(), errno));
    }
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close() may change errno, so the read's error is kept first.
            int err = errno;
            ::close(fd);
            return std::unexpected(systemError(file().string(), err));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object() || !json.contains("configurations") || !json["configurations"].is_array())
        return std::unexpected(vpn::vpnConfigurationReadWriteFailedError(file().string() + " is damaged"));
    std::vector<vpn::SavedConfiguration> configurations;
    for (const auto& item : json["configurations"]) {
        auto configuration = vpn::decodeConfiguration(item);
        // One bad entry fails the whole load. Skipping it would let the next save() write the file
        // without it.
        if (!configuration || configuration->identifier.empty())
            return std::unexpected(vpn::vpnConfigurationReadWriteFailedError(file().string() + " is damaged"));
        configurations.push_back(std::move(*configuration));
    }
    cache_ = configurations;
    cacheStamp_ = current;
    return configurations;
}

Result<std::optional<vpn::SavedConfiguration>> ConfigurationStore::find(const std::string& identifier) const {
    const std::lock_guard lock(*cacheMutex_);
    // Called to fill cache_; the lock is held through the search, so the list cannot change under
    // the loop.
    if (auto all = loadAllLocked(); !all) return std::unexpected(all.error());
    for (const auto& configuration : *cache_)
        if (configuration.identifier == identifier) return std::optional(configuration);
    return std::optional<vpn::SavedConfiguration>();
}

Result<vpn::SavedConfiguration> ConfigurationStore::save(vpn::SavedConfiguration configuration) {
    auto all = loadAll();
    if (!all) return std::unexpected(all.error());
    if (configuration.identifier.empty()) configuration.identifier = makeUUIDString();
    if (!isCanonicalUUID(configuration.identifier)) return std::unexpected(vpn::vpnConfigurationInvalidError());
    if (vpn::encodeConfiguration(configuration).dump().size() > kMaxConfigurationBytes)
        return std::unexpected(tooLarge());
    // A replaced configuration keeps its place in the order. The count limit applies only to
    // additions: with 8 stored, any of them can still be updated, but a ninth is refused.
    auto it = std::find_if(all->begin(), all->end(), [&](const auto& c) { return c.identifier == configuration.identifier; });
    if (it != all->end()) {
        *it = configuration;
    } else {
        if (all->size() >= kMaxConfigurations) return std::unexpected(tooManyConfigurationsError(kMaxConfigurations));
        all->push_back(configuration);
    }
    // Counted after the edit, so a replacement is charged at its new size only. The sizes are of
    // compact JSON, while the file itself is indented and larger.
    std::size_t total = 0;
    for (const auto& c : *all) total += vpn::encodeConfiguration(c).dump().size();
    if (total > kMaxStoreBytes) return std::unexpected(tooLarge());
    if (auto written = write(*all); !written) return std::unexpected(written.error());
    remember(std::move(*all));
    return configuration;
}

Result<void> ConfigurationStore::remove(const std::string& identifier) {
    auto all = loadAll();
    if (!all) return std::unexpected(all.error());
    auto removed = std::erase_if(*all, [&](const auto& c) { return c.identifier == identifier; });
    // Returns before write(), so an unknown identifier leaves the file untouched.
    if (removed == 0) return std::unexpected(vpn::vpnConfigurationInvalidError());
    if (auto written = write(*all); !written) return std::unexpected(written.error());
    remember(std::move(*all));
    return ok();
}

Result<void> ConfigurationStore::write(const std::vector<vpn::SavedConfiguration>& configurations) const {
    nlohmann::ordered_json json{{"configurations", nlohmann::ordered_json::array()}};
    for (const auto& configuration : configurations) json["configurations"].push_back(vpn::encodeConfiguration(configuration));
    const std::string text = json.dump(2) + "\n";

    // In the same directory as the target, because rename() is atomic only within one filesystem.
    std::string temporary = (directory_ / ".configurations.json.XXXXXX").string();
    // mkostemp puts the real name into the string in place, and the later unlink and rename depend
    // on it.
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return std::unexpected(systemError(directory_.string(), errno));
    // Callers build the error before this closes and unlinks, so neither call can disturb the
    // errno it reports.
    auto fail = [&](Error error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(error));
    };
    if (::fchmod(fd, 0600) < 0) return fail(systemError("fchmod", errno));
    if (auto r = writeAll(fd, text); !r) return fail(r.error());
    // The data must be on disk before the rename; otherwise a crash could leave the final name
    // pointing at an incomplete file.
    if (::fsync(fd) < 0) return fail(systemError("fsync", errno));
    // Does not go through fail(), which would close the descriptor a second time.
    if (::close(fd) < 0) {
        ::unlink(temporary.c_str());
        return std::unexpected(systemError("close", errno));
    }
    if (::rename(temporary.c_str(), file().c_str()) < 0) {
        int err = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(systemError("rename", err));
    }
    // Make the rename itself durable.
    if (int dir = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return ok();
}

}  // namespace tavi::service
