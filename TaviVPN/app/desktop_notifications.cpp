/*
 * Sends Notify calls over D-Bus without waiting, and logs a failure whether the bus is down at
 * once or an error reply arrives later.
 */
#include "TaviVPN/app/desktop_notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace tavi {

Q_LOGGING_CATEGORY(notificationsLog, "ru.tavivpn.notifications")

namespace {
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
}  // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {}

void DesktopNotifications::notify(const QString& summary, const QString& body) {
    if (!bus_.isConnected()) {
        qCWarning(notificationsLog, "Notification not shown: %s", qPrintable(bus_.lastError().message()));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    // The desktop entry lets the notification server show our name and icon
    // and group our notifications.
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("tavivpn")},
                            {QStringLiteral("urgency"), QVariant::fromValue<uchar>(1)}};
    // The arguments are positional and typed: 0u replaces no earlier notification, the empty list
    // offers no actions, and -1 leaves the display time to the server. A plain 0 would go out as a
    // signed integer and not match the method's signature.
    call << QStringLiteral("TaviVPN") << 0u << QStringLiteral("tavivpn") << summary << body << QStringList()
         << hints << -1;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher* finished) {
        const QDBusPendingReply<uint> reply = *finished;
        if (reply.isError())
            qCWarning(notificationsLog, "Notification not shown: %s", qPrintable(reply.error().message()));
        // Deferred because the watcher is still emitting this signal. If this object goes first,
        // it deletes the watcher as its child.
        finished->deleteLater();
    });
}

}  // namespace tavi
