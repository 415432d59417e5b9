/*
 * Turns the extension manager's delegate callbacks into one awaitable result. activate() answers
 * at once when activation has completed, the path check fails or a request is outstanding;
 * otherwise SubmitAndWait parks the coroutine in pending_ and submits. requestDidFinish or
 * requestDidFail then passes the outcome to resumePending, which wakes the coroutine.
 */
#include "TaviVPN/vpn/tavi_tunnel_activation.h"

#include <QCoreApplication>

#include "platform/sysext/linux/systemd_extension_manager.h"
#include "shared/extension_bundle_id.h"
#include "tavi_build_config.h"

namespace tavi {
namespace {

const char* const kMoveText = "Переместите TaviVPN в «Программы» и откройте оттуда.";
const char* const kWaitText = "Дождитесь разрешения расширения TaviVPN.";
const char* const kRestartText = "Перезагрузите Mac для завершения обновления расширения TaviVPN.";

}  // namespace

// Stores the caller's continuation, then submits: the request's outcome
// resumes it.
struct TaviTunnelActivation::SubmitAndWait {
    TaviTunnelActivation* self;
    std::shared_ptr<Continuation> continuation;

    bool await_ready() const noexcept { return false; }
    // pending_ is filled before the request is submitted, so an outcome delivered during that call
    // still finds the coroutine. Nothing may follow the submit, because the coroutine may already
    // have resumed and destroyed this awaiter.
    void await_suspend(std::coroutine_handle<> handle) {
        continuation->handle = handle;
        self->pending_ = continuation;
        self->manager_->submitActivationRequest(extensionBundleID, self->weak_from_this());
    }
    Result<void> await_resume() { return std::move(continuation->result); }
};

// The instance is held by a shared_ptr because submitting passes weak_from_this() to the manager,
// which would be empty for an object owned any other way.
TaviTunnelActivation& TaviTunnelActivation::shared() {
    // Never destroyed: a request may still report after main() returns.
    static auto* const instance = new std::shared_ptr<TaviTunnelActivation>(std::make_shared<TaviTunnelActivation>(
        std::make_shared<sysext::SystemdExtensionManager>(), std::make_shared<StderrAlertPresenter>(),
        QCoreApplication::applicationFilePath(), QString::fromUtf8(kApplicationInstallPrefix)));
    return **instance;
}

TaviTunnelActivation::TaviTunnelActivation(std::shared_ptr<sysext::ExtensionManager> manager,
                                           std::shared_ptr<AlertPresenter> alerts, QString bundlePath,
                                           QString installPrefix)
    : manager_(std::move(manager)),
      alerts_(std::move(alerts)),
      bundlePath_(std::move(bundlePath)),
      installPrefix_(std::move(installPrefix)) {}

QCoro::Task<Result<void>> TaviTunnelActivation::activate() {
    // Tested first, so after one completed activation later calls skip the path check and the
    // request.
    if (ready_) co_return ok();
    if (!bundlePath_.startsWith(installPrefix_, Qt::CaseSensitive)) co_return std::unexpected(appError(kMoveText));
    // pending_ has room for one continuation, so a second call during a request gets an error
    // instead of joining the wait.
    if (pending_) co_return std::unexpected(appError(kWaitText));
    SubmitAndWait submit{this, std::make_shared<Continuation>()};
    co_return co_await submit;
}

void TaviTunnelActivation::requestNeedsUserApproval() {
    // The request stays submitted; only its outcome resumes activate().
    if (alerts_)
        alerts_->show(Alert{
            QStringLiteral("Разрешите сетевое расширение TaviVPN"),
            QStringLiteral("Откройте настройки macOS → Основные → Объекты входа и расширения → Сетевые расширения "
                           "и разрешите TaviVPN. Подключение продолжится после подтверждения."),
            QStringLiteral("Понятно")});
}

sysext::ReplacementAction TaviTunnelActivation::actionForReplacingExtension(const std::string&, const std::string&) {
    return sysext::ReplacementAction::replace;
}

void TaviTunnelActivation::requestDidFinish(sysext::RequestResult result) {
    // Any result other than completed leaves the service not ready and ends activate() with the
    // restart text, so a later call submits again.
    ready_ = result == sysext::RequestResult::completed;
    if (ready_)
        resumePending(ok());
    else
        resumePending(std::unexpected(appError(kRestartText)));
}

void TaviTunnelActivation::requestDidFail(const Error& error) { resumePending(std::unexpected(error)); }

void TaviTunnelActivation::resumePending(Result<void> result) {
    // Emptying pending_ before resuming lets the woken coroutine call activate() again without
    // being told to wait, and a repeated outcome finds nothing to resume.
    auto continuation = std::exchange(pending_, nullptr);
    if (!continuation) return;
    continuation->result = std::move(result);
    continuation->handle.resume();
}

}  // namespace tavi
