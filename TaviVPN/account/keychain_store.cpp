/*
 * Keeps two secrets as keychain items and one random identifier in the settings. Both secrets are
 * written through save() and cross the keychain boundary as UTF-8 bytes, by bytesOf() and
 * textOf(). The access key can also be passed on as an opaque reference: accessKeyReference()
 * hands it out and readAccessKey() later turns it back into the key. Failed reads and saves come
 * back as errors with a text for the user.
 */
#include "TaviVPN/account/keychain_store.h"

#include "platform/foundation/info_dictionary.h"
#include "shared/uuid.h"

#include <QStringDecoder>

namespace tavi {
namespace {

keychain::Bytes bytesOf(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return keychain::Bytes(utf8.begin(), utf8.end());
}

// Strict UTF-8: invalid bytes are a failure, not replacement characters,
// and a leading U+FEFF is part of the text (Qt would drop it as a BOM).
std::optional<QString> textOf(const keychain::Bytes& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // decode() is lazy: the conversion runs on assignment to a QString, so hasError() means
    // something only after this line. With `auto` here, the check would come before any decoding.
    QString text = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (decoder.hasError()) return std::nullopt;
    return text;
}

}  // namespace

KeychainStore::KeychainStore(keychain::Keychain& keychain, QSettings& defaults, std::optional<std::string> accessGroup)
    : keychain_(keychain), defaults_(defaults), accessGroup_(std::move(accessGroup)) {}

std::optional<std::string> KeychainStore::configuredAccessGroup() {
    return InfoDictionary::main().string(kKeychainGroupInfoKey);
}

// The loop admits ASCII only, so an accepted key is also exactly 64 bytes in the keychain. Empty
// text fails on length; 63 digits and a trailing space fail in the loop.
bool KeychainStore::isValidAccessKey(const QString& key) {
    if (key.size() != 64) return false;
    for (const QChar c : key) {
        const char16_t u = c.unicode();
        // Only ASCII: full-width and other script digits are not hex digits here.
        const bool hex = (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
        if (!hex) return false;
    }
    return true;
}

// Saving, looking up and deleting must share this triple, or they would address different items.
keychain::ItemQuery KeychainStore::accessKeyQuery() const { return {kService, kAccessKeyAccount, accessGroup_}; }

keychain::ItemQuery KeychainStore::sessionQuery() const { return {kService, kSessionAccount, accessGroup_}; }

Result<void> KeychainStore::save(const keychain::ItemQuery& query, const QString& text, const char* addFailure) {
    const keychain::ItemValue value{bytesOf(text), keychain::Accessibility::afterFirstUnlockThisDeviceOnly};
    // Update first: an existing item is changed in place, so references to it stay valid.
    const auto updated = keychain_.update(query, value);
    if (updated == keychain::errSecSuccess) return ok();
    // Only a missing item leads on to add(); any other status ends the save with nothing added.
    if (updated != keychain::errSecItemNotFound) return std::unexpected(appError("Связка ключей недоступна"));
    if (keychain_.add(query, value) != keychain::errSecSuccess) return std::unexpected(appError(addFailure));
    return ok();
}

Result<void> KeychainStore::saveAccessKey(const QString& key) {
    // Checked before the keychain is touched, so a malformed key leaves the stored one as it was.
    if (!isValidAccessKey(key)) return std::unexpected(appError("Некорректный код подключения"));
    return save(accessKeyQuery(), key, "Не удалось сохранить доступ в связке ключей");
}

Result<void> KeychainStore::saveSessionToken(const QString& token) {
    return save(sessionQuery(), token, "Не удалось сохранить вход");
}

Result<QByteArray> KeychainStore::accessKeyReference() {
    const auto found = keychain_.copyMatching(accessKeyQuery(), keychain::Return::persistentReference);
    if (found.status != keychain::errSecSuccess || !found.data) {
        return std::unexpected(appError("Войдите по email в настройках"));
    }
    return QByteArray(reinterpret_cast<const char*>(found.data->data()), static_cast<qsizetype>(found.data->size()));
}

// Finds the item by reference alone, without accessKeyQuery(). A failed lookup, absent data and
// bytes that are not UTF-8 all end in the same error.
Result<QString> KeychainStore::readAccessKey(const QByteArray& reference) {
    const auto found = keychain_.copyDataForReference(keychain::Bytes(reference.begin(), reference.end()));
    std::optional<QString> key;
    if (found.status == keychain::errSecSuccess && found.data) key = textOf(*found.data);
    if (!key) return std::unexpected(appError("Код подключения недоступен"));
    return *key;
}

Result<QString> KeychainStore::readSessionToken() {
    const auto found = keychain_.copyMatching(sessionQuery(), keychain::Return::data);
    std::optional<QString> token;
    if (found.status == keychain::errSecSuccess && found.data) token = textOf(*found.data);
    if (!token) return std::unexpected(appError("Войдите по email"));
    return *token;
}

void KeychainStore::deleteAccessKey() { keychain_.remove(accessKeyQuery()); }

void KeychainStore::deleteSessionToken() { keychain_.remove(sessionQuery()); }

QString KeychainStore::installationIdentifier() {
    const QVariant stored = defaults_.value(kInstallationIDKey);
    // A stored value of another type counts as absent and is overwritten; a stored string is
    // returned unchanged.
    if (stored.isValid() && stored.typeId() == QMetaType::QString) return stored.toString();
    const QString created = QString::fromStdString(makeUUIDString());
    defaults_.setValue(kInstallationIDKey, created);
    defaults_.sync();  // it must survive a crash as well as a restart
    return created;
}

}  // namespace tavi
