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

#include "platform/vpn/socket_protocol/message_frame.h"
#include "platform/vpn/socket_protocol/saved_configuration.h"
#include "shared/error.h"

namespace tavi::service {

class ConfigurationStore {
public:
    // These bounds keep a misbehaving client from growing the file (and the
    // time each save takes) without end, while every configuration the
    // application writes fits: the largest catalog the application accepts,
    // carried as base64, the list of its services' ids (never longer than
    // the catalog's own JSON) and a few short values.
    static constexpr std::size_t kMaxConfigurations = 8;
    static constexpr std::size_t kMaxCatalogBytes = 262144;  // Catalog::kMaxValidatedBytes, checked where both are seen
    static constexpr std::size_t kMaxConfigurationBytes =
        (kMaxCatalogBytes + 2) / 3 * 4 + kMaxCatalogBytes + 16 * 1024;
    // All of them together: loadAll must still fit in one reply.
    static constexpr std::size_t kMaxStoreBytes = vpn::kMaxMessageSize - 16 * 1024;
    static_assert(kMaxConfigurationBytes <= kMaxStoreBytes);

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
