#pragma once
// The two secrets (device access key, session token) as generic-password
// items of service "ru.tavivpn.access", and the installation identifier in
// the user defaults. Synchronous; main thread only. Failures are appError
// values with the texts shown to the user; keychain statuses never leave.

#include "platform/keychain/keychain.h"
#include "shared/error.h"

#include <QByteArray>
#include <QSettings>
#include <QString>

#include <optional>
#include <string>

namespace tavi {

class KeychainStore {
public:
    static constexpr const char* kService = "ru.tavivpn.access";
    static constexpr const char* kAccessKeyAccount = "private-device";
    static constexpr const char* kSessionAccount = "account-session";
    static constexpr const char* kInstallationIDKey = "installationID";
    static constexpr const char* kAccountDeviceIDKey = "accountDeviceID";

    // accessGroup: the Info key TaviKeychainGroup; none leaves the group out
    // of every query.
    KeychainStore(keychain::Keychain& keychain, QSettings& defaults, std::optional<std::string> accessGroup);
    // The access group as the application's Info dictionary configures it.
    static std::optional<std::string> configuredAccessGroup();

    Result<void> saveAccessKey(const QString& key);
    Result<QByteArray> accessKeyReference();
    Result<QString> readAccessKey(const QByteArray& reference);
    void deleteAccessKey();

    Result<void> saveSessionToken(const QString& token);
    Result<QString> readSessionToken();
    void deleteSessionToken();

    // The random identifier of this installation, created on first use.
    QString installationIdentifier();

    // 64 characters, each an ASCII hexadecimal digit.
    static bool isValidAccessKey(const QString& key);

private:
    keychain::ItemQuery accessKeyQuery() const;
    keychain::ItemQuery sessionQuery() const;
    Result<void> save(const keychain::ItemQuery& query, const QString& text, const char* addFailure);

    keychain::Keychain& keychain_;
    QSettings& defaults_;
    std::optional<std::string> accessGroup_;
};

}  // namespace tavi
