// The account controller's rules over a scripted API: what each answer
// means for the session, the stored secrets and accountDeviceID, and which
// requests go out. How requests are sent and answers decoded is the HTTPS
// client's, tested against a real server (tests/integration/account).
#include "TaviVPN/account/account_controller.h"
#include "TaviVPN/account/fake_account_api.h"
#include "TaviVPN/account/keychain_store.h"
#include "platform/keychain/fake_keychain.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QSettings>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// Readable Russian in failure output.
void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace tavi {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Operation = std::function<QCoro::Task<>(AccountController&)>;

// Has to equal the token FakeAccountApi gives by default to an accepted code: the sign-in test
// compares the session, the keychain item and the later requests with it.
const QString kToken = QStringLiteral("session-token-1");

// The text comes back unchanged as the controller's message(), so a case can tell its own refusal
// from another failure.
Error refusal(int status, const char* text) { return httpStatusError(status, text); }

// The name of each request, in order.
std::vector<std::string> requests(const FakeAccountApi& api) {
    // Each call becomes one string, its parts joined by a space: a removal reads "removeDevice
    // D-1". A part that itself holds spaces, such as a device name, is not quoted.
    std::vector<std::string> out;
    for (const auto& call : api.calls) out.push_back(call.request.join(QLatin1Char(' ')).toStdString());
    return out;
}

// Keychain, settings and clock belong to the fixture and outlive the controller, so resetting the
// controller and calling start() again acts as a restart of the application over the same stored
// data.
class AccountRulesTest : public ::testing::Test {
protected:
    // Fixed names keep the registration request independent of the machine that runs the tests.
    // Both are given, and the sign-in test expects the pretty one to be sent.
    struct GivenNames final : DeviceNameSource {
        std::optional<QString> prettyHostName() const override { return QStringLiteral("Ноутбук Анны"); }
        std::optional<QString> staticHostName() const override { return QStringLiteral("anna-laptop"); }
    };

    // A controller over the store as it is now; `api` stays the test's to script.
    AccountController& start() {
        // The raw pointer is taken before ownership moves into the controller. Each start() makes
        // a new fake with default answers and no recorded calls, so scripting has to come after
        // it.
        auto owned = std::make_unique<FakeAccountApi>();
        api = owned.get();
        // The clock reads the fixture's now at each call, so a test moves time by assigning now,
        // with no waiting.
        AccountController::Options options{[this] { return now; }, std::chrono::milliseconds(20'000),
                                           std::make_shared<GivenNames>()};
        // make_unique builds the new controller before the assignment destroys the old one. Tests
        // that start again reset controller first, so that two never share the store.
        controller = std::make_unique<AccountController>(store, defaults, std::move(owned), options);
        return *controller;
    }

    // Signed in with this machine registered as D-1; no request recorded.
    AccountController& signedIn() {
        // Expects a store without a session token; with one, start() would already reload the
        // account. The sign-in runs through the controller instead of seeding the store, so token,
        // key and device ID are in place as a real sign-in leaves them.
        AccountController& c = start();
        QCoro::waitFor(c.requestCode(QStringLiteral("user@example.com")));
        QCoro::waitFor(c.verifyCode(QStringLiteral("123456")));
        // EXPECT and not ASSERT: a fatal assertion returns no value, which does not compile in a
        // function that returns a reference.
        EXPECT_EQ(c.message(), std::nullopt);
        EXPECT_EQ(c.accountDeviceID(), QStringLiteral("D-1"));
        api->calls.clear();
        return c;
    }

    // Reads the fake keychain directly, not through KeychainStore, so the tests see what was
    // really written. nullopt means there is no such item.
    std::optional<std::string> stored(const char* account) const {
        return keychain.text({KeychainStore::kService, account, std::nullopt});
    }

    // The order of these members matters. The settings file lies in dir, and store is built over
    // keychain and defaults; destruction runs in reverse, so the controller goes first and the
    // folder last.
    QTemporaryDir dir;
    QSettings defaults{dir.filePath(QStringLiteral("defaults.conf")), QSettings::IniFormat};
    keychain::FakeKeychain keychain;
    KeychainStore store{keychain, defaults, std::nullopt};
    QDateTime now{QDate(2026, 12, 16), QTime(9, 0), Qt::UTC};
    // Not owned: it dangles from controller.reset() until the next start().
    FakeAccountApi* api = nullptr;
    std::unique_ptr<AccountController> controller;
};

TEST_F(AccountRulesTest, SignInStoresTheSessionRegistersThisMachineAndCarriesTheToken) {
    AccountController& c = start();
    EXPECT_THAT(api->calls, IsEmpty()) << "no stored session: nothing to refresh";

    QCoro::waitFor(c.requestCode(QStringLiteral("user@example.com")));
    EXPECT_EQ(c.challengeID(), QStringLiteral("C-1"));
    // Counted from the fixture's clock: 09:00:00 plus the 60 seconds of the fake's answer gives
    // 09:01:00.
    EXPECT_EQ(c.retryAt(), now.addSecs(60));
    QCoro::waitFor(c.verifyCode(QStringLiteral("123456")));

    EXPECT_EQ(c.message(), std::nullopt);
    EXPECT_EQ(c.session(), kToken);
    EXPECT_EQ(stored(KeychainStore::kSessionAccount), kToken.toStdString());
    EXPECT_EQ(stored(KeychainStore::kAccessKeyAccount), std::string(64, 'a'));
    EXPECT_EQ(c.accountDeviceID(), QStringLiteral("D-1"));
    // An accepted code uses up its challenge; a refused one keeps it, as
    // CodeRequestsAndVerificationFollowTheChallenge checks.
    EXPECT_EQ(c.challengeID(), std::nullopt);
    ASSERT_EQ(c.devices().size(), 1);
    // The identifier is not a fixed value, so the expected registration request is built from what
    // the store holds.
    const QString installation = store.installationIdentifier();
    EXPECT_THAT(requests(*api), ElementsAre("requestCode user@example.com", "verifyCode C-1 123456",
                                            "registerDevice " + installation.toStdString() + " Ноутбук Анны",
                                            "devices"));
    // The two sign-in requests go out before there is a session; the token is carried from the
    // registration on.
    EXPECT_EQ(api->calls[0].session, std::nullopt);
    EXPECT_EQ(api->calls[1].session, std::nullopt);
    EXPECT_EQ(api->calls[2].session, kToken);
    EXPECT_EQ(api->calls[3].session, kToken);

    // A restart reads the stored session and reloads the account at once.
    controller.reset();
    AccountController& restarted = start();  // the scripted answers come at once
    // Nothing is awaited here: the reload begins inside start() and has ended by the time it
    // returns.
    EXPECT_FALSE(restarted.busy());
    EXPECT_THAT(requests(*api), ElementsAre("account", "devices"));
    EXPECT_EQ(api->calls[0].session, kToken);
    EXPECT_EQ(restarted.account()->email, QStringLiteral("user@example.com"));
}

// Which refusals end the session: a 401 outside sign-in and logout signs out
// locally and keeps this machine's key and accountDeviceID (the tunnel still
// starts); any other failure, and a 401 to sign-in or logout, keeps it.
TEST_F(AccountRulesTest, OnlyA401OutsideSignInAndLogoutEndsTheSession) {
    // script changes the fake's answers after a normal sign-in, operation then runs against them,
    // and sessionEnds is the expected value of every "is it gone" check below.
    struct Case {
        const char* name;
        std::function<void(FakeAccountApi::Answers&)> script;
        Operation operation;
        QString message;
        bool sessionEnds;
    };
    const Error expired = refusal(401, "Сессия истекла");
    const auto refresh = [](AccountController& c) { return c.refresh(); };
    // The two sign-out rows differ only in which request gets the 401: on the removal it ends the
    // session, on the logout it does not. In "devices 401" the account request has already
    // succeeded, and the session ends all the same.
    const std::vector<Case> cases = {
        {"account 401", [&](auto& a) { a.account = std::unexpected(expired); }, refresh, "Сессия истекла", true},
        {"devices 401", [&](auto& a) { a.devices = std::unexpected(expired); }, refresh, "Сессия истекла", true},
        {"registration 401", [&](auto& a) { a.registerDevice = std::unexpected(expired); },
         [](auto& c) { return c.connectThisDevice(); }, "Сессия истекла", true},
        {"revocation 401", [&](auto& a) { a.removeDevice = std::unexpected(expired); },
         [](auto& c) { return c.revokeDevice(QStringLiteral("D-2")); }, "Сессия истекла", true},
        {"sign-out's removal 401", [&](auto& a) { a.removeDevice = std::unexpected(expired); },
         [](auto& c) { return c.signOut(); }, "Сессия истекла", true},
        {"logout 401", [&](auto& a) { a.logout = std::unexpected(expired); }, [](auto& c) { return c.signOut(); },
         "Сессия истекла", false},
        {"account 403", [](auto& a) { a.account = std::unexpected(refusal(403, "Нет доступа")); }, refresh,
         "Нет доступа", false},
        {"account unreachable", [](auto& a) { a.account = std::unexpected(Error{"QNetworkReply", 1, "Нет сети"}); },
         refresh, "Нет сети", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller.reset();
        // Without this, start() would find the token a previous case left behind and reload the
        // account before the sign-in.
        store.deleteSessionToken();
        AccountController& account = signedIn();
        // Only now: signedIn() has just made this fake, and the sign-in itself needs the default
        // answers.
        c.script(api->answers);

        QCoro::waitFor(c.operation(account));
        EXPECT_EQ(account.message(), c.message);
        EXPECT_FALSE(account.busy());
        EXPECT_EQ(!account.session(), c.sessionEnds);
        EXPECT_EQ(!account.account(), c.sessionEnds);
        EXPECT_EQ(!stored(KeychainStore::kSessionAccount), c.sessionEnds);
        // Holds for "logout 401" too, where the removal has already succeeded: sign-out deletes
        // the key only after logout has succeeded as well.
        EXPECT_EQ(stored(KeychainStore::kAccessKeyAccount), std::string(64, 'a')) << "the key is kept";
        EXPECT_EQ(account.accountDeviceID(), QStringLiteral("D-1"));
        if (c.sessionEnds) {
            EXPECT_TRUE(account.devices().isEmpty());
            // The next request carries no token.
            api->answers = {};
            QCoro::waitFor(account.connectThisDevice());
            // Fatal, because back() on an empty list is undefined.
            ASSERT_FALSE(api->calls.empty());
            EXPECT_EQ(api->calls.back().session, std::nullopt);
        }
    }
}

// Sign-out revokes this machine first; a registration already gone (404) or
// one that cannot be named never blocks it, any other failure does.
TEST_F(AccountRulesTest, SignOutFirstRevokesThisMachine) {
    // storedID replaces the ID that the sign-in saved, and removal is the fake's answer should a
    // removal be sent at all.
    struct Case {
        const char* name;
        QString storedID;
        Result<void> removal;
        std::vector<std::string> requests;
        std::optional<QString> message;  // none: signed out
    };
    // "../account" would lead out of the devices path if put into it, so no removal is sent for
    // it, nor for an empty ID; logout still follows. After the 500 the logout is not sent and
    // everything stays stored.
    const std::vector<Case> cases = {
        {"removed", QStringLiteral("D-1"), ok(), {"removeDevice D-1", "logout"}, std::nullopt},
        {"already gone", QStringLiteral("D-1"), std::unexpected(refusal(404, "Устройство не найдено")),
         {"removeDevice D-1", "logout"}, std::nullopt},
        {"not a path segment", QStringLiteral("../account"), ok(), {"logout"}, std::nullopt},
        {"empty", QString(), ok(), {"logout"}, std::nullopt},
        {"server failure", QStringLiteral("D-1"), std::unexpected(refusal(500, "Сбой")), {"removeDevice D-1"},
         QStringLiteral("Сбой")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller.reset();
        store.deleteSessionToken();
        AccountController& account = signedIn();
        // Written behind the controller's back; it takes effect because sign-out uses the ID found
        // in the settings, not one remembered from the registration.
        defaults.setValue(KeychainStore::kAccountDeviceIDKey, c.storedID);
        api->answers.removeDevice = c.removal;

        QCoro::waitFor(account.signOut());
        EXPECT_EQ(account.message(), c.message);
        EXPECT_EQ(requests(*api), c.requests);
        const bool signedOut = !c.message;
        EXPECT_EQ(!account.session(), signedOut);
        EXPECT_EQ(!account.account(), signedOut);
        EXPECT_EQ(!stored(KeychainStore::kSessionAccount), signedOut);
        EXPECT_EQ(!stored(KeychainStore::kAccessKeyAccount), signedOut);
        // contains() and not an empty value: in the "empty" case the key exists with an empty
        // string, and sign-out has to remove the key itself.
        EXPECT_EQ(!defaults.contains(KeychainStore::kAccountDeviceIDKey), signedOut);
        if (signedOut) EXPECT_TRUE(account.devices().isEmpty());
    }
}

// Revoking a device removes this machine's key and accountDeviceID only when
// it is this machine; the list is reloaded either way.
TEST_F(AccountRulesTest, RevokingThisMachineForgetsItsKey) {
    for (const bool self : {false, true}) {
        SCOPED_TRACE(self ? "this machine" : "another device");
        controller.reset();
        store.deleteSessionToken();
        AccountController& account = signedIn();
        // D-1 is the ID that signedIn() registered for this machine.
        const QString id = self ? QStringLiteral("D-1") : QStringLiteral("D-2");
        QCoro::waitFor(account.revokeDevice(id));
        EXPECT_EQ(account.message(), std::nullopt);
        EXPECT_EQ(requests(*api), (std::vector<std::string>{"removeDevice " + id.toStdString(), "devices"}));
        EXPECT_EQ(!stored(KeychainStore::kAccessKeyAccount), self);
        EXPECT_EQ(account.accountDeviceID().isEmpty(), self);
        // Even revoking this machine keeps the user signed in; only its key and ID go.
        EXPECT_TRUE(account.session());
    }
}

// requestCode waits for retryAt, and a refused code keeps its challenge.
TEST_F(AccountRulesTest, CodeRequestsAndVerificationFollowTheChallenge) {
    AccountController& c = start();
    QCoro::waitFor(c.verifyCode(QStringLiteral("123456")));
    EXPECT_THAT(api->calls, IsEmpty()) << "no challenge: nothing to verify";

    QCoro::waitFor(c.requestCode(QStringLiteral("user@example.com")));
    // 09:00:59, one second before retryAt. The next step reaches 09:01:00 exactly, and a request
    // at retryAt itself is let through.
    now = now.addSecs(59);
    QCoro::waitFor(c.requestCode(QStringLiteral("user@example.com")));
    EXPECT_EQ(api->calls.size(), 1u) << "before retryAt";
    now = now.addSecs(1);
    api->answers.requestCode = CodeRequest{QStringLiteral("C-2"), 1e300};  // absurd: bounded, no overflow
    QCoro::waitFor(c.requestCode(QStringLiteral("user@example.com")));
    EXPECT_EQ(c.challengeID(), QStringLiteral("C-2"));
    // 1e300 seconds fits no 64-bit count. The bounded wait still has to end later than the year
    // 32026, that is 2026 plus 30,000.
    EXPECT_GT(c.retryAt(), now.addYears(30'000));

    // The 401 here means a wrong code, not an expired session: the challenge stays, so another
    // code can be tried without a new request.
    api->answers.verifyCode = std::unexpected(refusal(401, "Неверный код"));
    QCoro::waitFor(c.verifyCode(QStringLiteral("000000")));
    EXPECT_EQ(c.message(), QStringLiteral("Неверный код"));
    EXPECT_EQ(c.challengeID(), QStringLiteral("C-2"));
    EXPECT_FALSE(c.session());
    EXPECT_FALSE(stored(KeychainStore::kSessionAccount));
}

TEST_F(AccountRulesTest, EveryOperationIsDroppedWhileOneRuns) {
    AccountController& c = signedIn();
    // The fake now holds its answer, so refresh() stops at its first request. The task runs up to
    // there as soon as it is called, which is why busy() is already true before anything is
    // awaited.
    api->hold = true;
    auto running = c.refresh();
    ASSERT_TRUE(c.busy());
    ASSERT_THAT(requests(*api), ElementsAre("account"));

    // A known text shows whether a dropped operation clears or replaces the message.
    c.setMessage(QStringLiteral("прежний текст"));
    const std::vector<Operation> others = {
        [](auto& a) { return a.refresh(); },
        [](auto& a) { return a.requestCode(QStringLiteral("x@example.com")); },
        [](auto& a) { return a.verifyCode(QStringLiteral("1")); },
        [](auto& a) { return a.connectThisDevice(); },
        [](auto& a) { return a.revokeDevice(QStringLiteral("D-2")); },
        [](auto& a) { return a.signOut(); },
    };
    // Without a challenge verifyCode would send nothing anyway; with one set, only the running
    // operation can be what stops it.
    c.setChallengeID(QStringLiteral("C-1"));
    // Each returns at once. One that waited for the held answer would hang here, since release()
    // comes later.
    for (const auto& operation : others) QCoro::waitFor(operation(c));
    EXPECT_TRUE(c.busy());
    EXPECT_EQ(c.message(), QStringLiteral("прежний текст"));
    EXPECT_THAT(requests(*api), ElementsAre("account"));

    // Only now does refresh() get its account answer and go on to request the devices.
    api->release();
    QCoro::waitFor(running);
    EXPECT_FALSE(c.busy());
    EXPECT_EQ(c.message(), QStringLiteral("прежний текст")) << "success leaves the message alone";
    EXPECT_THAT(requests(*api), ElementsAre("account", "devices"));
}

}  // namespace
}  // namespace tavi

// GoogleTest on a Qt event loop: the controller's tasks run on the main thread.
int main(int argc, char** argv) {
    // Has to exist before any test runs, since waitFor() spins a Qt event loop of its own; that is
    // also why app.exec() is not called.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
