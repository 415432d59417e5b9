/*
 * Replaces the system VPN service with three linked fakes: the framework hands out one manager,
 * and the manager hands out one session. Tests reach through the public manager and session
 * pointers to preset answers, and later read the counters and stored options. Status changes flow
 * the other way: setStatus writes into the session, then runs the handler registered through
 * observeStatusChange.
 */
#pragma once
// A VPN framework with one saved configuration of this application whose
// status the test sets. Everything completes at once, on the caller's thread.

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/vpn/vpn_framework.h"
#include "shared/extension_bundle_id.h"

namespace tavi::test {

class FakeSession final : public vpn::TunnelProviderSession {
public:
    vpn::VPNStatus status() const override { return status_; }
    void startVPNTunnel(vpn::StartOptions options, vpn::ResultCompletion completion) override {
        startOptions = std::move(options);
        completion(ok());
    }
    void stopVPNTunnel() override { ++stops; }
    Result<void> sendProviderMessage(vpn::Bytes, vpn::ProviderResponseHandler) override { return ok(); }
    // Answers with `lastDisconnectError` at once, or keeps the completion
    // for the test to answer when `answerLater` is set.
    void fetchLastDisconnectError(vpn::LastDisconnectErrorCompletion completion) override {
        ++fetches;
        if (answerLater) {
            // There is one slot, so a second question asked before the first is answered replaces
            // the stored completion.
            pendingFetch = std::move(completion);
            return;
        }
        completion(lastDisconnectError);
    }

    vpn::VPNStatus status_ = vpn::VPNStatus::disconnected;
    std::optional<vpn::StartOptions> startOptions;
    int stops = 0;
    // Two layers: the Result tells whether asking worked, the optional inside it whether a reason
    // exists. The default is a successful answer with no reason.
    Result<std::optional<Error>> lastDisconnectError = std::optional<Error>();
    bool answerLater = false;
    vpn::LastDisconnectErrorCompletion pendingFetch;
    int fetches = 0;
};

class FakeManager final : public vpn::TunnelProviderManager {
public:
    FakeManager() {
        vpn::TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = extensionBundleID;
        setProtocolConfiguration(protocol);
    }
    void saveToPreferences(vpn::ResultCompletion completion) override { completion(ok()); }
    void loadFromPreferences(vpn::ResultCompletion completion) override { completion(ok()); }
    void removeFromPreferences(vpn::ResultCompletion completion) override { completion(ok()); }
    std::shared_ptr<vpn::VPNConnection> connection() override { return session; }

    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
};

class FakeVPNFramework final : public vpn::VPNFramework {
public:
    void loadAllFromPreferences(vpn::LoadAllCompletion completion) override { completion(vpn::Managers{manager}); }
    // Hands out the same manager that loading returns, so a newly made configuration and a loaded
    // one share a session.
    std::shared_ptr<vpn::TunnelProviderManager> makeTunnelProviderManager() override { return manager; }
    vpn::StatusObservation observeStatusChange(std::function<void()> handler) override {
        handler_ = std::move(handler);
        // The callback captures this, so the framework must still exist whenever it runs.
        return vpn::StatusObservation([this] { handler_ = nullptr; });
    }

    // The system reports a new status of the saved configuration.
    void setStatus(vpn::VPNStatus status) {
        // The status is stored before the handler runs, because a handler that asks the session
        // must already read the new value.
        manager->session->status_ = status;
        if (handler_) handler_();
    }

    std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();

private:
    std::function<void()> handler_;
};

}  // namespace tavi::test
