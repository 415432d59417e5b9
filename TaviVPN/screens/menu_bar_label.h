#pragma once
// The tray item: the brand glyph with the status dot (a symbolic themed
// name, and pixmaps in a colour that suits the desktop's scheme), a tool tip
// with the status, and a context menu standing in for the application menu.
// Redrawn on every change of the VPN controller and of the colour scheme. A left click reports where the
// pointer is, so the panel can open there.

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <memory>

#include "TaviVPN/screens/color_scheme_monitor.h"
#include "TaviVPN/screens/status_dot.h"

namespace tavi {
class CheckForTaviUpdates;
class DesktopUpdater;
class VPNController;
}

namespace tavi::screens {

class MenuBarLabel : public QObject {
    Q_OBJECT

public:
    explicit MenuBarLabel(VPNController& vpn, QObject* parent = nullptr);
    ~MenuBarLabel() override;

    void show();
    QSystemTrayIcon& trayIcon() { return *tray_; }
    // "Проверить обновления…": disabled until an updater is bound, then
    // enabled exactly while the updater can check.
    QAction& checkForUpdatesAction() { return *checkForUpdates_; }
    void bindUpdater(DesktopUpdater& updater);
    StatusDot dot() const { return dot_; }

    static QString toolTipText(const QString& statusText);

Q_SIGNALS:
    // A left click on the item; `pointer` is where the user clicked.
    void clicked(QPoint pointer);
    void quitRequested();

private:
    void redraw();

    QPointer<VPNController> vpn_;
    ColorSchemeMonitor scheme_;
    std::unique_ptr<QMenu> menu_;
    QAction* checkForUpdates_ = nullptr;
    std::unique_ptr<CheckForTaviUpdates> checkCommand_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    StatusDot dot_ = StatusDot::none;
};

}  // namespace tavi::screens
