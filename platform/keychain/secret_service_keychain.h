#pragma once
// The keychain on the desktop's Secret Service (GNOME Keyring, KWallet)
// through libsecret. One item per (service, account[, access group]) in the
// default collection; the persistent reference is the item's D-Bus object
// path, which survives secret_item_set_secret, so updates keep it valid.
//
// All calls are synchronous, like the keychain API they stand in for.
// This header pulls in no GLib and no Qt: callers of either kind can use it.

#include "platform/keychain/keychain.h"

namespace tavi::keychain {

class SecretServiceKeychain final : public Keychain {
public:
    OSStatus update(const ItemQuery& query, const ItemValue& value) override;
    OSStatus add(const ItemQuery& query, const ItemValue& value) override;
    CopyResult copyMatching(const ItemQuery& query, Return what) override;
    CopyResult copyDataForReference(const Bytes& persistentReference) override;
    OSStatus remove(const ItemQuery& query) override;
};

}  // namespace tavi::keychain
