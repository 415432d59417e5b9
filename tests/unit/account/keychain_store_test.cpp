// The credential store's own rules over the in-memory keychain: key
// validation, status to text, references, UTF-8, access group, identifiers.
#include "TaviVPN/account/keychain_store.h"
#include "platform/keychain/fake_keychain.h"
#include "shared/uuid.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavi {
namespace {

using keychain::FakeKeychain;
using keychain::ItemQuery;

// Satisfies the key rule, 64 hex digits, so saves that use it can fail only because of the
// keychain.
const QString kStoredKey = QString(64, u'0');

// Members are built in declaration order, and the order matters: the settings file needs the
// directory's path, and the store needs the keychain and the settings. Destruction runs in
// reverse, so the settings are closed before the directory is removed.
class KeychainStoreTest : public ::testing::Test {
protected:
    // Looks into the fake directly instead of reading through the store, so a check on what was
    // saved does not depend on the store's own reading. The missing access group matches how the
    // fixture's store is built.
    std::optional<std::string> storedKey() const {
        return keychain.text({KeychainStore::kService, KeychainStore::kAccessKeyAccount, std::nullopt});
    }

    QTemporaryDir dir;
    QSettings defaults{dir.filePath("defaults.conf"), QSettings::IniFormat};
    FakeKeychain keychain;
    KeychainStore store{keychain, defaults, std::nullopt};
};

TEST_F(KeychainStoreTest, AccessKeyMustBe64AsciiHexDigits) {
    // A good key goes in first, so each refusal below can also show that the earlier key was not
    // overwritten or removed.
    ASSERT_TRUE(store.saveAccessKey(kStoredKey));
    // Unicode classes U+FF10 and U+0661 as decimal digits, so a check such as QChar::isDigit()
    // would let them through. Only a comparison with the ASCII ranges refuses them.
    const QString fullWidthZero = QString(QChar(0xFF10));
    const QString arabicIndicOne = QString(QChar(0x0661));
    const struct {
        const char* name;
        QString key;
    } refused[] = {
        {"63 characters", QString(63, u'a')},
        {"65 characters", QString(65, u'a')},
        {"one g", QString(63, u'a') + u'g'},
        {"full-width digit", QString(63, u'1') + fullWidthZero},
        {"Arabic-Indic digit", QString(63, u'1') + arabicIndicOne},
        {"space", QString(63, u'1') + u' '},
        {"empty", QString()},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const auto saved = store.saveAccessKey(c.key);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), appError("Некорректный код подключения"));
        EXPECT_EQ(storedKey(), kStoredKey.toStdString()) << "the stored key stays";
    }
    // The single update belongs to the save at the top of the test, since a save tries an update
    // before it adds. The refused keys must not raise the count, so validation has to come before
    // the first keychain call.
    EXPECT_EQ(keychain.updateCalls, 1) << "refused keys never reach the keychain";
}

TEST_F(KeychainStoreTest, KeyIsStoredAsItComesWithTheAccessibilityOnEveryWrite) {
    // Sixteen characters taken four times give the 64 that are required. Upper, lower and mixed
    // case are all valid, and the case is kept as given.
    const QString upper = QStringLiteral("0123456789ABCDEF").repeated(4);
    ASSERT_TRUE(store.saveAccessKey(upper));
    EXPECT_EQ(storedKey(), upper.toStdString());
    const QString mixed = QStringLiteral("abcdefABCDEF0123").repeated(4);
    ASSERT_TRUE(store.saveAccessKey(mixed));
    EXPECT_EQ(storedKey(), mixed.toStdString());
    ASSERT_EQ(keychain.items().size(), 1u);
    // Read after the second save, which went through an update, so the accessibility must hold
    // after that kind of write as well.
    EXPECT_EQ(keychain.items()[0].accessible, keychain::Accessibility::afterFirstUnlockThisDeviceOnly);
    // The first save updates, finds nothing and adds; the second only updates. That makes one add,
    // two updates and a single item.
    EXPECT_EQ(keychain.addCalls, 1);
    EXPECT_EQ(keychain.updateCalls, 2);
}

