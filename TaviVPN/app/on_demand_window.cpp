#include "TaviVPN/app/on_demand_window.h"

#include <QDebug>
#include <QTimer>

#include <malloc.h>

namespace tavi {

namespace {

void printErrors(const QQmlComponent& component) {
    for (const QQmlError& error : component.errors()) qWarning().noquote() << error.toString();
}

}  // namespace

OnDemandWindow::OnDemandWindow(QQmlEngine& engine, const QUrl& url, QObject* parent)
    : QObject(parent), engine_(engine), component_(std::make_unique<QQmlComponent>(&engine, url)) {
    if (component_->isError()) printErrors(*component_);
}

OnDemandWindow::~OnDemandWindow() { delete window_.data(); }

bool OnDemandWindow::isReady() const { return component_->isReady(); }

QQuickWindow* OnDemandWindow::window() {
    if (window_) return window_;
    if (!component_->isReady()) return nullptr;
    QObject* object = component_->create();
    auto* made = qobject_cast<QQuickWindow*>(object);
    if (!made) {
        printErrors(*component_);
        delete object;
        return nullptr;
    }
    window_ = made;
    if (keepsGeometry_ && lastGeometry_.isValid()) made->setGeometry(lastGeometry_);
    connect(made, &QWindow::visibleChanged, this, [this, made](bool visible) {
        if (visible || made != window_) return;
        Q_EMIT hidden();
        release();
    });
    Q_EMIT created(made);
    return made;
}

void OnDemandWindow::release() {
    QQuickWindow* gone = window_;
    window_ = nullptr;
    if (!gone) return;
    if (keepsGeometry_) lastGeometry_ = gone->geometry();
    // Deleted from the event loop: the window may be in the middle of
    // handling the close that hid it.
    connect(gone, &QObject::destroyed, this, [this] {
        // Once the deletion has finished (children and the scene graph go
        // after destroyed()): the JavaScript heap of its bindings, then
        // what the C++ heap freed.
        QTimer::singleShot(0, this, [this] {
            engine_.collectGarbage();
            ::malloc_trim(0);
        });
    });
    gone->deleteLater();
}

}  // namespace tavi
