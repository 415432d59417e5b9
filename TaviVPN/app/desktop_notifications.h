#pragma once
// Desktop notifications (org.freedesktop.Notifications on the session bus):
// how the application tells the user something while neither its window
// nor its panel may be open. A notification that cannot be shown is logged
// with the bus's own error.

#include <QDBusConnection>
#include <QLoggingCategory>
#include <QObject>
#include <QString>

namespace tavi {

Q_DECLARE_LOGGING_CATEGORY(notificationsLog)

class DesktopNotifications : public QObject {
    Q_OBJECT

public:
    explicit DesktopNotifications(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

    // Sends one notification from TaviVPN; does not wait for the server.
    void notify(const QString& summary, const QString& body);

private:
    QDBusConnection bus_;
};

}  // namespace tavi
