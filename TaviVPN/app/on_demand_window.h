#pragma once
// A window that exists only while it is shown. Its QML is compiled once,
// when this object is made, and kept with the engine; the window (its
// items, its scene graph, its textures and graphics context) is made when
// it is asked for and destroyed when it is hidden, and the heap it freed
// goes back to the system. A tray application spends most of its life
// with no window shown: then nothing of them is held, and nothing of them
// wakes.

#include <QObject>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QRect>
#include <QString>

#include <memory>

namespace tavi {

class OnDemandWindow : public QObject {
    Q_OBJECT

public:
    // Compiles `url` in `engine`; the window is made on the first window().
    OnDemandWindow(QQmlEngine& engine, const QUrl& url, QObject* parent = nullptr);
    // The window goes too (before the engine it was made in).
    ~OnDemandWindow() override;

    // Whether the QML compiled (its errors were printed otherwise).
    bool isReady() const;
    // The window, made now if there is none; nullptr when it cannot be made
    // (the errors are printed).
    QQuickWindow* window();
    // The window if it exists.
    QQuickWindow* existing() const { return window_; }
    bool isShown() const { return window_ && window_->isVisible(); }
    // Whether a new window takes the place and size the last one had when
    // it was hidden (as a window hidden and shown again would): for the
    // main window, which the user may have moved or resized. Not for the
    // panel, which is placed at each opening and sized by its content.
    void setKeepsGeometry(bool keeps) { keepsGeometry_ = keeps; }

Q_SIGNALS:
    // A new window was made (connect to it here).
    void created(QQuickWindow* window);
    // The window was hidden (closed by the user or hidden by the
    // application); it is destroyed right after.
    void hidden();

private:
    void release();

    QQmlEngine& engine_;
    std::unique_ptr<QQmlComponent> component_;
    QPointer<QQuickWindow> window_;
    bool keepsGeometry_ = false;
    QRect lastGeometry_;
};

}  // namespace tavi
