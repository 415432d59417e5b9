/*
 * Switches the tray panel between hidden and shown. A timer started when focus loss hides the
 * panel tells the next toggle whether to open it or swallow the click.
 */
#include "TaviVPN/screens/panel_presenter.h"

#include <QGuiApplication>
#include <QScreen>

#include "TaviVPN/screens/panel_placement.h"
#include "TaviVPN/screens/task_switcher.h"

namespace tavi::screens {

namespace {
// A click that arrives this soon after focus loss closed the panel is the
// click that took the focus away.
constexpr qint64 kSameClickMs = 300;
}  // namespace

PanelPresenter::PanelPresenter(std::function<QWindow*()> window, QObject* parent)
    : QObject(parent), window_(std::move(window)) {}

bool PanelPresenter::isOpen() const { return panel_ && panel_->isVisible(); }

void PanelPresenter::close() {
    if (panel_) panel_->hide();
}

void PanelPresenter::toggle(QPoint pointer) {
    if (panel_ && panel_->isVisible()) {
        panel_->hide();
        return;
    }
    // At 120 ms the click is swallowed and the timer cleared, so another click opens the panel;
    // from 300 ms on, the first click opens it.
    if (closedByFocusLoss_.isValid() && closedByFocusLoss_.elapsed() < kSameClickMs) {
        closedByFocusLoss_.invalidate();
        return;
    }
    QWindow* window = window_();
    if (!window) return;
    // Connecting a reused window again would run the handler twice per change. A destroyed window
    // leaves panel_ null, so its replacement gets connected.
    if (window != panel_) {
        panel_ = window;
        connect(window, &QWindow::activeChanged, this, &PanelPresenter::onActiveChanged);
    }
    QScreen* screen = QGuiApplication::screenAt(pointer);
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) {
        panel_->setScreen(screen);
        panel_->setPosition(panelPosition(pointer, panel_->size(), screen->availableGeometry()));
    }
    keepOutOfTaskSwitcher(*panel_);
    panel_->show();
    panel_->raise();
    panel_->requestActivate();
}

void PanelPresenter::onActiveChanged() {
    // Losing focus when already hidden must not start the timer, or the next click would be
    // swallowed.
    if (!panel_ || panel_->isActive() || !panel_->isVisible()) return;
    panel_->hide();
    closedByFocusLoss_.start();
}

}  // namespace tavi::screens
