#pragma once
// Opens and closes the tray panel: a click on the tray item opens it next to
// the pointer, a second click closes it, and it closes when it loses focus.

#include <QElapsedTimer>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QWindow>

namespace tavi::screens {

class PanelPresenter : public QObject {
    Q_OBJECT

public:
    explicit PanelPresenter(QWindow& panel, QObject* parent = nullptr);

    // A click on the tray item at `pointer`.
    void toggle(QPoint pointer);
    void close();
    bool isOpen() const;

private:
    void onActiveChanged();

    QPointer<QWindow> panel_;
    // When focus loss closed the panel: the click on the tray item that took
    // the focus must not open it again at once.
    QElapsedTimer closedByFocusLoss_;
};

}  // namespace tavi::screens
