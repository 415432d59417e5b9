#pragma once
// NETunnelProviderManager: one saved tunnel configuration of this application.
// The properties are plain values the application edits; saveToPreferences
// stores them, loadFromPreferences reads the stored ones back.
//
// Threads: properties may be read and written from any thread (they are
// guarded here). Completions may be called on any thread, exactly once;
// loadFromPreferences updates the properties before calling its completion.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/vpn/tunnel_provider_protocol.h"
#include "platform/vpn/vpn_connection.h"

namespace tavi::vpn {

class TunnelProviderManager {
public:
    virtual ~TunnelProviderManager() = default;

    // None: the configuration has no tunnel-provider protocol.
    std::optional<TunnelProviderProtocol> protocolConfiguration() const {
        std::lock_guard lock(mutex_);
        return protocol_;
    }
    void setProtocolConfiguration(std::optional<TunnelProviderProtocol> protocol) {
        std::lock_guard lock(mutex_);
        protocol_ = std::move(protocol);
    }
    std::string localizedDescription() const {
        std::lock_guard lock(mutex_);
        return description_;
    }
    void setLocalizedDescription(std::string description) {
        std::lock_guard lock(mutex_);
        description_ = std::move(description);
    }
    bool isEnabled() const {
        std::lock_guard lock(mutex_);
        return enabled_;
    }
    void setEnabled(bool enabled) {
        std::lock_guard lock(mutex_);
        enabled_ = enabled;
    }

    // Stores the properties (a new configuration gets its identity here).
    virtual void saveToPreferences(ResultCompletion completion) = 0;
    // Re-reads the stored configuration into the properties.
    virtual void loadFromPreferences(ResultCompletion completion) = 0;
    // Deletes the stored configuration.
    virtual void removeFromPreferences(ResultCompletion completion) = 0;

    // The connection of this configuration; for a tunnel-provider
    // configuration it is a TunnelProviderSession (dynamic_pointer_cast).
    virtual std::shared_ptr<VPNConnection> connection() = 0;

protected:
    mutable std::mutex mutex_;
    std::optional<TunnelProviderProtocol> protocol_;
    std::string description_;
    bool enabled_ = false;
};

}  // namespace tavi::vpn
