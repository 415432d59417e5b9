#pragma once
// Opens and closes the tray panel: a click on the tray item opens it next to
// the pointer, a second click closes it, and it closes when it loses focus.
// The panel's window is asked for at each opening (the application makes it
// then and destroys it once hidden).

#include <QElapsedTimer>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QWindow>

#include <functional>

namespace tavi::screens {

class PanelPresenter : public QObject {
    Q_OBJECT

public:
    // `window` gives the panel's window, made if there is none (nullptr
    // when it cannot be made).
    explicit PanelPresenter(std::function<QWindow*()> window, QObject* parent = nullptr);

    // A click on the tray item at `pointer`.
    void toggle(QPoint pointer);
    void close();
    bool isOpen() const;

private:
    void onActiveChanged();

    std::function<QWindow*()> window_;
    QPointer<QWindow> panel_;  // the window last opened
    // When focus loss closed the panel: the click on the tray item that took
    // the focus must not open it again at once.
    QElapsedTimer closedByFocusLoss_;
};

}  // namespace tavi::screens
