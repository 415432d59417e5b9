// tavivpn: the desktop application. A tray item with its panel and one main
// window, over the application objects shared with tavictl.

#include <QApplication>
#include <QtQml/QQmlExtensionPlugin>

#include <memory>

#include "TaviVPN/app/app_icon.h"
#include "TaviVPN/app/application_objects.h"
#include "TaviVPN/app/single_instance.h"
#include "TaviVPN/app/tavi_vpn_app.h"
#include "TaviVPN/screens/desktop_updater.h"
#include "TaviVPN/screens/accessible_quick_item.h"
#include "TaviVPN/vpn/message_box_alert_presenter.h"
#include "platform/vpn/socket_client/socket_vpn_framework.h"

Q_IMPORT_QML_PLUGIN(TaviVPN_ScreensPlugin)

int main(int argc, char** argv) {
    QApplication qapp(argc, argv);
    QCoreApplication::setOrganizationName("ru.tavivpn");
    QCoreApplication::setApplicationName("TaviVPN");
    QGuiApplication::setApplicationDisplayName("TaviVPN");
    QGuiApplication::setDesktopFileName("tavivpn");
    // The application lives in the tray: closing the window does not quit.
    QApplication::setQuitOnLastWindowClosed(false);

    tavi::SingleInstance instance;
    if (instance.claim() == tavi::SingleInstance::Role::secondary) return 0;

    tavi::screens::installAccessibleQuickItemFactory();
    tavi::ApplicationObjects objects(std::make_unique<tavi::vpn::SocketVPNFramework>(),
                                     std::make_shared<tavi::MessageBoxAlertPresenter>());
    tavi::TaviVPNApp app(objects);
    if (!app.start()) return 1;
    QObject::connect(&instance, &tavi::SingleInstance::activationRequested, &app, &tavi::TaviVPNApp::openMainWindow);

    // Launching has finished: the updater runs (the tray menu has usually
    // created it already), then the icon.
    tavi::DesktopUpdater::shared();
    tavi::applyBundledIcon();
    return QApplication::exec();
}
