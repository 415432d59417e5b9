/*
 * Brings the tunnel service to the wanted version and tells a weakly held delegate how that went.
 * A request is queued on the event loop and then runs as one coroutine: it greets the service, has
 * systemd start the unit if nothing listens, compares identifier and version, and restarts the
 * unit if the delegate agrees. Calls to systemd go through one helper that repeats a refused call
 * with a polkit prompt allowed. The coroutine works on copies of the settings and a guarded
 * pointer, because the manager may be destroyed during a wait.
 */
#include "platform/sysext/linux/systemd_extension_manager.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QMetaObject>
#include <QPointer>
#include <QCoroDBusPendingCall>
#include <QCoroTimer>

#include "platform/sysext/linux/service_handshake.h"
#include "tavi_build_config.h"

namespace tavi::sysext {
namespace {

const QString kSystemdService = QStringLiteral("org.freedesktop.systemd1");
const QString kSystemdPath = QStringLiteral("/org/freedesktop/systemd1");
const QString kSystemdManager = QStringLiteral("org.freedesktop.systemd1.Manager");
const QString kInteractiveAuthorizationRequired =
    QStringLiteral("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired");

// A polkit prompt waits for a person.
constexpr int kInteractiveCallTimeoutMs = 5 * 60 * 1000;
constexpr int kCallTimeoutMs = 30 * 1000;

// The D-Bus error name becomes the domain and Qt's numeric error type the code.
Error dbusError(const QDBusMessage& reply) {
    return Error{reply.errorName().toStdString(), static_cast<int>(QDBusError(reply).type()),
                 reply.errorMessage().toStdString()};
}

// A delegate that is already gone makes the result vanish silently; the same holds for fail().
void finish(const std::weak_ptr<RequestDelegate>& delegate, RequestResult result) {
    if (auto d = delegate.lock()) d->requestDidFinish(result);
}

void fail(const std::weak_ptr<RequestDelegate>& delegate, const Error& error) {
    if (auto d = delegate.lock()) d->requestDidFail(error);
}

}  // namespace

SystemdExtensionManager::SystemdExtensionManager(QDBusConnection bus, Settings settings, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), settings_(std::move(settings)) {
    // Filled in once here, so run() can compare versions without handling the empty default.
    if (settings_.buildVersion.empty()) settings_.buildVersion = kBuildVersion;
}

SystemdExtensionManager::SystemdExtensionManager(QObject* parent)
    : SystemdExtensionManager(QDBusConnection::systemBus(), Settings{}, parent) {}

// The manager is the context object of the queued call, so Qt drops the call if the manager is
// destroyed first. The task that run() returns is discarded, and the coroutine carries on by
// itself.
void SystemdExtensionManager::submitActivationRequest(const std::string& identifier,
                                                      std::weak_ptr<RequestDelegate> delegate) {
    // The delegate hears back on a later turn of the event loop, never from
    // inside this call.
    QMetaObject::invokeMethod(
        this, [this, identifier, delegate = std::move(delegate)] { run(identifier, delegate); },
        Qt::QueuedConnection);
}

QCoro::Task<> SystemdExtensionManager::run(std::string identifier, std::weak_ptr<RequestDelegate> delegate) {
    QPointer<SystemdExtensionManager> self(this);
    const Settings settings = settings_;

    // Polls the socket until the service answers or the attempts run out.
    auto waitForService = [settings]() -> QCoro::Task<std::expected<ServiceHello, HandshakeFailure>> {
        // This lambda is a coroutine that reads settings through its closure, so the closure has
        // to stay alive in run()'s frame until the task ends.
        std::expected<ServiceHello, HandshakeFailure> hello =
            co_await helloTunnelService(settings.socketPath, settings.handshakeTimeout);
        // The greeting above counts as the first attempt. With the defaults that makes at most 50
        // greetings and 49 pauses of 200 ms, 9.8 s of pauses in all. A failure other than
        // unreachable ends the loop early, since something does listen.
        for (int attempt = 1; attempt < settings.pollAttempts && !hello && hello.error().unreachable; ++attempt) {
            co_await QCoro::sleepFor(settings.pollInterval);
            hello = co_await helloTunnelService(settings.socketPath, settings.handshakeTimeout);
        }
        co_return hello;
    };

    auto hello = co_await helloTunnelService(settings.socketPath, settings.handshakeTimeout);
    // Starting the unit helps only when nothing listens; other handshake failures drop through to
    // the report below.
    if (!hello && hello.error().unreachable) {
        if (!self) co_return;
        const Result<void> started = co_await callUnit(QStringLiteral("StartUnit"), delegate);
        if (!started) {
            fail(delegate, started.error());
            co_return;
        }
        hello = co_await waitForService();
    }
    if (!hello) {
        fail(delegate, hello.error().error);
        co_return;
    }
    // Checked before the version, so a foreign service on this socket is reported and not
    // restarted.
    if (hello->identifier != identifier) {
        fail(delegate, extensionError(4, "На сокете туннеля отвечает служба «" + hello->identifier +
                                             "», а не «" + identifier + "»"));
        co_return;
    }
    if (hello->version == settings.buildVersion) {
        finish(delegate, RequestResult::completed);
        co_return;
    }

    // Another version runs: ask whether to replace it.
    {
        // The strong reference ends with this block, so the restart below does not keep the
        // delegate alive. With no delegate left to decide, nothing is replaced.
        auto d = delegate.lock();
        if (!d) co_return;
        if (d->actionForReplacingExtension(hello->version, settings.buildVersion) != ReplacementAction::replace) {
            d->requestDidFail(extensionError(11, "Запрос на активацию отменён"));
            co_return;
        }
    }
    // A restart would cut the running tunnel: the new version takes over when
    // the service next starts.
    if (hello->tunnelActive) {
        finish(delegate, RequestResult::willCompleteAfterReboot);
        co_return;
    }
    // The waits and the delegate's callback may have destroyed the manager, and callUnit() needs
    // its members.
    if (!self) co_return;
    const Result<void> restarted = co_await callUnit(QStringLiteral("RestartUnit"), delegate);
    if (!restarted) {
        fail(delegate, restarted.error());
        co_return;
    }
    // systemd's reply says that the job was queued, not that the socket is ready, hence the
    // polling.
    hello = co_await waitForService();
    if (!hello) {
        fail(delegate, hello.error().error);
        co_return;
    }
    if (hello->version != settings.buildVersion) {
        fail(delegate, extensionError(9, "Перезапущенная служба туннеля сообщает версию " + hello->version +
                                             ", а версия приложения " + settings.buildVersion));
        co_return;
    }
    finish(delegate, RequestResult::completed);
}

// Members are read before the first wait; after it only locals and parameters are used, so the
// call survives the manager's destruction.
QCoro::Task<Result<void>> SystemdExtensionManager::callUnit(QString method, std::weak_ptr<RequestDelegate> delegate) {
    QDBusMessage call = QDBusMessage::createMethodCall(kSystemdService, kSystemdPath, kSystemdManager, method);
    call << settings_.unit << QStringLiteral("replace");
    QDBusConnection bus = bus_;

    // Sent without the interactive flag, so polkit answers with an error instead of prompting and
    // the delegate can be told first.
    QDBusPendingCall pending = bus.asyncCall(call, kCallTimeoutMs);
    QDBusMessage reply = co_await pending;
    if (reply.type() == QDBusMessage::ErrorMessage && reply.errorName() == kInteractiveAuthorizationRequired) {
        // polkit wants a person to agree: tell the user, then ask again and
        // let polkit show its prompt.
        if (auto d = delegate.lock()) d->requestNeedsUserApproval();
        call.setInteractiveAuthorizationAllowed(true);
        QDBusPendingCall interactive = bus.asyncCall(call, kInteractiveCallTimeoutMs);
        reply = co_await interactive;
    }
    if (reply.type() == QDBusMessage::ErrorMessage) co_return std::unexpected(dbusError(reply));
    co_return ok();
}

}  // namespace tavi::sysext
