#pragma once
// What the screens ask of the application shell, and what they need to know
// about it: to open the main window; whether the desktop shows the tray item
// (without one the window carries the commands the tray menu has: checking
// for updates and quitting); the one-time notice that explains a missing
// tray. The application connects the signals and sets the state; the screens
// only read it and call the slots.

#include <QObject>

namespace tavi::screens {

class ShellActions : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool trayAvailable READ trayAvailable NOTIFY trayAvailableChanged)
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
    Q_PROPERTY(bool trayNoticeShown READ trayNoticeShown NOTIFY trayNoticeShownChanged)

public:
    using QObject::QObject;

    bool trayAvailable() const { return trayAvailable_; }
    void setTrayAvailable(bool available) { set(trayAvailable_, available, &ShellActions::trayAvailableChanged); }
    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    void setCanCheckForUpdates(bool can) { set(canCheckForUpdates_, can, &ShellActions::canCheckForUpdatesChanged); }
    bool trayNoticeShown() const { return trayNoticeShown_; }
    void setTrayNoticeShown(bool shown) { set(trayNoticeShown_, shown, &ShellActions::trayNoticeShownChanged); }

    // "Открыть TaviVPN": show the main window and bring the application to
    // the front.
    Q_INVOKABLE void openMainWindow() { Q_EMIT openMainWindowRequested(); }
    // "Проверить обновления…", ignored while no check may start.
    Q_INVOKABLE void checkForUpdates() {
        if (canCheckForUpdates_) Q_EMIT checkForUpdatesRequested();
    }
    // "Выйти из TaviVPN".
    Q_INVOKABLE void quit() { Q_EMIT quitRequested(); }
    // The notice about the missing tray was read.
    Q_INVOKABLE void dismissTrayNotice() {
        if (!trayNoticeShown_) return;
        setTrayNoticeShown(false);
        Q_EMIT trayNoticeDismissed();
    }

Q_SIGNALS:
    void openMainWindowRequested();
    void checkForUpdatesRequested();
    void quitRequested();
    void trayNoticeDismissed();
    void trayAvailableChanged();
    void canCheckForUpdatesChanged();
    void trayNoticeShownChanged();

private:
    void set(bool& field, bool value, void (ShellActions::*changed)()) {
        if (field == value) return;
        field = value;
        Q_EMIT(this->*changed)();
    }

    bool trayAvailable_ = false;
    bool canCheckForUpdates_ = false;
    bool trayNoticeShown_ = false;
};

}  // namespace tavi::screens
