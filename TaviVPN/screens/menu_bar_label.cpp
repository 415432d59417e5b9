#include "TaviVPN/screens/menu_bar_label.h"

#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QPalette>
#include <QPixmap>

#include "TaviVPN/screens/check_for_tavi_updates.h"
#include "TaviVPN/screens/tray_glyph.h"
#include "TaviVPN/vpn/vpn_controller.h"

namespace tavi::screens {

MenuBarLabel::MenuBarLabel(VPNController& vpn, QObject* parent)
    : QObject(parent), vpn_(&vpn), menu_(std::make_unique<QMenu>()), tray_(std::make_unique<QSystemTrayIcon>()) {
    checkForUpdates_ = menu_->addAction(CheckForTaviUpdates::title());
    checkForUpdates_->setEnabled(false);
    menu_->addSeparator();
    QAction* quit = menu_->addAction(QStringLiteral("Выйти из TaviVPN"));
    connect(quit, &QAction::triggered, this, &MenuBarLabel::quitRequested);
    tray_->setContextMenu(menu_.get());

    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // The tray host moves the pointer's click to us as an activation at
        // the pointer; the item itself has no reliable geometry on Linux.
        if (reason == QSystemTrayIcon::Trigger) Q_EMIT clicked(QCursor::pos());
    });
    for (auto signal : {&VPNController::statusChanged, &VPNController::busyChanged,
                        &VPNController::statusTextChanged}) {
        connect(&vpn, signal, this, &MenuBarLabel::redraw);
    }
    connect(&scheme_, &ColorSchemeMonitor::schemeChanged, this, &MenuBarLabel::redraw);
    redraw();
}

MenuBarLabel::~MenuBarLabel() = default;

void MenuBarLabel::show() { tray_->show(); }

void MenuBarLabel::bindUpdater(DesktopUpdater& updater) {
    checkCommand_ = std::make_unique<CheckForTaviUpdates>(*checkForUpdates_, updater);
}

QString MenuBarLabel::toolTipText(const QString& statusText) {
    return QStringLiteral("TaviVPN · ") + statusText;
}

void MenuBarLabel::redraw() {
    if (!vpn_) return;
    dot_ = statusDot(vpn_->status());
    tray_->setIcon(trayGlyphIcon(dot_, scheme_.scheme()));
    tray_->setToolTip(toolTipText(vpn_->statusText()));
}

}  // namespace tavi::screens
