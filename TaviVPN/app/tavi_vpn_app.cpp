#include "TaviVPN/app/tavi_vpn_app.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QUrl>

#include "TaviVPN/screens/desktop_updater.h"
#include "TaviVPN/screens/qml_types.h"

namespace tavi {

TaviVPNApp::TaviVPNApp(ApplicationObjects& objects, QSettings& defaults, QObject* parent)
    : QObject(parent), objects_(objects), defaults_(defaults) {
    auto& shared = screens::ScreenObjects::instance();
    shared.model = &objects_.model();
    shared.vpn = &objects_.vpn();
    shared.account = &objects_.account();
    shared.shell = &shell_;
    connect(&shell_, &screens::ShellActions::openMainWindowRequested, this, &TaviVPNApp::openMainWindow);
    connect(&shell_, &screens::ShellActions::quitRequested, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    connect(&shell_, &screens::ShellActions::trayNoticeDismissed, this, [this] {
        defaults_.setValue(kTrayNoticeKey, true);
        defaults_.sync();
    });

    // A session that ended on its own is shown in the panel and the window
    // (the controller's error message) and, once, as a notification.
    sessionEnds_ = std::make_unique<SessionEndReporter>(objects_.vpn());
    connect(sessionEnds_.get(), &SessionEndReporter::reported, this,
            [this](const QString& reason) { notifications_.notify(QStringLiteral("Подключение"), reason); });
}

TaviVPNApp::~TaviVPNApp() {
    panel_.reset();
    label_.reset();
}

namespace {
QUrl screen(const char* file) {
    return QUrl(QStringLiteral("qrc:/qt/qml/TaviVPN/Screens/%1").arg(QLatin1String(file)));
}
}  // namespace

TaviVPNApp::Start TaviVPNApp::start(bool trayOnly) {
    // X11 may have an XEmbed tray instead of a StatusNotifierItem host.
    trayHost_ = std::make_unique<screens::TrayHostMonitor>(QDBusConnection::sessionBus(),
                                                           QGuiApplication::platformName() == "xcb");
    if (trayOnly && !trayHost_->available()) return Start::nothingToShow;
    shell_.setTrayAvailable(trayHost_->available());

    DesktopUpdater& updater = DesktopUpdater::shared();
    shell_.setCanCheckForUpdates(updater.canCheckForUpdates());
    connect(&updater, &DesktopUpdater::canCheckForUpdatesChanged, this,
            [this, &updater] { shell_.setCanCheckForUpdates(updater.canCheckForUpdates()); });
    connect(&shell_, &screens::ShellActions::checkForUpdatesRequested, &updater, &DesktopUpdater::checkForUpdates);

    // A start at login shows nothing: the QML engine waits for the first
    // window. Any other start shows the window, so a screen that does not
    // load ends it at once.
    if (!trayOnly && !loadScreens()) return Start::failed;
    panel_ = std::make_unique<screens::PanelPresenter>(
        [this]() -> QWindow* { return loadScreens() ? panelWindow_->window() : nullptr; });
    if (trayHost_->available()) showTrayItem();
    connect(trayHost_.get(), &screens::TrayHostMonitor::availableChanged, this,
            &TaviVPNApp::trayAvailabilityChanged);
    // Beside an XEmbed tray, a StatusNotifierItem host that comes takes the
    // item and one that goes gives it back. Without an XEmbed tray a host
    // that goes leaves the item waiting on the bus (availableChanged).
    connect(trayHost_.get(), &screens::TrayHostMonitor::statusNotifierHostChanged, this, [this](bool host) {
        if (label_ && trayHost_->available()) label_->show(host);
    });
    if (!trayOnly) openMainWindow();
    if (!trayHost_->available()) explainMissingTray();
    return Start::running;
}

bool TaviVPNApp::loadScreens() {
    if (engine_) return mainWindow_->isReady() && panelWindow_->isReady();
    engine_ = std::make_unique<QQmlApplicationEngine>();
    mainWindow_ = std::make_unique<OnDemandWindow>(*engine_, screen("MainWindow.qml"));
    panelWindow_ = std::make_unique<OnDemandWindow>(*engine_, screen("MenuBarPanel.qml"));
    mainWindow_->setKeepsGeometry(true);
    // Only whether the application goes on without its window: the window
    // itself is gone once closed, and opens afresh.
    connect(mainWindow_.get(), &OnDemandWindow::hidden, this, &TaviVPNApp::mainWindowClosed);
    connect(panelWindow_.get(), &OnDemandWindow::created, this, [this](QQuickWindow* window) {
        connect(window, &QWindow::visibleChanged, this, [this, window](bool visible) {
            if (!visible) return;
            panelFrames_.opening();
            panelFrames_.watch(*window);
        });
    });
    return mainWindow_->isReady() && panelWindow_->isReady();
}

void TaviVPNApp::showTrayItem() {
    if (label_) {
        label_->show(trayHost_->statusNotifierHost());
        return;
    }
    label_ = std::make_unique<screens::MenuBarLabel>(objects_.vpn());
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        // A Wayland client cannot place a window, nor learn where the tray
        // item is: the panel would open wherever the compositor puts new
        // windows (the middle of the screen, or under the last window), far
        // from the item that was clicked. The main window shows everything
        // the panel does and is placed like any window, so a click opens it.
        connect(label_.get(), &screens::MenuBarLabel::clicked, this, &TaviVPNApp::openMainWindow);
    } else {
        connect(label_.get(), &screens::MenuBarLabel::clicked, panel_.get(), &screens::PanelPresenter::toggle);
    }
    connect(label_.get(), &screens::MenuBarLabel::secondaryClicked, this, &TaviVPNApp::openMainWindow);
    connect(label_.get(), &screens::MenuBarLabel::quitRequested, qApp, &QCoreApplication::quit);
    label_->bindUpdater(DesktopUpdater::shared());
    label_->show(trayHost_->statusNotifierHost());
}

void TaviVPNApp::trayAvailabilityChanged(bool available) {
    shell_.setTrayAvailable(available);
    if (available) {
        showTrayItem();
        return;
    }
    // The item stays on the bus and registers again when a watcher comes back.
    if (panel_) panel_->close();
    if (!mainWindow_ || !mainWindow_->isShown()) openMainWindow();
    explainMissingTray();
}

void TaviVPNApp::explainMissingTray() {
    if (defaults_.value(kTrayNoticeKey).toBool()) return;
    shell_.setTrayNoticeShown(true);
}

void TaviVPNApp::mainWindowClosed() {
    // Without a tray the window is the application.
    if (!shell_.trayAvailable()) QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

void TaviVPNApp::openMainWindow() {
    if (panel_) panel_->close();
    const bool opening = !mainWindow_ || !mainWindow_->isShown();
    if (opening) mainFrames_.opening();
    if (!loadScreens()) return;
    QQuickWindow* window = mainWindow_->window();
    if (!window) return;
    if (opening) mainFrames_.watch(*window);
    window->show();
    window->raise();
    window->requestActivate();
}

}  // namespace tavi
