#pragma once
// The keychain on the desktop's Secret Service (GNOME Keyring, KWallet)
// through libsecret. One item per (service, account[, access group]) in the
// default collection; the persistent reference is the item's D-Bus object
// path, which survives secret_item_set_secret, so updates keep it valid.
//
// A locked default collection (auto-login, fingerprint login, a session
// without PAM unlock) is unlocked on demand and a missing one is created
// when an item is added: the Secret Service shows its own prompt for either.
// A dismissed prompt is errSecUserCanceled, never errSecItemNotFound.
//
// All calls are synchronous, like the keychain API they stand in for; they
// block while the service prompts. This header pulls in no GLib and no Qt:
// callers of either kind can use it.

#include "platform/keychain/keychain.h"

#include <string>

namespace tavi::keychain {

class SecretServiceKeychain final : public Keychain {
public:
    OSStatus update(const ItemQuery& query, const ItemValue& value) override;
    OSStatus add(const ItemQuery& query, const ItemValue& value) override;
    CopyResult copyMatching(const ItemQuery& query, Return what) override;
    CopyResult copyDataForReference(const Bytes& persistentReference) override;
    OSStatus remove(const ItemQuery& query) override;

    // Why the last call failed, in libsecret's or GLib's own words; empty
    // after a success. Never holds a secret.
    const std::string& lastErrorDescription() const { return lastError_; }

private:
    std::string lastError_;
};

}  // namespace tavi::keychain
