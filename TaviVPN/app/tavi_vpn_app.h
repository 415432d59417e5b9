#pragma once
// The application's scenes: the main window "main" and the tray item with
// its panel, all showing the one set of application objects.
//
// Where the desktop shows no tray items (no StatusNotifierItem host, no
// XEmbed tray) the application is a window application: closing the window
// quits, the window carries the update command and quit, and the user is
// told once why there is no tray item. When a host appears later the tray
// item is added; when it goes away the window is shown again, so the
// application never runs on unseen.

#include <QObject>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSettings>

#include <memory>

#include "TaviVPN/app/application_objects.h"
#include "TaviVPN/app/desktop_notifications.h"
#include "TaviVPN/app/frame_log.h"
#include "TaviVPN/app/on_demand_window.h"
#include "TaviVPN/screens/menu_bar_label.h"
#include "TaviVPN/screens/panel_presenter.h"
#include "TaviVPN/screens/shell_actions.h"
#include "TaviVPN/screens/tray_host_monitor.h"
#include "TaviVPN/vpn/session_end_reporter.h"

namespace tavi {

class TaviVPNApp : public QObject {
    Q_OBJECT

public:
    // The user-defaults key that records that the missing tray was explained.
    static constexpr const char* kTrayNoticeKey = "trayNoticeShown";

    enum class Start {
        running,    // the application runs
        failed,     // the screens did not load (the engine's warnings are printed)
        nothingToShow,  // tray only was asked for and there is no tray
    };

    TaviVPNApp(ApplicationObjects& objects, QSettings& defaults, QObject* parent = nullptr);
    ~TaviVPNApp() override;

    // Shows the tray item (when the desktop has a tray) and, unless
    // `trayOnly`, the window. Each window exists only while it is shown; the
    // QML engine and the compiled windows are made with the first window
    // (at once unless `trayOnly`) and kept.
    Start start(bool trayOnly = false);

    // Shows the main window and brings the application to the front.
    void openMainWindow();

private:
    // The engine and both windows' compiled QML, made on the first call;
    // false when the QML does not compile (the errors are printed).
    bool loadScreens();
    void showTrayItem();
    void trayAvailabilityChanged(bool available);
    void explainMissingTray();
    void mainWindowClosed();

    ApplicationObjects& objects_;
    QSettings& defaults_;
    screens::ShellActions shell_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    std::unique_ptr<OnDemandWindow> mainWindow_;
    std::unique_ptr<OnDemandWindow> panelWindow_;
    std::unique_ptr<screens::TrayHostMonitor> trayHost_;
    std::unique_ptr<screens::MenuBarLabel> label_;
    std::unique_ptr<screens::PanelPresenter> panel_;
    DesktopNotifications notifications_;
    FrameLog mainFrames_{QStringLiteral("main window")};
    FrameLog panelFrames_{QStringLiteral("panel")};
    std::unique_ptr<SessionEndReporter> sessionEnds_;
};

}  // namespace tavi
