/*
 * Tests the keyring by looking up the session item and turns a refusal into a message for the
 * user. Whether the item exists does not matter, only whether the lookup is answered.
 */
#include "TaviVPN/tavictl/keyring_check.h"

#include "TaviVPN/account/keychain_store.h"
#include "platform/keychain/secret_service_keychain.h"

namespace tavi::cli {

std::optional<QString> keyringProblem() {
    keychain::SecretServiceKeychain keyring;
    const keychain::ItemQuery query{KeychainStore::kService, KeychainStore::kSessionAccount,
                                    KeychainStore::configuredAccessGroup()};
    switch (keyring.copyMatching(query, keychain::Return::data).status) {
        case keychain::errSecNotAvailable:
            // The line break has a meaning: checkKeyring shows the first line as the verdict and
            // the rest as the remedy.
            return QString::fromUtf8(
                "Связка ключей недоступна: в этом сеансе не работает служба Secret Service.\n"
                "Войдите в графический сеанс или запустите gnome-keyring-daemon и повторите.");
        case keychain::errSecInteractionNotAllowed:
            return QString::fromUtf8("Связка ключей заблокирована: разблокируйте её и повторите.");
        default:
            return std::nullopt;  // found or not found: the keyring answers
    }
}

}  // namespace tavi::cli
