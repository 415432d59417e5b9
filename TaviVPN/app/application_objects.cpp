/*
 * Builds the objects from the bottom up and takes them down from the top, because the store holds
 * references to the keychain and settings, and the controllers are given objects built before
 * them.
 */
#include "TaviVPN/app/application_objects.h"

#include "TaviVPN/vpn/tavi_tunnel_activation.h"
#include "platform/foundation/user_defaults.h"
#include "platform/keychain/secret_service_keychain.h"

namespace tavi {

ApplicationObjects::ApplicationObjects(std::unique_ptr<vpn::VPNFramework> framework,
                                       std::shared_ptr<AlertPresenter> alerts)
    : framework_(std::move(framework)), keychain_(std::make_unique<keychain::SecretServiceKeychain>()) {
    QSettings& defaults = standardUserDefaults();
    store_ = std::make_unique<KeychainStore>(*keychain_, defaults, KeychainStore::configuredAccessGroup());
    TaviTunnelActivation& activation = TaviTunnelActivation::shared();
    // Set before the controller that receives this activation is built.
    activation.setAlertPresenter(std::move(alerts));
    vpn_ = std::make_unique<VPNController>(*framework_, *store_, activation);
    model_ = std::make_unique<AppModel>(defaults);
    account_ = std::make_unique<AccountController>(*store_, defaults);
}

// The controllers go before the framework and keychain they use.
ApplicationObjects::~ApplicationObjects() {
    // The remaining members then go in reverse declaration order: store, keychain, framework.
    account_.reset();
    model_.reset();
    vpn_.reset();
}

}  // namespace tavi
