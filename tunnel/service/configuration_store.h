#pragma once
// The saved tunnel configurations, one JSON file in the service's state
// directory ("configurations.json", the socket's configuration form). Every
// change rewrites the file atomically (temp file, fsync, rename) with mode
// 0600. Start options never come here.
//
// What the file holds is kept in memory and read again only when the file
// changed under it (its inode, size or modification time), so reads cost one
// stat. Reads may run on one thread while save and remove run on another (the
// service writes off its packet thread); save and remove run one at a time.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/vpn/socket_protocol/saved_configuration.h"
#include "shared/error.h"

namespace tavi::service {

class ConfigurationStore {
public:
    // The application saves one configuration of a few kilobytes; these
    // bounds keep a misbehaving client from growing the file (and the time
    // each save takes on the service's one thread) without end.
    static constexpr std::size_t kMaxConfigurations = 8;
    static constexpr std::size_t kMaxConfigurationBytes = 256 * 1024;
    // All of them together: loadAll must still fit in one 1 MiB reply.
    static constexpr std::size_t kMaxStoreBytes = 896 * 1024;

    explicit ConfigurationStore(std::filesystem::path directory);

    // In the order they were first saved; none saved = empty.
    Result<std::vector<vpn::SavedConfiguration>> loadAll() const;
    Result<std::optional<vpn::SavedConfiguration>> find(const std::string& identifier) const;
    // A configuration without an identifier gets a new UUID; one with an
    // identifier replaces the stored one of that identifier, or is added.
    // Refused beyond kMaxConfigurations, kMaxConfigurationBytes or kMaxStoreBytes.
    Result<vpn::SavedConfiguration> save(vpn::SavedConfiguration configuration);
    // Error configurationInvalid when no configuration has that identifier.
    Result<void> remove(const std::string& identifier);

    std::filesystem::path file() const { return directory_ / "configurations.json"; }

private:
    Result<void> write(const std::vector<vpn::SavedConfiguration>& configurations) const;

    std::filesystem::path directory_;
    struct FileStamp {
        dev_t device;
        ino_t inode;
        off_t size;
        std::int64_t modifiedNs;
        bool operator==(const FileStamp&) const = default;
    };
    // nullopt: no file.
    std::optional<FileStamp> stamp() const;

    Result<std::vector<vpn::SavedConfiguration>> loadAllLocked() const;
    void remember(std::vector<vpn::SavedConfiguration> configurations);

    // What the file held when it had `cacheStamp_`; a damaged file is never cached.
    std::unique_ptr<std::mutex> cacheMutex_ = std::make_unique<std::mutex>();
    mutable std::optional<std::vector<vpn::SavedConfiguration>> cache_;
    mutable std::optional<FileStamp> cacheStamp_;
};

}  // namespace tavi::service
