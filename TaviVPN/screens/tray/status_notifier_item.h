#pragma once
// The tray item as a StatusNotifierItem of its own (org.kde.StatusNotifierItem
// at /StatusNotifierItem, its menu as com.canonical.dbusmenu at /MenuBar),
// registered with the StatusNotifierWatcher under our own bus name, and
// registered again whenever a watcher (re)appears on the bus.
//
// Unlike QSystemTrayIcon it sets the item's Title (the name a host and
// screen readers show for it) and passes on where the host says the user
// clicked (Activate's x, y, in the screen's device pixels).

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPoint>
#include <QString>

#include <memory>

#include "TaviVPN/screens/tray/sni_types.h"

namespace tavi::screens {

class DBusMenuExporter;

class StatusNotifierItem : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kItemPath = "/StatusNotifierItem";
    static constexpr const char* kMenuPath = "/MenuBar";

    // Exports the item and `menu` on `bus` and registers with the watcher
    // (when there is one; otherwise once one appears).
    StatusNotifierItem(const QString& id, QMenu& menu, QDBusConnection bus = QDBusConnection::sessionBus(),
                       QObject* parent = nullptr);
    ~StatusNotifierItem() override;

    QString id() const { return id_; }
    QString serviceName() const { return serviceName_; }

    QString title() const { return title_; }
    void setTitle(const QString& title);
    // IconName is the icon's themed name, IconPixmap every size it offers.
    QString iconName() const { return iconName_; }
    SniIconPixmapList iconPixmaps() const { return pixmaps_; }
    void setIcon(const QIcon& icon);
    SniToolTip toolTip() const { return toolTip_; }
    void setToolTip(const QString& text);
    // "Active" (shown), "Passive" (a host may hide it), "NeedsAttention".
    QString status() const { return status_; }
    void setStatus(const QString& status);

Q_SIGNALS:
    // What the host asked (positions in device pixels of the screen).
    void activated(QPoint position);
    void secondaryActivated(QPoint position);
    void contextMenuRequested(QPoint position);

    // For the adaptor: the protocol's New* signals.
    void titleChanged();
    void iconChanged();
    void toolTipChanged();
    void statusChanged(const QString& status);

private:
    void registerWithWatcher();

    QDBusConnection bus_;
    QString id_;
    QString serviceName_;
    QString registeredAs_;  // what RegisterStatusNotifierItem is given
    std::unique_ptr<DBusMenuExporter> menu_;
    QDBusServiceWatcher watcher_;
    QString title_;
    QString iconName_;
    SniIconPixmapList pixmaps_;
    SniToolTip toolTip_;
    QString status_ = QStringLiteral("Active");
};

}  // namespace tavi::screens
