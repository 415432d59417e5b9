#pragma once
// How the screens reach C++ from QML. The application's long-lived objects
// are singletons of this module (the instances the application made, never
// new ones); the view-models are types the screens create, one per view.

#include <QJSEngine>
#include <QQmlEngine>
#include <QtQml/qqmlregistration.h>

#include "TaviVPN/account/account_controller.h"
#include "TaviVPN/model/app_model.h"
#include "TaviVPN/screens/menu_bar_content_model.h"
#include "TaviVPN/screens/shell_actions.h"
#include "TaviVPN/screens/window/connection_view_model.h"
#include "TaviVPN/screens/window/header_model.h"
#include "TaviVPN/screens/window/server_selection_model.h"
#include "TaviVPN/screens/window/services_model.h"
#include "TaviVPN/screens/window/settings_view_model.h"
#include "TaviVPN/vpn/vpn_controller.h"

namespace tavi::screens {

// The objects behind the singletons; set by the application before it loads
// any QML of this module.
struct ScreenObjects {
    AppModel* model = nullptr;
    VPNController* vpn = nullptr;
    AccountController* account = nullptr;
    ShellActions* shell = nullptr;

    static ScreenObjects& instance() {
        static ScreenObjects objects;
        return objects;
    }
};

template <typename T>
T* sharedInstance(T* object, QJSEngine* engine) {
    Q_ASSERT_X(object, "TaviVPN.Screens", "application object used before it was set");
    // The engine must neither own nor delete the application's objects.
    QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
    Q_UNUSED(engine);
    return object;
}

struct ModelSingleton {
    Q_GADGET
    QML_FOREIGN(tavi::AppModel)
    QML_NAMED_ELEMENT(Model)
    QML_SINGLETON
public:
    static AppModel* create(QQmlEngine*, QJSEngine* engine) {
        return sharedInstance(ScreenObjects::instance().model, engine);
    }
};

struct VPNSingleton {
    Q_GADGET
    QML_FOREIGN(tavi::VPNController)
    QML_NAMED_ELEMENT(VPN)
    QML_SINGLETON
public:
    static VPNController* create(QQmlEngine*, QJSEngine* engine) {
        return sharedInstance(ScreenObjects::instance().vpn, engine);
    }
};

struct AccountSingleton {
    Q_GADGET
    QML_FOREIGN(tavi::AccountController)
    QML_NAMED_ELEMENT(Account)
    QML_SINGLETON
public:
    static AccountController* create(QQmlEngine*, QJSEngine* engine) {
        return sharedInstance(ScreenObjects::instance().account, engine);
    }
};

struct ShellSingleton {
    Q_GADGET
    QML_FOREIGN(tavi::screens::ShellActions)
    QML_NAMED_ELEMENT(Shell)
    QML_SINGLETON
public:
    static ShellActions* create(QQmlEngine*, QJSEngine* engine) {
        return sharedInstance(ScreenObjects::instance().shell, engine);
    }
};

struct MenuBarContentModelType {
    Q_GADGET
    QML_FOREIGN(tavi::screens::MenuBarContentModel)
    QML_NAMED_ELEMENT(MenuBarContentModel)
};

struct HeaderModelType {
    Q_GADGET
    QML_FOREIGN(tavi::screens::HeaderModel)
    QML_NAMED_ELEMENT(HeaderModel)
};

struct ConnectionViewModelType {
    Q_GADGET
    QML_FOREIGN(tavi::screens::ConnectionViewModel)
    QML_NAMED_ELEMENT(ConnectionViewModel)
};

struct SettingsViewModelType {
    Q_GADGET
    QML_FOREIGN(tavi::screens::SettingsViewModel)
    QML_NAMED_ELEMENT(SettingsViewModel)
};

// The settings screen's `state`, compared by name: AccountState.SignedIn.
namespace AccountStateType {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(tavi::screens::account_state)
QML_NAMED_ELEMENT(AccountState)
}  // namespace AccountStateType

struct ServerSelectionModelType {
    Q_GADGET
    QML_FOREIGN(tavi::screens::ServerSelectionModel)
    QML_NAMED_ELEMENT(ServerSelectionModel)
};

struct ServicesModelType {
    Q_GADGET
    QML_FOREIGN(tavi::screens::ServicesModel)
    QML_NAMED_ELEMENT(ServicesModel)
};

}  // namespace tavi::screens
