// tavivpn: the desktop application. A tray item with its panel and one main
// window, over the application objects shared with tavictl.
//
//   tavivpn          the window (and the tray item where the desktop has a tray)
//   tavivpn --tray   the tray item only, as started at login; where the
//                    desktop has no tray it ends at once, showing nothing

#include <QApplication>
#include <QtQml/QQmlExtensionPlugin>

#include <malloc.h>

#include <memory>

#include "TaviVPN/app/app_icon.h"
#include "TaviVPN/app/application_objects.h"
#include "TaviVPN/app/single_instance.h"
#include "TaviVPN/app/tavi_vpn_app.h"
#include "TaviVPN/screens/desktop_updater.h"
#include "TaviVPN/screens/accessible_quick_item.h"
#include "TaviVPN/vpn/message_box_alert_presenter.h"
#include "platform/foundation/user_defaults.h"
#include "platform/vpn/socket_client/socket_vpn_framework.h"

Q_IMPORT_QML_PLUGIN(TaviVPN_ScreensPlugin)

int main(int argc, char** argv) {
    // One heap for all threads: besides the main thread only the render
    // thread and the graphics driver's threads allocate, never much at
    // once, and each further arena would keep free memory of its own
    // (a few MB with a window open; bench/app measures it).
    ::mallopt(M_ARENA_MAX, 1);
    QApplication qapp(argc, argv);
    QCoreApplication::setOrganizationName("ru.tavivpn");
    QCoreApplication::setApplicationName("TaviVPN");
    QGuiApplication::setApplicationDisplayName("TaviVPN");
    QGuiApplication::setDesktopFileName("tavivpn");
    // Closing the window quits only where there is no tray: TaviVPNApp
    // decides, not the last window.
    QApplication::setQuitOnLastWindowClosed(false);
    const bool trayOnly = QCoreApplication::arguments().contains(QStringLiteral("--tray"));

    // A start at login leaves a running instance as it is.
    tavi::SingleInstance instance;
    if (instance.claim(!trayOnly) == tavi::SingleInstance::Role::secondary) return 0;

    tavi::screens::installAccessibleQuickItemFactory();
    tavi::ApplicationObjects objects(std::make_unique<tavi::vpn::SocketVPNFramework>(),
                                     std::make_shared<tavi::MessageBoxAlertPresenter>());
    tavi::TaviVPNApp app(objects, tavi::standardUserDefaults());
    switch (app.start(trayOnly)) {
        case tavi::TaviVPNApp::Start::running:
            break;
        case tavi::TaviVPNApp::Start::failed:
            return 1;
        case tavi::TaviVPNApp::Start::nothingToShow:
            return 0;
    }
    QObject::connect(&instance, &tavi::SingleInstance::activationRequested, &app, &tavi::TaviVPNApp::openMainWindow);

    // Launching has finished: the updater runs (the tray menu has usually
    // created it already), then the icon.
    tavi::DesktopUpdater::shared();
    tavi::applyBundledIcon();
    return QApplication::exec();
}
