#include "TaviVPN/screens/tray_host_monitor.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QSystemTrayIcon>

namespace tavi::screens {

namespace {
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

// The watcher's property IsStatusNotifierHostRegistered.
QDBusMessage hostQuery() {
    QDBusMessage get = QDBusMessage::createMethodCall(TrayHostMonitor::kWatcherService, kWatcherPath,
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << QString::fromLatin1(kWatcherInterface) << QStringLiteral("IsStatusNotifierHostRegistered");
    return get;
}
}  // namespace

TrayHostMonitor::TrayHostMonitor(QDBusConnection bus, bool xembedFallback, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
    if (bus_.isConnected()) {
        watcher_.setConnection(bus_);
        watcher_.setWatchMode(QDBusServiceWatcher::WatchForOwnerChange);
        watcher_.addWatchedService(kWatcherService);
        connect(&watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString&, const QString&, const QString& owner) {
                    if (owner.isEmpty()) {
                        setSniHost(false);
                    } else {
                        readHost();
                    }
                });
        bus_.connect(kWatcherService, kWatcherPath, kWatcherInterface, "StatusNotifierHostRegistered", this,
                     SLOT(hostRegistered()));
        bus_.connect(kWatcherService, kWatcherPath, kWatcherInterface, "StatusNotifierHostUnregistered", this,
                     SLOT(hostUnregistered()));

        // The first answer decides how the application starts: wait for it.
        const QDBusMessage answer = bus_.call(hostQuery(), QDBus::Block, 3000);
        sniHost_ = answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty() &&
                   answer.arguments().constFirst().value<QDBusVariant>().variant().toBool();
    }
    // Asking Qt about trays fixes its choice of D-Bus for the process:
    // only when there is no watcher to use anyway.
    xembed_ = xembedFallback && !sniHost_ && QSystemTrayIcon::isSystemTrayAvailable();
    available_ = sniHost_ || xembed_;
}

void TrayHostMonitor::hostRegistered() { setSniHost(true); }

// A host leaving does not mean none is left: ask the watcher again.
void TrayHostMonitor::hostUnregistered() { readHost(); }

void TrayHostMonitor::readHost() {
    auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(hostQuery()), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        const QDBusPendingReply<QDBusVariant> reply = *finished;
        // A watcher that does not answer shows no items.
        setSniHost(!reply.isError() && reply.value().variant().toBool());
        finished->deleteLater();
    });
}

void TrayHostMonitor::setSniHost(bool host) {
    // Both states are settled before either signal goes out, so that a
    // receiver of one reads the other as it now is.
    const bool hostChanged = host != sniHost_;
    sniHost_ = host;
    const bool available = sniHost_ || xembed_;
    const bool availabilityChanged = available != available_;
    available_ = available;
    if (hostChanged) Q_EMIT statusNotifierHostChanged(sniHost_);
    if (availabilityChanged) Q_EMIT availableChanged(available_);
}

}  // namespace tavi::screens
