#pragma once
// The system-extension manager as the application relies on it: submit an
// activation request for an identifier; the request's delegate then hears an
// optional needs-approval notice, may be asked whether to replace an
// installed version, and finally exactly one of finished or failed.
//
// Threads: submit from the application's main thread; every delegate call
// arrives on that thread too, never from inside submitActivationRequest.

#include <memory>
#include <string>

#include "shared/error.h"

namespace tavi::sysext {

// OSSystemExtensionRequestResult.
enum class RequestResult : int {
    completed = 0,
    willCompleteAfterReboot = 1,  // here: after the service restarts
};

// OSSystemExtensionReplacementAction.
enum class ReplacementAction : int {
    cancel = 0,
    replace = 1,
};

// Error domain of the manager's own failures (OSSystemExtensionErrorDomain
// codes: 1 unknown, 4 extension not found, 11 request cancelled, ...).
inline constexpr const char* kErrorDomain = "OSSystemExtensionErrorDomain";
Error extensionError(int code, std::string description);

class RequestDelegate {
public:
    virtual ~RequestDelegate() = default;
    virtual void requestNeedsUserApproval() = 0;
    virtual ReplacementAction actionForReplacingExtension(const std::string& existingVersion,
                                                          const std::string& newVersion) = 0;
    virtual void requestDidFinish(RequestResult result) = 0;
    virtual void requestDidFail(const Error& error) = 0;
};

class ExtensionManager {
public:
    virtual ~ExtensionManager() = default;
    // The delegate is held weakly: a request whose delegate is gone reports
    // to no one.
    virtual void submitActivationRequest(const std::string& identifier, std::weak_ptr<RequestDelegate> delegate) = 0;
};

}  // namespace tavi::sysext
