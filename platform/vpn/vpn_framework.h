#pragma once
// The VPN framework as the application reaches it: its saved tunnel
// configurations, new ones, and the status-change notification
// (NEVPNStatusDidChange). Implemented by the service's socket client and by
// the in-process framework.
//
// Threads: call from the application's main thread. Completions and
// notification handlers may run on any thread; the application marshals them
// to its main thread itself.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/vpn/tunnel_provider_manager.h"
#include "shared/error.h"

namespace tavi::vpn {

// Registration of a notification handler. After reset() (or destruction)
// returns no new call of the handler starts; one already running on another
// thread may still finish.
class StatusObservation {
public:
    StatusObservation() = default;
    explicit StatusObservation(std::function<void()> remove) : remove_(std::move(remove)) {}
    StatusObservation(StatusObservation&& other) noexcept : remove_(std::exchange(other.remove_, {})) {}
    StatusObservation& operator=(StatusObservation&& other) noexcept {
        if (this != &other) {
            reset();
            remove_ = std::exchange(other.remove_, {});
        }
        return *this;
    }
    StatusObservation(const StatusObservation&) = delete;
    StatusObservation& operator=(const StatusObservation&) = delete;
    ~StatusObservation() { reset(); }

    void reset() {
        if (auto remove = std::exchange(remove_, {})) remove();
    }
    explicit operator bool() const { return static_cast<bool>(remove_); }

private:
    std::function<void()> remove_;
};

using Managers = std::vector<std::shared_ptr<TunnelProviderManager>>;
using LoadAllCompletion = std::function<void(Result<Managers> managers)>;

class VPNFramework {
public:
    virtual ~VPNFramework() = default;

    // loadAllFromPreferences: this application's saved configurations, in
    // the order they were first saved, or an error.
    virtual void loadAllFromPreferences(LoadAllCompletion completion) = 0;

    // A new, empty, unsaved configuration (status invalid until saved).
    virtual std::shared_ptr<TunnelProviderManager> makeTunnelProviderManager() = 0;

    // Calls `handler` after every status change of any configuration, from
    // any sender. The handler runs on any thread.
    virtual StatusObservation observeStatusChange(std::function<void()> handler) = 0;
};

}  // namespace tavi::vpn
