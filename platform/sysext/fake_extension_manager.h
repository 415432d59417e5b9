#pragma once
// Extension manager for tests: records every submitted request and lets the
// test play the system's part by calling the delegate of the last one.

#include <string>
#include <vector>

#include "platform/sysext/extension_manager.h"

namespace tavi::sysext {

class FakeExtensionManager : public ExtensionManager {
public:
    struct Request {
        std::string identifier;
        std::weak_ptr<RequestDelegate> delegate;
    };

    void submitActivationRequest(const std::string& identifier, std::weak_ptr<RequestDelegate> delegate) override {
        requests.push_back({identifier, std::move(delegate)});
    }

    // The system's answers to the last request (no-ops when its delegate is gone).
    void needsApproval() {
        if (auto d = lastDelegate()) d->requestNeedsUserApproval();
    }
    ReplacementAction askReplacement(const std::string& existing, const std::string& fresh) {
        if (auto d = lastDelegate()) return d->actionForReplacingExtension(existing, fresh);
        return ReplacementAction::cancel;
    }
    void finish(RequestResult result) {
        if (auto d = lastDelegate()) d->requestDidFinish(result);
    }
    void fail(const Error& error) {
        if (auto d = lastDelegate()) d->requestDidFail(error);
    }

    std::vector<Request> requests;

private:
    std::shared_ptr<RequestDelegate> lastDelegate() const {
        return requests.empty() ? nullptr : requests.back().delegate.lock();
    }
};

}  // namespace tavi::sysext
