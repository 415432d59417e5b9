#pragma once
// The objects the application keeps for the life of the process, created in
// the documented order: the VPN controller (observing the status, sampling
// timer, loading the saved configuration), the model (cached or built-in
// catalog, refresh started), the account controller (session token read,
// account reloaded). The window application and the command-line tool both
// build exactly these; neither re-implements any of their logic.

#include <memory>

#include "TaviVPN/account/account_controller.h"
#include "TaviVPN/account/keychain_store.h"
#include "TaviVPN/model/app_model.h"
#include "TaviVPN/vpn/alert_presenter.h"
#include "TaviVPN/vpn/vpn_controller.h"
#include "platform/keychain/keychain.h"
#include "platform/vpn/vpn_framework.h"

namespace tavi {

class ApplicationObjects {
public:
    // `framework` is the system's VPN framework (the tavitunnel socket
    // client in the product); `alerts` shows the activation's notices.
    ApplicationObjects(std::unique_ptr<vpn::VPNFramework> framework, std::shared_ptr<AlertPresenter> alerts);
    ~ApplicationObjects();

    AppModel& model() { return *model_; }
    VPNController& vpn() { return *vpn_; }
    AccountController& account() { return *account_; }
    KeychainStore& keychainStore() { return *store_; }

private:
    std::unique_ptr<vpn::VPNFramework> framework_;
    std::unique_ptr<keychain::Keychain> keychain_;
    std::unique_ptr<KeychainStore> store_;
    std::unique_ptr<VPNController> vpn_;
    std::unique_ptr<AppModel> model_;
    std::unique_ptr<AccountController> account_;
};

}  // namespace tavi
