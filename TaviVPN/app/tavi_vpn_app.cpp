#include "TaviVPN/app/tavi_vpn_app.h"

#include <QCoreApplication>
#include <QUrl>

#include "TaviVPN/screens/desktop_updater.h"
#include "TaviVPN/screens/qml_types.h"

namespace tavi {

TaviVPNApp::TaviVPNApp(ApplicationObjects& objects, QObject* parent) : QObject(parent), objects_(objects) {
    auto& shared = screens::ScreenObjects::instance();
    shared.model = &objects_.model();
    shared.vpn = &objects_.vpn();
    shared.account = &objects_.account();
    shared.shell = &shell_;
    connect(&shell_, &screens::ShellActions::openMainWindowRequested, this, &TaviVPNApp::openMainWindow);
}

TaviVPNApp::~TaviVPNApp() {
    panel_.reset();
    label_.reset();
}

QQuickWindow* TaviVPNApp::loadWindow(const char* file) {
    const int before = engine_.rootObjects().size();
    engine_.load(QUrl(QStringLiteral("qrc:/qt/qml/TaviVPN/Screens/%1").arg(QLatin1String(file))));
    if (engine_.rootObjects().size() == before) return nullptr;
    return qobject_cast<QQuickWindow*>(engine_.rootObjects().constLast());
}

bool TaviVPNApp::start() {
    mainWindow_ = loadWindow("MainWindow.qml");
    panelWindow_ = loadWindow("MenuBarPanel.qml");
    if (!mainWindow_ || !panelWindow_) return false;

    panel_ = std::make_unique<screens::PanelPresenter>(*panelWindow_);
    label_ = std::make_unique<screens::MenuBarLabel>(objects_.vpn());
    connect(label_.get(), &screens::MenuBarLabel::clicked, panel_.get(), &screens::PanelPresenter::toggle);
    connect(label_.get(), &screens::MenuBarLabel::quitRequested, qApp, &QCoreApplication::quit);
    label_->bindUpdater(DesktopUpdater::shared());
    label_->show();
    openMainWindow();
    return true;
}

void TaviVPNApp::openMainWindow() {
    if (!mainWindow_) return;
    if (panel_) panel_->close();
    mainWindow_->show();
    mainWindow_->raise();
    mainWindow_->requestActivate();
}

}  // namespace tavi
