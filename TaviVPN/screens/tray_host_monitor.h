#pragma once
// Whether the desktop shows tray items: a StatusNotifierWatcher on the
// session bus that says a host is registered (a panel that draws items), or,
// on X11 without one, an XEmbed system tray. Follows the watcher appearing,
// going away and hosts registering later, so the application can switch
// between living in the tray and being a plain window application.
//
// Qt decides once per process whether its tray icons talk D-Bus, at the
// first QSystemTrayIcon (or isSystemTrayAvailable) it sees; this monitor
// asks the bus itself, so that the application creates its tray icon only
// once a host is there and Qt's one decision is the right one.

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>

namespace tavi::screens {

class TrayHostMonitor : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";

    // `xembedFallback`: whether an XEmbed tray counts when no watcher is
    // there (the X11 platform only; asked once, here).
    explicit TrayHostMonitor(QDBusConnection bus = QDBusConnection::sessionBus(), bool xembedFallback = false,
                             QObject* parent = nullptr);

    bool available() const { return available_; }
    bool statusNotifierHost() const { return sniHost_; }

Q_SIGNALS:
    void availableChanged(bool available);

private Q_SLOTS:
    void hostRegistered();
    void hostUnregistered();

private:
    void readHost();
    void setSniHost(bool host);

    QDBusConnection bus_;
    QDBusServiceWatcher watcher_;
    bool xembed_ = false;
    bool sniHost_ = false;
    bool available_ = false;
};

}  // namespace tavi::screens
