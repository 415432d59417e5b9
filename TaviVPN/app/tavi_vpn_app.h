#pragma once
// The application's scenes: the main window "main" and the tray item with
// its panel, all showing the one set of application objects.

#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <memory>

#include "TaviVPN/app/application_objects.h"
#include "TaviVPN/screens/menu_bar_label.h"
#include "TaviVPN/screens/panel_presenter.h"
#include "TaviVPN/screens/shell_actions.h"

namespace tavi {

class TaviVPNApp : public QObject {
    Q_OBJECT

public:
    explicit TaviVPNApp(ApplicationObjects& objects, QObject* parent = nullptr);
    ~TaviVPNApp() override;

    // Loads the window and the panel and shows the tray item and the window.
    // False (with the engine's warnings printed) when the screens fail to load.
    bool start();

    // Shows the main window and brings the application to the front.
    void openMainWindow();

private:
    QQuickWindow* loadWindow(const char* file);

    ApplicationObjects& objects_;
    screens::ShellActions shell_;
    QQmlApplicationEngine engine_;
    QPointer<QQuickWindow> mainWindow_;
    QPointer<QQuickWindow> panelWindow_;
    std::unique_ptr<screens::MenuBarLabel> label_;
    std::unique_ptr<screens::PanelPresenter> panel_;
};

}  // namespace tavi
