#pragma once
// Installs (activates) the tunnel service through the extension manager and
// turns the outcome into one asynchronous operation, activate(), awaited at
// the start of every connect. Main thread only.

#include <QString>
#include <QCoroTask>

#include <coroutine>
#include <memory>

#include "TaviVPN/vpn/alert_presenter.h"
#include "platform/sysext/extension_manager.h"
#include "shared/error.h"

namespace tavi {

class TaviTunnelActivation : public sysext::RequestDelegate,
                             public std::enable_shared_from_this<TaviTunnelActivation> {
public:
    // The process-wide instance, created on first use: the systemd manager,
    // alerts on stderr until setAlertPresenter installs the window's ones,
    // the running executable checked against the build's install prefix.
    static TaviTunnelActivation& shared();

    TaviTunnelActivation(std::shared_ptr<sysext::ExtensionManager> manager, std::shared_ptr<AlertPresenter> alerts,
                         QString bundlePath, QString installPrefix);

    void setAlertPresenter(std::shared_ptr<AlertPresenter> alerts) { alerts_ = std::move(alerts); }

    // Succeeds at once after an activation completed in this run; otherwise
    // submits a request and waits for the system's outcome.
    QCoro::Task<Result<void>> activate();

    bool ready() const { return ready_; }
    bool isPending() const { return static_cast<bool>(pending_); }

    // Request delegate.
    void requestNeedsUserApproval() override;
    sysext::ReplacementAction actionForReplacingExtension(const std::string& existingVersion,
                                                          const std::string& newVersion) override;
    void requestDidFinish(sysext::RequestResult result) override;
    void requestDidFail(const Error& error) override;

private:
    struct Continuation {
        std::coroutine_handle<> handle;
        Result<void> result;
    };
    struct SubmitAndWait;

    // Takes the continuation out of `pending_` before resuming it, so it is
    // resumed exactly once.
    void resumePending(Result<void> result);

    std::shared_ptr<sysext::ExtensionManager> manager_;
    std::shared_ptr<AlertPresenter> alerts_;
    QString bundlePath_;
    QString installPrefix_;
    std::shared_ptr<Continuation> pending_;
    bool ready_ = false;
};

}  // namespace tavi
