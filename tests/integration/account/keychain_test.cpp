// The credential store over the real Secret Service: gnome-keyring on a
// private D-Bus session (see run_isolated.sh), with and without an access group.
#include "TaviVPN/account/keychain_store.h"
#include "platform/keychain/secret_service_keychain.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavi {
namespace {

// Checks how KeychainStore saves, updates, finds and deletes its two items, the access key and the
// session token, in a real keyring. The parameterized fixture runs the same tests with and without
// a group, and a second fixture puts stores of different groups side by side. Most steps go
// through the store, while a few go to the keychain beneath it to see status codes that the store
// does not pass on. Items outlive a test in the keyring, so the fixtures delete them through a
// store without a group.
const QString kKeyA = QString(64, u'a');
// Sixteen characters repeated four times give 64, the same length as kKeyA. The capitals also show
// that a key comes back with its case unchanged.
const QString kKeyB = QStringLiteral("0123456789ABCDEF").repeated(4);

// The parameter is the access group handed to the store, with nullopt for none.
class KeychainTest : public ::testing::TestWithParam<std::optional<std::string>> {
protected:
    // Wiping before the test as well as after it covers items left by a run that ended early. The
    // tests rely on this, as they begin by expecting errors for missing items.
    void SetUp() override {
        ASSERT_TRUE(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")) << "run through run_isolated.sh";
        wipe();
    }
    void TearDown() override { wipe(); }

    // A store without group matches items in every group.
    void wipe() {
        KeychainStore any(keychain, defaults, std::nullopt);
        any.deleteAccessKey();
        any.deleteSessionToken();
    }

    QTemporaryDir dir;
    QSettings defaults{dir.filePath("defaults.conf"), QSettings::IniFormat};
    keychain::SecretServiceKeychain keychain;
    KeychainStore store{keychain, defaults, GetParam()};
};

TEST_P(KeychainTest, SaveCreatesThenUpdatesInPlaceAndReferencesFollow) {
    EXPECT_EQ(store.accessKeyReference().error().localizedDescription, "Войдите по email в настройках");

    ASSERT_TRUE(store.saveAccessKey(kKeyA));
    const auto reference = store.accessKeyReference();
    ASSERT_TRUE(reference) << reference.error();
    EXPECT_EQ(store.readAccessKey(*reference).value(), kKeyA);

    ASSERT_TRUE(store.saveAccessKey(kKeyB));
    EXPECT_EQ(store.readAccessKey(*reference).value(), kKeyB) << "the reference taken before the update";
    EXPECT_EQ(store.accessKeyReference().value(), *reference) << "one item, updated in place";

    // Only one item exists: adding another must be refused as a duplicate.
    const keychain::ItemQuery query{KeychainStore::kService, KeychainStore::kAccessKeyAccount, GetParam()};
    // Goes past the store, whose saveAccessKey() would update the existing item and so never show
    // the duplicate status.
    EXPECT_EQ(keychain.add(query, {{'x'}}), keychain::errSecDuplicateItem);

    store.deleteAccessKey();
    EXPECT_EQ(store.readAccessKey(*reference).error().localizedDescription, "Код подключения недоступен");
    EXPECT_EQ(store.accessKeyReference().error().localizedDescription, "Войдите по email в настройках");
}

TEST_P(KeychainTest, SessionTokenIsSavedUpdatedAndDeleted) {
    EXPECT_EQ(store.readSessionToken().error().localizedDescription, "Войдите по email");
    // The first token is not ASCII, so the round trip also covers the text encoding. The second is
    // shorter, so nothing of the first may remain after the update.
    ASSERT_TRUE(store.saveSessionToken(QStringLiteral("токен сессии 1")));
    EXPECT_EQ(store.readSessionToken().value(), QStringLiteral("токен сессии 1"));
    ASSERT_TRUE(store.saveSessionToken(QStringLiteral("token-2")));
    EXPECT_EQ(store.readSessionToken().value(), QStringLiteral("token-2"));

    // The two items are apart: the access key is not the token.
    EXPECT_FALSE(store.accessKeyReference());
    store.deleteSessionToken();
    EXPECT_FALSE(store.readSessionToken());
}

TEST_P(KeychainTest, DeletingMissingItemsIsSilent) {
    store.deleteAccessKey();
    store.deleteSessionToken();
    EXPECT_FALSE(store.readSessionToken());
    const keychain::ItemQuery query{KeychainStore::kService, KeychainStore::kSessionAccount, GetParam()};
    // The store's delete methods give the test no status to check, so the keychain is asked
    // directly that a missing item is reported as such.
    EXPECT_EQ(keychain.remove(query), keychain::errSecItemNotFound);
}

INSTANTIATE_TEST_SUITE_P(AccessGroup, KeychainTest,
                         ::testing::Values(std::nullopt, std::optional<std::string>("TEAMID.ru.tavivpn.shared")),
                         [](const auto& info) { return info.param ? std::string("WithGroup") : std::string("WithoutGroup"); });

class KeychainGroupsTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Only access keys are saved by this fixture's tests, so the token needs no cleanup.
        KeychainStore any(keychain, defaults, std::nullopt);
        any.deleteAccessKey();
    }
    QTemporaryDir dir;
    QSettings defaults{dir.filePath("defaults.conf"), QSettings::IniFormat};
    keychain::SecretServiceKeychain keychain;
};

TEST_F(KeychainGroupsTest, GroupIsPartOfTheItemsIdentity) {
    KeychainStore shared(keychain, defaults, "TEAMID.ru.tavivpn.shared");
    KeychainStore other(keychain, defaults, "TEAMID.ru.other");
    KeychainStore ungrouped(keychain, defaults, std::nullopt);

    // The key is saved under one group only, then looked up from a store of another group and from
    // one without a group.
    ASSERT_TRUE(shared.saveAccessKey(kKeyA));
    EXPECT_FALSE(other.accessKeyReference()) << "an item of another group is not visible";
    const auto reference = ungrouped.accessKeyReference();
    ASSERT_TRUE(reference) << "without a group the query matches any group";
    EXPECT_EQ(ungrouped.readAccessKey(*reference).value(), kKeyA);
}

TEST_F(KeychainGroupsTest, ReferencesThatNameNoItemReadNothing) {
    KeychainStore store(keychain, defaults, std::nullopt);
    // The cases are an empty reference, text that is no path, a well-formed path without an item,
    // a path with an embedded NUL and the path of the service itself. The explicit length 27
    // counts 24 characters, the NUL and "/x"; without it the array would end at the NUL and repeat
    // the last case.
    for (const QByteArray& reference : {QByteArray(), QByteArray("not a path"), QByteArray("/org/freedesktop/secrets/collection/login/999999"),
                                        QByteArray("/org/freedesktop/secrets\0/x", 27), QByteArray("/org/freedesktop/secrets")}) {
        EXPECT_EQ(store.readAccessKey(reference).error().localizedDescription, "Код подключения недоступен")
            << reference.toStdString();
    }
}

}  // namespace
}  // namespace tavi