TEST_F(KeychainStoreTest, KeychainStatusesBecomeTheTextsShown) {
    const struct {
        const char* name;
        std::optional<keychain::OSStatus> update, add;
        const char* accessKeyText;
        const char* sessionText;
    } cases[] = {
        {"update refused", keychain::errSecInteractionNotAllowed, std::nullopt, "Связка ключей недоступна",
         "Связка ключей недоступна"},
        {"add refused", std::nullopt, keychain::errSecNotAvailable, "Не удалось сохранить доступ в связке ключей",
         "Не удалось сохранить вход"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An unset status leaves the fake to its normal behaviour. In the "add refused" row the
        // update therefore finds no item in the empty keychain, and the save moves on to the add,
        // which is where it fails.
        keychain.updateStatus = c.update;
        keychain.addStatus = c.add;
        EXPECT_EQ(store.saveAccessKey(kStoredKey).error(), appError(c.accessKeyText));
        EXPECT_EQ(store.saveSessionToken(QStringLiteral("t")).error(), appError(c.sessionText));
        // In the "update refused" row an add would have succeeded. An empty keychain thus shows
        // that a save goes on to add only when the item is missing, not after just any failed
        // update.
        EXPECT_TRUE(keychain.items().empty());
    }
}

TEST_F(KeychainStoreTest, ReadsFailWithTheirOwnTexts) {
    EXPECT_EQ(store.accessKeyReference().error(), appError("Войдите по email в настройках"));
    // The reference matches no stored item. The text differs from the one for a missing reference
    // because the two steps fail separately.
    EXPECT_EQ(store.readAccessKey(QByteArray("fake-item:42")).error(), appError("Код подключения недоступен"));
    EXPECT_EQ(store.readSessionToken().error(), appError("Войдите по email"));

    // Bytes that are not UTF-8 are no text.
    const keychain::Bytes notUTF8{0x66, 0xFF, 0xFE};
    // Written straight into the fake, because the store takes a QString and so offers no way to
    // save bytes like these.
    keychain.add({KeychainStore::kService, KeychainStore::kAccessKeyAccount, std::nullopt}, {notUTF8});
    keychain.add({KeychainStore::kService, KeychainStore::kSessionAccount, std::nullopt}, {notUTF8});
    const auto reference = store.accessKeyReference();
    // Finding the reference does not look at the content, so it succeeds here. The bad bytes show
    // up only when the key is read through it.
    ASSERT_TRUE(reference);
    EXPECT_EQ(store.readAccessKey(*reference).error(), appError("Код подключения недоступен"));
    EXPECT_EQ(store.readSessionToken().error(), appError("Войдите по email"));

    // The items are still there, but a refused lookup gives the same text as an empty keychain.
    keychain.copyStatus = keychain::errSecInteractionNotAllowed;
    EXPECT_EQ(store.accessKeyReference().error(), appError("Войдите по email в настройках"));
}

TEST_F(KeychainStoreTest, SessionTokenIsAnyText) {
    // Unlike the access key, the token has no rule for its shape: outer spaces, quotes and
    // Cyrillic must come back untouched.
    const QString token = QStringLiteral("  токен с пробелами и \"кавычками\" ");
    ASSERT_TRUE(store.saveSessionToken(token));
    EXPECT_EQ(store.readSessionToken().value(), token);
    // Read back exactly as written, a leading U+FEFF included.
    const QString withMark = QChar(0xFEFF) + QStringLiteral("token");
    ASSERT_TRUE(store.saveSessionToken(withMark));
    EXPECT_EQ(store.readSessionToken().value(), withMark);
    store.deleteSessionToken();
    store.deleteSessionToken();  // silent when absent
    EXPECT_FALSE(store.readSessionToken());
}

TEST_F(KeychainStoreTest, AccessGroupIsInEveryQueryOnlyWhenConfigured) {
    // Shares the fake with the fixture's store and differs only in the access group, so the items
    // of the two can be compared in one place.
    KeychainStore grouped(keychain, defaults, "TEAMID.ru.tavivpn.shared");
    ASSERT_TRUE(grouped.saveAccessKey(kStoredKey));
    ASSERT_TRUE(grouped.saveSessionToken(QStringLiteral("t")));
    for (const auto& item : keychain.items()) EXPECT_EQ(item.attributes.accessGroup, "TEAMID.ru.tavivpn.shared");
    EXPECT_TRUE(grouped.accessKeyReference());
    grouped.deleteAccessKey();
    grouped.deleteSessionToken();
    // The keychain must be empty before the second half, or the loop below would meet items that
    // still carry the group.
    EXPECT_TRUE(keychain.items().empty());

    ASSERT_TRUE(store.saveAccessKey(kStoredKey));
    ASSERT_TRUE(store.saveSessionToken(QStringLiteral("t")));
    for (const auto& item : keychain.items()) EXPECT_EQ(item.attributes.accessGroup, std::nullopt);
    EXPECT_EQ(store.readAccessKey(store.accessKeyReference().value()).value(), kStoredKey);
    EXPECT_EQ(store.readSessionToken().value(), QStringLiteral("t"));
}

TEST_F(KeychainStoreTest, InstallationIdentifierIsMadeOnceAndSurvivesRestarts) {
    EXPECT_FALSE(defaults.contains("installationID"));
    const QString first = store.installationIdentifier();
    EXPECT_TRUE(isCanonicalUUID(first.toStdString())) << first.toStdString();
    EXPECT_EQ(store.installationIdentifier(), first);

    // QSettings objects in one process that open the same file see each other's changes, so no
    // sync() is needed before this second one reads the identifier.
    QSettings reopened(dir.filePath("defaults.conf"), QSettings::IniFormat);
    KeychainStore restarted(keychain, reopened, std::nullopt);
    EXPECT_EQ(restarted.installationIdentifier(), first);

    // The keychain is the same and only the settings file is new, yet the identifier changes. It
    // therefore belongs to the settings and is not recovered from the keychain.
    QTemporaryDir otherDir;
    QSettings otherDefaults(otherDir.filePath("defaults.conf"), QSettings::IniFormat);
    EXPECT_NE(KeychainStore(keychain, otherDefaults, std::nullopt).installationIdentifier(), first);
}

}  // namespace
}  // namespace tavi
