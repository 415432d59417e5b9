#pragma once
// The tray item: the brand glyph with the status dot (a symbolic themed
// name, and pixmaps in a colour that suits the desktop's scheme), the name
// "TaviVPN: " + status for hosts and screen readers, a tool tip with the
// status, and a context menu standing in for the application menu. Redrawn
// on every change of the VPN controller and of the colour scheme.
//
// Where the desktop's tray talks StatusNotifierItem the item is our own
// (StatusNotifierItem), which carries the name and hands on where the user
// clicked; only an XEmbed tray (X11 without a watcher) gets a
// QSystemTrayIcon. The one QMenu below is the menu of either.

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSystemTrayIcon>

#include <memory>

#include "TaviVPN/screens/color_scheme_monitor.h"
#include "TaviVPN/screens/status_dot.h"

namespace tavi {
class CheckForTaviUpdates;
class DesktopUpdater;
class VPNController;
}  // namespace tavi

namespace tavi::screens {

class StatusNotifierItem;

class MenuBarLabel : public QObject {
    Q_OBJECT

public:
    explicit MenuBarLabel(VPNController& vpn, QObject* parent = nullptr);
    ~MenuBarLabel() override;

    // Shows the item as a StatusNotifierItem (for a host that talks that
    // protocol) or through QSystemTrayIcon (for an XEmbed tray), replacing
    // the other. A StatusNotifierItem left without a host stays on the bus
    // and registers again when a watcher comes back.
    void show(bool statusNotifierHost);
    StatusNotifierItem* statusNotifierItem() const { return sni_.get(); }

    QMenu& menu() { return *menu_; }
    // "Проверить обновления…": disabled until an updater is bound, then
    // enabled exactly while the updater can check.
    QAction& checkForUpdatesAction() { return *checkForUpdates_; }
    void bindUpdater(DesktopUpdater& updater);
    StatusDot dot() const { return dot_; }

    static QString toolTipText(const QString& statusText);
    // The item's name (the protocol's Title): what a screen reader reads.
    static QString accessibleName(const QString& statusText);

Q_SIGNALS:
    // A click on the item; `pointer` is where the user clicked, in Qt's
    // screen coordinates.
    void clicked(QPoint pointer);
    // A middle click.
    void secondaryClicked();
    void quitRequested();

private:
    void showStatusNotifierItem();
    void showSystemTrayIcon();
    void redraw();

    QPointer<VPNController> vpn_;
    ColorSchemeMonitor scheme_;
    std::unique_ptr<QMenu> menu_;
    QAction* checkForUpdates_ = nullptr;
    std::unique_ptr<CheckForTaviUpdates> checkCommand_;
    std::unique_ptr<StatusNotifierItem> sni_;
    std::unique_ptr<QSystemTrayIcon> xembed_;
    StatusDot dot_ = StatusDot::none;
};

}  // namespace tavi::screens
