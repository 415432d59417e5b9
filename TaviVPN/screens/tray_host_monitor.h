#pragma once
// Whether the desktop shows tray items: a StatusNotifierWatcher on the
// session bus that says a host is registered (a panel that draws items), or,
// on X11 without one, an XEmbed system tray. Follows the watcher appearing,
// going away and hosts registering later, so the application can switch
// between living in the tray and being a plain window application.
//
// The bus is asked here, not Qt: the application shows its own
// StatusNotifierItem to such a host, and QSystemTrayIcon (asked only when no
// watcher has a host) stands for an XEmbed tray alone.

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
    // A StatusNotifierItem host came or went (also while an XEmbed tray
    // keeps `available` true).
    void statusNotifierHostChanged(bool host);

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
