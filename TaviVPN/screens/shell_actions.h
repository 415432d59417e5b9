#pragma once
// What the screens ask of the application shell: to open the main window.
// The application connects the signal; the screens only call the slot.

#include <QObject>

namespace tavi::screens {

class ShellActions : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // "Открыть TaviVPN": show the main window and bring the application to
    // the front.
    Q_INVOKABLE void openMainWindow() { Q_EMIT openMainWindowRequested(); }

Q_SIGNALS:
    void openMainWindowRequested();
};

}  // namespace tavi::screens
