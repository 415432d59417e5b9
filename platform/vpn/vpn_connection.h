#pragma once
// A configuration's connection as the application sees it: status, start,
// stop and, for tunnel-provider configurations, provider messages.
//
// Threads: the application calls these on its main thread. Every completion
// and response handler may be called on any thread, exactly once; the
// application moves the work it triggers onto its main thread itself.

#include <functional>
#include <optional>

#include "platform/vpn/configuration_value.h"
#include "platform/vpn/vpn_status.h"
#include "shared/error.h"

namespace tavi::vpn {

// None when accepted, else the system's error.
using ResultCompletion = std::function<void(Result<void> result)>;
// The error that ended the last session, none when it ended without one or
// none has ended; or the error of asking.
using LastDisconnectErrorCompletion = std::function<void(Result<std::optional<Error>> error)>;
// The provider's reply, or none when it answered no data.
using ProviderResponseHandler = std::function<void(std::optional<Bytes> reply)>;

class VPNConnection {
public:
    virtual ~VPNConnection() = default;

    // The status as last known; a change is announced through
    // VPNFramework::observeStatusChange after this already reads the new value.
    virtual VPNStatus status() const = 0;

    // startVPNTunnelWithOptions:andReturnError:. Success means the start was
    // accepted (status connecting) and the provider's start entry is called
    // with exactly `options`; an error is an immediate refusal. The outcome of
    // the start itself is seen only as status changes.
    virtual void startVPNTunnel(StartOptions options, ResultCompletion completion) = 0;

    // stopVPNTunnel: begins stopping; nothing is reported.
    virtual void stopVPNTunnel() = 0;

    // fetchLastDisconnectErrorWithCompletionHandler: why the last session
    // ended (a refused start, a provider's cancel); a stop the user asked for
    // leaves none. A framework that keeps no such error answers none.
    virtual void fetchLastDisconnectError(LastDisconnectErrorCompletion completion) {
        if (completion) completion(std::optional<Error>());
    }
};

// NETunnelProviderSession: the connection of a tunnel-provider configuration.
class TunnelProviderSession : public VPNConnection {
public:
    // sendProviderMessage:returnError:responseHandler:. An error is an
    // immediate refusal (then the handler is never called); otherwise the
    // bytes reach the running provider's handleAppMessage and its reply, or
    // none, reaches `responseHandler` once, on any thread.
    virtual Result<void> sendProviderMessage(Bytes message, ProviderResponseHandler responseHandler) = 0;
};

}  // namespace tavi::vpn
