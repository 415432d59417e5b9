/*
 * Owns the tray item and its menu, and shows them through one of two tray mechanisms at a time.
 * Choosing a mechanism drops the other and redraws; changes of VPN status or colour scheme redraw
 * whichever exists. Clicks from either are turned into the same signals in Qt's coordinates, so
 * listeners need not know which tray is in use.
 */
#include "TaviVPN/screens/menu_bar_label.h"

#include <QCursor>
#include <QGuiApplication>
#include <QIcon>

#include "TaviVPN/screens/check_for_tavi_updates.h"
#include "TaviVPN/screens/panel_placement.h"
#include "TaviVPN/screens/tray/status_notifier_item.h"
#include "TaviVPN/screens/tray_glyph.h"
#include "TaviVPN/vpn/vpn_controller.h"

namespace tavi::screens {

namespace {
bool onX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }
}  // namespace

MenuBarLabel::MenuBarLabel(VPNController& vpn, QObject* parent)
    : QObject(parent), vpn_(&vpn), menu_(std::make_unique<QMenu>()) {
    checkForUpdates_ = menu_->addAction(CheckForTaviUpdates::title());
    // Stays disabled until an updater is bound, since triggering it before then would do nothing.
    checkForUpdates_->setEnabled(false);
    menu_->addSeparator();
    QAction* quit = menu_->addAction(QStringLiteral("Выйти из TaviVPN"));
    connect(quit, &QAction::triggered, this, &MenuBarLabel::quitRequested);

    for (auto signal : {&VPNController::statusChanged, &VPNController::busyChanged,
                        &VPNController::statusTextChanged}) {
        connect(&vpn, signal, this, &MenuBarLabel::redraw);
    }
    connect(&scheme_, &ColorSchemeMonitor::schemeChanged, this, &MenuBarLabel::redraw);
    // No tray object exists yet, so this only sets the dot; icon and texts are applied by the
    // redraw at the end of show().
    redraw();
}

// Defined here, where the types that the header only forward-declares are complete, as unique_ptr
// needs for deletion. Members go in reverse order of declaration, so both tray objects and the
// update command are destroyed before the menu they use.
MenuBarLabel::~MenuBarLabel() = default;

void MenuBarLabel::show(bool statusNotifierHost) {
    if (statusNotifierHost) {
        showStatusNotifierItem();
    } else {
        showSystemTrayIcon();
    }
    // A tray object just created has no current icon or texts until this call.
    redraw();
}

void MenuBarLabel::showStatusNotifierItem() {
    // Asking again for the mechanism already in use keeps the existing object, so the item does
    // not vanish and reappear in the tray.
    if (sni_) return;
    xembed_.reset();
    sni_ = std::make_unique<StatusNotifierItem>(QStringLiteral("tavivpn"), *menu_);
    // The host reports device pixels. On a screen at the origin with scale 2, a click at (1000,
    // 20) is passed on as (500, 10).
    connect(sni_.get(), &StatusNotifierItem::activated, this,
            [this](QPoint position) { Q_EMIT clicked(fromDevicePixels(position)); });
    connect(sni_.get(), &StatusNotifierItem::secondaryActivated, this, &MenuBarLabel::secondaryClicked);
    // Hosts show the exported menu themselves; one that asks us to instead
    // gets it where it says (only X11 lets a client place a menu).
    connect(sni_.get(), &StatusNotifierItem::contextMenuRequested, this, [this](QPoint position) {
        if (onX11()) menu_->popup(fromDevicePixels(position));
    });
}

void MenuBarLabel::showSystemTrayIcon() {
    if (xembed_) return;
    sni_.reset();
    xembed_ = std::make_unique<QSystemTrayIcon>();
    xembed_->setContextMenu(menu_.get());
    connect(xembed_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // An XEmbed tray passes the click on as an activation and says
        // nothing of where: the pointer is there.
        if (reason == QSystemTrayIcon::Trigger) Q_EMIT clicked(QCursor::pos());
        // Other reasons, such as a double click or a context request, emit nothing; the context
        // menu was handed to the icon above.
        if (reason == QSystemTrayIcon::MiddleClick) Q_EMIT secondaryClicked();
    });
    xembed_->show();
}

void MenuBarLabel::bindUpdater(DesktopUpdater& updater) {
    // Binding again replaces the earlier command, whose connections end with it. The new one sets
    // the action's enabled state at once.
    checkCommand_ = std::make_unique<CheckForTaviUpdates>(*checkForUpdates_, updater);
}

QString MenuBarLabel::toolTipText(const QString& statusText) { return QStringLiteral("TaviVPN · ") + statusText; }

QString MenuBarLabel::accessibleName(const QString& statusText) { return QStringLiteral("TaviVPN: ") + statusText; }

void MenuBarLabel::redraw() {
    // The controller is held weakly; once it is gone the last picture and texts stay.
    if (!vpn_) return;
    dot_ = statusDot(vpn_->status());
    const QIcon icon = trayGlyphIcon(dot_, scheme_.scheme());
    const QString status = vpn_->statusText();
    // At most one of the two tray objects exists, because creating either resets the other.
    if (sni_) {
        sni_->setTitle(accessibleName(status));
        sni_->setIcon(icon);
        sni_->setToolTip(toolTipText(status));
    }
    if (xembed_) {
        xembed_->setIcon(icon);
        xembed_->setToolTip(toolTipText(status));
    }
}

}  // namespace tavi::screens
