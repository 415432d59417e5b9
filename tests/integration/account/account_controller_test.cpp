// The account controller against a real HTTPS server on loopback: the API
// host name resolves to 127.0.0.1 and the server's certificate is signed by a
// private CA that only this test's mount namespace trusts (run_isolated.sh).
#include "TaviVPN/account/account_controller.h"
#include "TaviVPN/account/keychain_store.h"
#include "platform/keychain/fake_keychain.h"
#include "platform/keychain/secret_service_keychain.h"
#include "shared/uuid.h"
#include "tests/support/https/scripted_https_server.h"

#include <QCoro/QCoroTask>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>

// Readable Russian in failure output.
void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace tavi {
namespace {

using test::ScriptedHttpsServer;
using test::RecordedRequest;
using test::ScriptedResponse;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 64 characters in both cases, so the exact comparisons with the stored key would also show a
// change of case or length.
const std::string kKey1 = std::string(32, 'a') + std::string(32, 'F');
// Differs from kKey1, so after the second registration a key left over from the first cannot pass
// for the new one.
const std::string kKey2 = std::string(64, '7');

// With the variable unset the result would be "/server.crt" and the like. SetUp therefore checks
// the variable before its first call here.
std::string tlsFile(const char* name) {
    const QByteArray dir = qgetenv("TAVI_TEST_TLS_DIR");
    return dir.toStdString() + "/" + name;
}

// Fills just the first two members of ScriptedResponse. Cases that need another content type, a
// held answer or a dropped connection build the response themselves.
ScriptedResponse json(const nlohmann::json& body, unsigned status = 200) { return {status, body.dump()}; }

// Text for failure messages, one "METHOD target" line per request in recorded order, so a wrong
// request count also shows what was sent.
std::string summary(const std::vector<RecordedRequest>& requests) {
    std::string out;
    for (const auto& r : requests) out += r.method + " " + r.target + "\n";
    return out;
}

// The same text as summary(), kept as separate elements. Comparing the whole vector checks the
// order and the number of requests at once, so an extra request fails a test as surely as a
// missing one.
std::vector<std::string> lines(const std::vector<RecordedRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.method + " " + r.target);
    return out;
}

// Fixture with a scripted server, an in-memory keychain, settings in a temporary directory and a
// clock the test moves by hand. The declaration order of the members matters: store is built from
// *keychain and defaults, and defaults from dir, so each must come after what it uses. controller_
// comes last and is destroyed first, while the store, the clock and the server still exist.
class AccountControllerTest : public ::testing::Test {
protected:
    // The controller is deliberately not created here. Its constructor reacts to a stored session,
    // so a test must be able to arrange the store before the first call of controller().
    void SetUp() override {
        ASSERT_TRUE(qEnvironmentVariableIsSet("TAVI_TEST_TLS_DIR")) << "run through run_isolated.sh";
        server = std::make_unique<ScriptedHttpsServer>(tlsFile("server.crt"), tlsFile("server.key"));
        setSignInRoutes();
    }

    // Successful answers for the whole sign-in path. Setting a route again replaces its answer, so
    // this also undoes a failure that an earlier case put on one of these paths. Routes for other
    // paths, such as a DELETE of a device, are left as they are.
    void setSignInRoutes() {
        // retryAfter counts seconds from the test's clock: with now at 09:00:00, retryAt becomes
        // 09:01:00.
        server->setRoute("POST", "/v1/auth/request", json({{"challengeId", "C-1"}, {"retryAfter", 60}}));
        server->setRoute("POST", "/v1/auth/verify",
                         json({{"sessionToken", "session-token-1"}, {"account", {{"email", "user@example.com"}}}}));
        server->setRoute("POST", "/v1/devices", json({{"deviceId", "D-1"}, {"accessKey", kKey1}}));
        // D-1 is the identifier the registration answer gives to this machine; D-2 stands for
        // another device of the same account.
        setDeviceList({"D-1", "D-2"});
        server->setRoute("GET", "/v1/account", json({{"email", "user@example.com"}}));
        server->setRoute("POST", "/v1/auth/logout", json({{"ok", true}}));
    }

    // Starts from an explicit array, because a default-constructed json would be null and an empty
    // list would then go out as null instead of []. The fractional time shows that the decoder
    // takes a number that is not an integer.
    void setDeviceList(const std::vector<std::string>& ids) {
        auto devices = nlohmann::json::array();
        for (const auto& id : ids) devices.push_back({{"id", id}, {"name", "Mac"}, {"created", 1765000000.5}});
        server->setRoute("GET", "/v1/devices", json({{"devices", devices}}));
    }

    // Created on first use and then kept until restart(). A reference taken from here dangles
    // after restart(), so tests call controller() again each time or hold the reference where no
    // restart follows.
    AccountController& controller() {
        if (!controller_) controller_ = std::make_unique<AccountController>(store, defaults, options());
        return *controller_;
    }

    // This machine's names as the test gives them.
    struct GivenNames final : DeviceNameSource {
        // Both names are given and differ, so the registration body shows which one was chosen.
        // The Cyrillic text also has to survive the way into the JSON body as UTF-8.
        std::optional<QString> prettyHostName() const override { return QStringLiteral("Ноутбук Анны"); }
        std::optional<QString> staticHostName() const override { return QStringLiteral("anna-laptop"); }
    };

    // The clock is a lambda reading the fixture's now on each call, so assigning now moves time
    // for a controller that already exists. It captures this, hence the controller must not
    // outlive the fixture.
    AccountController::Options options() {
        return {[this] { return now; }, std::chrono::milliseconds(20'000), std::make_shared<GivenNames>()};
    }

    // A fresh controller over a signed-out store and the default routes.
    void restart() {
        // The controller goes first, since it holds the session in memory as well. The next
        // controller() then finds no token and sends no refresh that would mix with the requests
        // of the coming case.
        controller_.reset();
        store.deleteSessionToken();
        setSignInRoutes();
    }

    // Goes through the real exchange instead of planting a token. A successful verifyCode also
    // registers this machine and loads the device list, so four requests are made; they are
    // cleared at the end and a test counts from its own first request. Afterwards the store holds
    // the session token, kKey1 and D-1.
    void signIn() {
        QCoro::waitFor(controller().requestCode(QStringLiteral("user@example.com")));
        QCoro::waitFor(controller().verifyCode(QStringLiteral("123456")));
        ASSERT_TRUE(controller().account()) << controller().message().value_or(QString()).toStdString();
        server->clearRequests();
    }

    // Asks the fake keychain directly and not through KeychainStore, so a test sees what was
    // really written or deleted. An empty optional means there is no such item.
    std::optional<std::string> stored(const char* account) const {
        return keychain->text({KeychainStore::kService, account, std::nullopt});
    }

    // Turns a missing message into a visible text for comparisons and failure output. Where
    // absence itself is the expected result, the tests compare controller().message() with
    // nullopt.
    QString message() { return controller().message().value_or(QStringLiteral("<none>")); }

    QTemporaryDir dir;
    // An INI file inside dir keeps the test off the user's own settings, and it disappears with
    // the directory.
    QSettings defaults{dir.filePath("defaults.conf"), QSettings::IniFormat};
    std::unique_ptr<keychain::FakeKeychain> keychain = std::make_unique<keychain::FakeKeychain>();
    KeychainStore store{*keychain, defaults, std::nullopt};
    // A fixed moment in UTC: time stands still unless a test assigns a new value, so retryAt can
    // be compared exactly.
    QDateTime now = QDateTime(QDate(2026, 12, 16), QTime(9, 0), Qt::UTC);
    std::unique_ptr<ScriptedHttpsServer> server;
    std::unique_ptr<AccountController> controller_;
};

// The whole life of an account on this machine, with the real keyring.
TEST_F(AccountControllerTest, SignInRegisterListRevokeAndSignOut) {
    keychain::SecretServiceKeychain realKeychain;
    KeychainStore realStore(realKeychain, defaults, std::nullopt);
    // The real keyring may still hold items from an earlier run. Without these deletions the
    // controller below could find a session and start a refresh, and the check for no requests
    // would fail.
    realStore.deleteAccessKey();
    realStore.deleteSessionToken();
    // A controller of its own over realStore. The fixture's lazy one works on the fake keychain
    // and is not used in this test.
    AccountController account(realStore, defaults, options());
    EXPECT_FALSE(account.busy());
    EXPECT_THAT(server->requests(), IsEmpty()) << "no stored session: nothing to refresh";

    // The leading space and the capitals are intended: the body check further down expects them
    // unchanged.
    QCoro::waitFor(account.requestCode(QStringLiteral(" User@Example.com")));
    EXPECT_EQ(account.challengeID(), QStringLiteral("C-1"));
    EXPECT_EQ(account.retryAt(), now.addSecs(60));
    EXPECT_FALSE(account.account());

    // Attached after the code request, so it counts what verifyCode alone emits. One signal is
    // expected although that call makes three requests.
    QSignalSpy accountChanged(&account, &AccountController::accountChanged);
    QCoro::waitFor(account.verifyCode(QStringLiteral("123456")));
    EXPECT_EQ(account.message(), std::nullopt);
    EXPECT_FALSE(account.busy());
    ASSERT_TRUE(account.account());
    EXPECT_EQ(account.account()->email, QStringLiteral("user@example.com"));
    EXPECT_EQ(accountChanged.count(), 1);
    // A successful sign-in uses the challenge up. After a refused code it stays, as
    // WrongCodeShowsServerTextAndKeepsChallenge checks.
    EXPECT_EQ(account.challengeID(), std::nullopt);
    EXPECT_EQ(account.session(), QStringLiteral("session-token-1"));
    ASSERT_EQ(account.devices().size(), 2);
    EXPECT_EQ(account.devices()[1].id, QStringLiteral("D-2"));
    EXPECT_EQ(realStore.readSessionToken().value(), QStringLiteral("session-token-1"));
    EXPECT_EQ(account.accountDeviceID(), QStringLiteral("D-1"));
    // Read after the registration and kept, because the same value has to appear in the request
    // body and still be in the settings after sign-out.
    const QString installation = defaults.value("installationID").toString();
    EXPECT_TRUE(isCanonicalUUID(installation.toStdString()));

    // What the VPN controller does at connect time.
    const auto reference = realStore.accessKeyReference();
    // The reference is kept beyond this check: after this machine is revoked it is read again to
    // show that the item behind it is gone.
    ASSERT_TRUE(reference);
    EXPECT_EQ(realStore.readAccessKey(*reference).value().toStdString(), kKey1);

    // A copy, so the checks below look at the sign-in alone whatever is requested later.
    const auto requests = server->requests();
    EXPECT_THAT(lines(requests), ElementsAre("POST /v1/auth/request", "POST /v1/auth/verify", "POST /v1/devices",
                                             "GET /v1/devices"));
    // This includes the GET of the device list, which has no body.
    for (const auto& r : requests) EXPECT_EQ(r.contentType, "application/json") << r.target;
    EXPECT_EQ(requests[0].body, R"({"email":" User@Example.com"})") << "the e-mail exactly as typed";
    EXPECT_FALSE(requests[0].hasAuthorization);
    EXPECT_EQ(requests[1].body, R"({"challengeId":"C-1","code":"123456"})");
    EXPECT_FALSE(requests[1].hasAuthorization);
    // Compared as parsed JSON, so the order of the keys and the escaping of the Cyrillic name do
    // not matter. The two bodies above are compared as text.
    EXPECT_EQ(nlohmann::json::parse(requests[2].body),
              nlohmann::json({{"installationId", installation.toStdString()}, {"name", "Ноутбук Анны"}}))
        << "the pretty host name";
    EXPECT_EQ(requests[2].authorization, "Bearer session-token-1");
    EXPECT_EQ(requests[3].authorization, "Bearer session-token-1");
    EXPECT_TRUE(requests[3].body.empty());

    // A restart: the stored session is read and the account reloaded at once.
    server->clearRequests();
    {
        AccountController restarted(realStore, defaults, options());
        EXPECT_TRUE(restarted.busy()) << "refresh starts at creation";
        // The change to busy happened inside the constructor, before this spy existed. The first
        // signal it can catch is therefore the return to idle, which comes once both answers have
        // been handled in the event loop.
        QSignalSpy idle(&restarted, &AccountController::busyChanged);
        ASSERT_TRUE(idle.wait(10'000));
        EXPECT_EQ(restarted.account()->email, QStringLiteral("user@example.com"));
        EXPECT_EQ(restarted.devices().size(), 2);
        EXPECT_THAT(lines(server->requests()), ElementsAre("GET /v1/account", "GET /v1/devices"));
        EXPECT_EQ(server->requests()[0].authorization, "Bearer session-token-1") << "the stored token";
        EXPECT_EQ(server->requests()[0].contentType, "application/json");
    }

    // Revoking another device leaves this machine's key alone.
    server->clearRequests();
    server->setRoute("DELETE", "/v1/devices/D-2", json({{"ok", true}}));
    // Must be set before the call: after a successful revocation the controller loads the list
    // again, and the size of 1 checked below comes from that reload.
    setDeviceList({"D-1"});
    QCoro::waitFor(account.revokeDevice(QStringLiteral("D-2")));
    EXPECT_EQ(account.message(), std::nullopt);
    EXPECT_TRUE(realStore.accessKeyReference());
    EXPECT_EQ(account.devices().size(), 1);

    // Revoking this machine deletes its key and accountDeviceID.
    server->setRoute("DELETE", "/v1/devices/D-1", json({{"ok", false}}));  // the value is not examined
    setDeviceList({});
    QCoro::waitFor(account.revokeDevice(QStringLiteral("D-1")));
    EXPECT_EQ(account.message(), std::nullopt);
    // Uses the reference taken before the revocation, so it proves that the item was deleted and
    // not merely that no new reference is handed out.
    EXPECT_EQ(realStore.readAccessKey(*reference).error().localizedDescription, "Код подключения недоступен");
    // The controller reports a missing identifier as an empty string, while in the settings the
    // entry itself is removed, which the next line checks.
    EXPECT_EQ(account.accountDeviceID(), QString());
    EXPECT_FALSE(defaults.contains("accountDeviceID"));
    EXPECT_TRUE(account.devices().isEmpty());

    // Registering again.
    server->setRoute("POST", "/v1/devices", json({{"deviceId", "D-3"}, {"accessKey", kKey2}}));
    setDeviceList({"D-3"});
    QCoro::waitFor(account.connectThisDevice());
    EXPECT_EQ(account.message(), std::nullopt);
    EXPECT_EQ(account.accountDeviceID(), QStringLiteral("D-3"));
    // Takes a new reference, since the earlier one belonged to the deleted key. Expecting kKey2
    // shows that the key comes from the second registration.
    EXPECT_EQ(realStore.readAccessKey(realStore.accessKeyReference().value()).value().toStdString(), kKey2);

    server->clearRequests();
    server->setRoute("DELETE", "/v1/devices/D-3", json({{"ok", true}}));
    // Remembered to show that sign-out does not shorten the wait for a new code: the value from
    // the first code request, 09:01:00, must still be there afterwards.
    const QDateTime retryAt = account.retryAt();
    QCoro::waitFor(account.signOut());
    EXPECT_EQ(account.message(), std::nullopt);
    // The order is part of the contract: the device is removed first, while the session token
    // still authorises the request, and the logout that ends the session comes last.
    EXPECT_THAT(lines(server->requests()), ElementsAre("DELETE /v1/devices/D-3", "POST /v1/auth/logout"));
    for (const auto& r : server->requests()) {
        EXPECT_EQ(r.contentType, "application/json") << "also without a body";
        // A request of a method without content carries no Content-Length
        // (not even 0); a POST always does.
        EXPECT_EQ(r.hasContentLength, r.method == "POST") << r.method << ' ' << r.target;
    }
    EXPECT_EQ(server->requests()[0].authorization, "Bearer session-token-1");
    EXPECT_EQ(server->requests()[1].authorization, "Bearer session-token-1");
    EXPECT_TRUE(server->requests()[1].body.empty());
    EXPECT_FALSE(account.account());
    EXPECT_FALSE(account.session());
    EXPECT_TRUE(account.devices().isEmpty());
    EXPECT_FALSE(realStore.readSessionToken());
    EXPECT_FALSE(realStore.accessKeyReference());
    EXPECT_FALSE(defaults.contains("accountDeviceID"));
    EXPECT_EQ(defaults.value("installationID").toString(), installation) << "survives sign-out";
    EXPECT_EQ(account.retryAt(), retryAt);

    // Signed out: a new controller has nothing to refresh.
    server->clearRequests();
    // Built over the same store and settings as before, so it shows that sign-out also cleared
    // what a restart would read.
    AccountController afterSignOut(realStore, defaults, options());
    EXPECT_FALSE(afterSignOut.busy());
    EXPECT_THAT(server->requests(), IsEmpty());
}

// A 401 from the verify call means a wrong code and not an expired session, so the server's text
// is shown and the challenge survives for another try.
TEST_F(AccountControllerTest, WrongCodeShowsServerTextAndKeepsChallenge) {
    QCoro::waitFor(controller().requestCode(QStringLiteral("user@example.com")));
    server->setRoute("POST", "/v1/auth/verify", json({{"error", "Неверный код"}}, 401));
    QCoro::waitFor(controller().verifyCode(QStringLiteral("000000")));
    EXPECT_EQ(message(), QStringLiteral("Неверный код"));
    EXPECT_EQ(controller().challengeID(), QStringLiteral("C-1"));
    EXPECT_FALSE(controller().session());
    EXPECT_FALSE(controller().account());
    EXPECT_FALSE(stored(KeychainStore::kSessionAccount));

    // The corrected code goes out with the same challenge.
    setSignInRoutes();
    QCoro::waitFor(controller().verifyCode(QStringLiteral("123456")));
    EXPECT_EQ(controller().message(), std::nullopt);
    EXPECT_TRUE(controller().account());
    // The last request of a complete sign-in is the GET of the device list, so the second attempt
    // ran all the way through registration.
    EXPECT_EQ(server->requests().back().target, "/v1/devices");
}

// Without a challenge there is nothing to send the code with. The call returns before any request
// and leaves busy false.
TEST_F(AccountControllerTest, VerifyWithoutChallengeDoesNothing) {
    QCoro::waitFor(controller().verifyCode(QStringLiteral("123456")));
    EXPECT_THAT(server->requests(), IsEmpty());
    EXPECT_FALSE(controller().busy());
}

// A 401 from these calls ends the session on this machine: token, account and device list go. The
// access key and the device identifier stay, because they belong to the registration and not to
// the session.
TEST_F(AccountControllerTest, ExpiredSessionOutsideAuthResetsSessionButKeepsDeviceKey) {
    struct Case {
        const char* name;
        std::function<QCoro::Task<>(AccountController&)> operation;
        std::string method, target;
        ScriptedResponse response;
        QString message;
    };
    // In the first case GET /v1/account succeeds and the device list then answers 401, so the
    // account just loaded has to be dropped too. The second has an HTML body without an error
    // text, which leads to the general message. The third shows that sign-out stops at a 401 on
    // its DELETE.
    const std::vector<Case> cases = {
        {"devices list", [](AccountController& c) { return c.refresh(); }, "GET", "/v1/devices",
         json({{"error", "Сессия истекла"}}, 401), QStringLiteral("Сессия истекла")},
        {"account", [](AccountController& c) { return c.refresh(); }, "GET", "/v1/account",
         {401, "<html>401</html>", "text/html"}, QStringLiteral("Сервис временно недоступен")},
        {"sign-out's delete", [](AccountController& c) { return c.signOut(); }, "DELETE", "/v1/devices/D-1",
         json({{"error", "Сессия истекла"}}, 401), QStringLiteral("Сессия истекла")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        signIn();
        // Set after signIn(), which itself loads the device list and would otherwise run into the
        // 401.
        server->setRoute(c.method, c.target, c.response);

        QCoro::waitFor(c.operation(controller()));
        EXPECT_EQ(message(), c.message);
        EXPECT_FALSE(controller().session());
        EXPECT_FALSE(controller().account());
        EXPECT_TRUE(controller().devices().isEmpty());
        EXPECT_FALSE(stored(KeychainStore::kSessionAccount));
        EXPECT_EQ(stored(KeychainStore::kAccessKeyAccount), kKey1);
        EXPECT_EQ(controller().accountDeviceID(), QStringLiteral("D-1"));
        EXPECT_FALSE(controller().busy());

        // The next request carries no token.
        server->clearRequests();
        // The registration is attempted even without a session. Only the first request is
        // examined, for the absence of an Authorization header.
        QCoro::waitFor(controller().connectThisDevice());
        ASSERT_FALSE(server->requests().empty());
        EXPECT_FALSE(server->requests().front().hasAuthorization);
    }
}

// The logout call is the exception to the 401 rule of the previous test: its refusal is shown as a
// message, and session, account and stored token stay as they were.
TEST_F(AccountControllerTest, UnauthorizedLogoutResetsNothing) {
    // Signed in, but this machine's registration failed: sign-out sends only the logout.
    server->setRoute("POST", "/v1/devices", json({{"error", "Слишком много устройств"}}, 403));
    // The refused registration does not undo the sign-in. The account is set and the message
    // carries the registration's error.
    QCoro::waitFor(controller().requestCode(QStringLiteral("user@example.com")));
    QCoro::waitFor(controller().verifyCode(QStringLiteral("123456")));
    EXPECT_EQ(message(), QStringLiteral("Слишком много устройств"));
    ASSERT_TRUE(controller().account());
    EXPECT_EQ(controller().accountDeviceID(), QString());

    server->clearRequests();
    server->setRoute("POST", "/v1/auth/logout", json({{"error", "Сессия истекла"}}, 401));
    QCoro::waitFor(controller().signOut());
    // With no device identifier there is nothing to remove, so sign-out starts directly with the
    // logout.
    EXPECT_THAT(lines(server->requests()), ElementsAre("POST /v1/auth/logout"));
    EXPECT_EQ(message(), QStringLiteral("Сессия истекла"));
    EXPECT_EQ(controller().session(), QStringLiteral("session-token-1"));
    EXPECT_TRUE(controller().account());
    EXPECT_EQ(stored(KeychainStore::kSessionAccount), "session-token-1");
}

// Sign-out clears local data only after the logout has succeeded. Here the DELETE went through but
// the logout got a 502, so the key and D-1 are still present and the second attempt has to repeat
// both steps.
TEST_F(AccountControllerTest, FailedLogoutKeepsEverythingAndTheRetrySendsTheDeleteAgain) {
    signIn();
    server->setRoute("DELETE", "/v1/devices/D-1", json({{"ok", true}}));
    server->setRoute("POST", "/v1/auth/logout", {502, "<html><body>Bad Gateway</body></html>", "text/html"});
    QCoro::waitFor(controller().signOut());
    EXPECT_EQ(message(), QStringLiteral("Сервис временно недоступен"));
    EXPECT_TRUE(controller().account());
    EXPECT_EQ(stored(KeychainStore::kAccessKeyAccount), kKey1);
    EXPECT_EQ(controller().accountDeviceID(), QStringLiteral("D-1"));

    server->setRoute("POST", "/v1/auth/logout", json({{"ok", true}}));
    QCoro::waitFor(controller().signOut());
    EXPECT_EQ(controller().message(), std::nullopt);
    // The requests are not cleared between the attempts, so the list shows both: two requests from
    // the failed one and two from the retry.
    EXPECT_THAT(lines(server->requests()), ElementsAre("DELETE /v1/devices/D-1", "POST /v1/auth/logout",
                                                       "DELETE /v1/devices/D-1", "POST /v1/auth/logout"));
    EXPECT_FALSE(controller().account());
}

// This machine's registration that is already gone (revoked from another
// device) or that names nothing the server could remove never blocks sign-out.
TEST_F(AccountControllerTest, SignOutGoesOnWhenThisDeviceIsGoneOrCannotBeNamed) {
    struct Case {
        const char* name;
        QString storedID;
        std::optional<ScriptedResponse> deleteAnswer;  // none: no DELETE may go out
        std::vector<std::string> requests;
    };
    // Two kinds of case: a 404 counts as already removed whatever its body says, and an identifier
    // that cannot be a path segment is never sent. In both, sign-out continues with the logout.
    const std::vector<Case> cases = {
        {"404 with the server's text", QStringLiteral("D-1"), json({{"error", "Устройство не найдено"}}, 404),
         {"DELETE /v1/devices/D-1", "POST /v1/auth/logout"}},
        {"404 without a body", QStringLiteral("D-1"), ScriptedResponse{404, "", ""},
         {"DELETE /v1/devices/D-1", "POST /v1/auth/logout"}},
        {"not a path segment", QStringLiteral("../account"), std::nullopt, {"POST /v1/auth/logout"}},
        {"empty", QString(), std::nullopt, {"POST /v1/auth/logout"}},
        {"not ASCII", QStringLiteral("устройство"), std::nullopt, {"POST /v1/auth/logout"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        signIn();
        // Written after signIn(), which has just stored D-1. The controller must take the changed
        // value from the settings when it signs out.
        defaults.setValue(KeychainStore::kAccountDeviceIDKey, c.storedID);
        if (c.deleteAnswer) server->setRoute("DELETE", "/v1/devices/" + c.storedID.toStdString(), *c.deleteAnswer);

        QCoro::waitFor(controller().signOut());
        EXPECT_EQ(controller().message(), std::nullopt);
        // The exact list is what proves that no DELETE went out for the last three cases.
        EXPECT_EQ(lines(server->requests()), c.requests);
        EXPECT_FALSE(controller().account());
        EXPECT_FALSE(controller().session());
        EXPECT_FALSE(stored(KeychainStore::kSessionAccount));
        // The key is deleted even where no DELETE was sent, so no local registration remains after
        // sign-out.
        EXPECT_FALSE(stored(KeychainStore::kAccessKeyAccount));
        EXPECT_FALSE(defaults.contains(KeychainStore::kAccountDeviceIDKey));
    }

    // Any other failure of that step still stops sign-out.
    restart();
    signIn();
    // A 500 does not tell whether the device is gone. Sign-out stops there, shows the server's
    // text and never sends the logout.
    server->setRoute("DELETE", "/v1/devices/D-1", {500, R"({"error":"Сбой"})"});
    QCoro::waitFor(controller().signOut());
    EXPECT_EQ(message(), QStringLiteral("Сбой")) << "other failures still stop sign-out";
    EXPECT_TRUE(controller().account());
    EXPECT_THAT(lines(server->requests()), ElementsAre("DELETE /v1/devices/D-1"));
}

// How responses are judged, one request each.
TEST_F(AccountControllerTest, ResponsesAreJudgedByStatusAndDecodedStrictly) {
    struct Case {
        const char* name;
        std::string method, target;
        ScriptedResponse response;
        std::function<QCoro::Task<>(AccountController&)> operation;
        std::optional<QString> message;  // none: success; empty text: any decoding error
    };
    // A null QString marks the cases where some decoding error is expected, and it differs from
    // nullopt, which means success. The loop tests for nullopt first, then for empty text, and
    // compares anything else exactly.
    const QString decodingError;
    // The status is judged before the body: outside 2xx, a text in "error" is shown and anything
    // else, including the number 5, gives the general message. With a 2xx the body must decode, so
    // an empty 204 fails, while {"ok":false} passes because the field just has to be present. D-9
    // is not this machine's identifier, so these revocations must leave kKey1 alone.
    const std::vector<Case> cases = {
        {"502 HTML", "GET", "/v1/account", {502, "<html><body>Bad Gateway</body></html>", "text/html"},
         [](auto& c) { return c.refresh(); }, QStringLiteral("Сервис временно недоступен")},
        {"500 empty", "GET", "/v1/account", {500, "", ""}, [](auto& c) { return c.refresh(); },
         QStringLiteral("Сервис временно недоступен")},
        {"error of wrong type", "GET", "/v1/account", json({{"error", 5}}, 500), [](auto& c) { return c.refresh(); },
         QStringLiteral("Сервис временно недоступен")},
        {"server's text", "DELETE", "/v1/devices/D-9", json({{"error", "Устройство не найдено"}}, 404),
         [](auto& c) { return c.revokeDevice(QStringLiteral("D-9")); }, QStringLiteral("Устройство не найдено")},
        {"204 empty on DELETE", "DELETE", "/v1/devices/D-9", {204, "", ""},
         [](auto& c) { return c.revokeDevice(QStringLiteral("D-9")); }, decodingError},
        {"ok false is success", "DELETE", "/v1/devices/D-9", json({{"ok", false}}),
         [](auto& c) { return c.revokeDevice(QStringLiteral("D-9")); }, std::nullopt},
        {"ok missing", "DELETE", "/v1/devices/D-9", json({{"done", true}}),
         [](auto& c) { return c.revokeDevice(QStringLiteral("D-9")); }, decodingError},
        {"device created as text", "GET", "/v1/devices",
         json({{"devices", {{{"id", "D-1"}, {"name", "Mac"}, {"created", "yesterday"}}}}}),
         [](auto& c) { return c.refresh(); }, decodingError},
        {"account email missing", "GET", "/v1/account", json({{"mail", "x"}}), [](auto& c) { return c.refresh(); },
         decodingError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        signIn();
        // Replaces the answer only after sign-in has finished, since sign-in uses GET /v1/devices
        // as well.
        server->setRoute(c.method, c.target, c.response);
        QCoro::waitFor(c.operation(controller()));
        EXPECT_FALSE(controller().busy());
        if (!c.message) {
            EXPECT_EQ(controller().message(), std::nullopt);
        } else if (c.message->isEmpty()) {
            ASSERT_TRUE(controller().message());
            // Only the fixed beginning is compared. The rest is the JSON library's own wording and
            // differs from case to case.
            EXPECT_THAT(controller().message()->toStdString(), ::testing::StartsWith("Некорректный ответ сервера: [json.exception."));
        } else {
            EXPECT_EQ(controller().message(), c.message);
        }
        EXPECT_EQ(stored(KeychainStore::kAccessKeyAccount), kKey1) << "another device's revocation never touches it";
        EXPECT_TRUE(controller().session()) << "no 401, no reset";
    }
}

// A garbled body around a secret: the reader's description is shown, but
// never the piece of the body it quotes.
TEST_F(AccountControllerTest, DecodingErrorsNeverQuoteSecrets) {
    const std::string token = "secret-session-token";
    // Each body breaks at a different point: a raw control character inside the token's string, a
    // stray x after the complete token, and an invalid escape at the end of the key. In each the
    // secret has already been read when the parser stops, so it could land in the quoted part of
    // the parser's description.
    const struct {
        const char* name;
        std::string method, target, body;
        std::function<QCoro::Task<>(AccountController&)> operation;
        std::string secret;
    } cases[] = {
        {"token with a control character", "POST", "/v1/auth/verify", "{\"sessionToken\":\"" + token + "\x01\"}",
         [](auto& c) { return c.verifyCode(QStringLiteral("123456")); }, token},
        {"token followed by junk", "POST", "/v1/auth/verify", "{\"sessionToken\":\"" + token + "\" x}",
         [](auto& c) { return c.verifyCode(QStringLiteral("123456")); }, token},
        {"access key with a bad escape", "POST", "/v1/devices", "{\"deviceId\":\"D-1\",\"accessKey\":\"" + kKey2 + "\\q\"}",
         [](auto& c) { return c.connectThisDevice(); }, kKey2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        // Gives verifyCode the challenge it needs; without one it would return without a request.
        // The access key case does not use the challenge and runs without a session.
        QCoro::waitFor(controller().requestCode(QStringLiteral("user@example.com")));
        server->setRoute(c.method, c.target, {200, c.body});
        QCoro::waitFor(c.operation(controller()));
        ASSERT_TRUE(controller().message());
        const std::string shown = controller().message()->toStdString();
        // The error code and the position remain in the message, so a broken answer can still be
        // diagnosed without its content.
        EXPECT_THAT(shown, ::testing::StartsWith("Некорректный ответ сервера: [json.exception.parse_error.101] parse error at line 1"));
        // Looks for the first 8 characters, "secret-s" or "77777777", so that a shortened
        // quotation of the secret is caught as well.
        EXPECT_THAT(shown, ::testing::Not(::testing::HasSubstr(c.secret.substr(0, 8))));
    }
}

// A body of null is a valid answer meaning that there is no account. It clears the account without
// a message, keeps the session and does not stop the device list from being loaded.
TEST_F(AccountControllerTest, NullAccountMeansNoAccountAndNoError) {
    signIn();
    server->setRoute("GET", "/v1/account", {200, "null"});
    QCoro::waitFor(controller().refresh());
    EXPECT_EQ(controller().message(), std::nullopt);
    EXPECT_FALSE(controller().account());
    EXPECT_TRUE(controller().session()) << "token without account";
    EXPECT_THAT(lines(server->requests()), ElementsAre("GET /v1/account", "GET /v1/devices"));
}

// The whole answer has to decode before any of it is used: C-1 arrives intact, yet no challenge is
// set and retryAt does not move.
TEST_F(AccountControllerTest, RetryAfterOfWrongTypeFailsDecoding) {
    server->setRoute("POST", "/v1/auth/request", json({{"challengeId", "C-1"}, {"retryAfter", "60"}}));
    QCoro::waitFor(controller().requestCode(QStringLiteral("user@example.com")));
    ASSERT_TRUE(controller().message());
    // The description names the field that did not fit.
    EXPECT_THAT(controller().message()->toStdString(), ::testing::HasSubstr("retryAfter"));
    EXPECT_EQ(controller().challengeID(), std::nullopt);
    EXPECT_LT(controller().retryAt(), now);

    // This request can go out without moving the clock, because the failed one before it set no
    // waiting time.
    server->setRoute("POST", "/v1/auth/request", json({{"challengeId", "C-1"}, {"retryAfter", true}}));
    QCoro::waitFor(controller().requestCode(QStringLiteral("user@example.com")));
    EXPECT_EQ(controller().challengeID(), std::nullopt) << "a boolean is no number either";
}

// A request before retryAt is dropped without a trace: no busy signal, no change of message and no
// request, even for another address.
TEST_F(AccountControllerTest, RequestCodeBeforeRetryAtSendsNothing) {
    QCoro::waitFor(controller().requestCode(QStringLiteral("user@example.com")));
    ASSERT_EQ(controller().retryAt(), now.addSecs(60));
    // A marker text: a dropped call must not clear it, while a request that is really carried out
    // may.
    controller().setMessage(QStringLiteral("прежний текст"));

    now = now.addSecs(59);
    QSignalSpy busy(&controller(), &AccountController::busyChanged);
    QCoro::waitFor(controller().requestCode(QStringLiteral("other@example.com")));
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(busy.count(), 0);
    EXPECT_EQ(controller().message(), QStringLiteral("прежний текст"));

    // 59 + 1 = 60 seconds, exactly retryAt, so this pins the limit: the request is allowed at that
    // moment and not only after it.
    now = now.addSecs(1);
    server->setRoute("POST", "/v1/auth/request", json({{"challengeId", "C-2"}, {"retryAfter", 0}}));
    QCoro::waitFor(controller().requestCode(QStringLiteral("other@example.com")));
    EXPECT_EQ(server->requests().size(), 2u);
    EXPECT_EQ(server->requests().back().body, R"({"email":"other@example.com"})");
    EXPECT_EQ(controller().challengeID(), QStringLiteral("C-2"));

    // retryAfter 0: the next request may go at once.
    QCoro::waitFor(controller().requestCode(QStringLiteral("other@example.com")));
    EXPECT_EQ(server->requests().size(), 3u);
}

TEST_F(AccountControllerTest, EveryOperationIsDroppedWhileBusy) {
    signIn();
    // The last value, true, makes the server hold its answer until releaseHeld(), which keeps the
    // controller busy for as long as the checks below need.
    server->setRoute("GET", "/v1/account", {200, R"({"email":"user@example.com"})", "application/json", true});
    // The task runs up to its first wait as soon as it is called, so busy is already true on the
    // next line. It is kept in a variable and awaited at the end.
    auto running = controller().refresh();
    ASSERT_TRUE(controller().busy());
    // Let the held request reach the server.
    for (int i = 0; i < 200 && server->requests().empty(); ++i) QTest::qWait(10);
    // The wait above lasts at most 200 times 10 ms, about 2 s. This check separates a request that
    // never arrived from a later wrong count.
    ASSERT_EQ(server->requests().size(), 1u);

    controller().setMessage(QStringLiteral("прежний текст"));
    QCoro::waitFor(controller().refresh());
    QCoro::waitFor(controller().requestCode(QStringLiteral("x@example.com")));
    // Without a challenge verifyCode would do nothing anyway. Setting one makes sure that it is
    // busy which stops the call.
    controller().setChallengeID(QStringLiteral("C-1"));
    QCoro::waitFor(controller().verifyCode(QStringLiteral("1")));
    QCoro::waitFor(controller().connectThisDevice());
    QCoro::waitFor(controller().revokeDevice(QStringLiteral("D-2")));
    QCoro::waitFor(controller().signOut());
    EXPECT_TRUE(controller().busy());
    EXPECT_EQ(controller().message(), QStringLiteral("прежний текст"));
    // Still the one held request: the six calls above were dropped and not queued, and the final
    // list confirms that none of them ran later either.
    EXPECT_EQ(server->requests().size(), 1u) << summary(server->requests());

    server->releaseHeld();
    // The refresh now continues with the device list, which is why two requests are expected
    // below.
    QCoro::waitFor(running);
    EXPECT_FALSE(controller().busy());
    EXPECT_EQ(controller().message(), QStringLiteral("прежний текст")) << "success leaves the message alone";
    EXPECT_THAT(lines(server->requests()), ElementsAre("GET /v1/account", "GET /v1/devices"));
}

TEST_F(AccountControllerTest, DeviceIdentifiersThatAreNoPlainPathSegmentAreNotSent) {
    signIn();
    // Each of these would change the path or be no plain segment: "." and ".." move within it, "/"
    // splits it, "?" and "#" end it, and "%2e%2e" decodes to "..". The identifier is refused
    // before any request is made.
    for (const QString& id : {QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("../account"),
                             QStringLiteral("a/b"), QStringLiteral("a b"), QStringLiteral("a?b"), QStringLiteral("a#b"),
                             QStringLiteral("%2e%2e"), QStringLiteral("устройство")}) {
        SCOPED_TRACE(id.toStdString());
        QCoro::waitFor(controller().revokeDevice(id));
        EXPECT_EQ(message(), QStringLiteral("Некорректный идентификатор устройства"));
        EXPECT_THAT(server->requests(), IsEmpty());
    }
    // Sub-delimiters and the like are path characters and go out verbatim.
    server->setRoute("DELETE", "/v1/devices/a:b@c!$&'()*+,;=-._~", json({{"ok", true}}));
    QCoro::waitFor(controller().revokeDevice(QStringLiteral("a:b@c!$&'()*+,;=-._~")));
    // The message left by the last refused identifier is gone, so this call cleared it and
    // succeeded.
    EXPECT_EQ(controller().message(), std::nullopt);
    EXPECT_THAT(lines(server->requests()),
                ElementsAre("DELETE /v1/devices/a:b@c!$&'()*+,;=-._~", "GET /v1/devices"));
}

TEST_F(AccountControllerTest, TransportFailuresShowTheClientsOwnText) {
    // A server whose certificate no trusted CA signed: verification stays on.
    server.reset();
    {
        // Takes the place of the fixture's server, which had to be destroyed first. It lives only
        // in this block, so afterwards connections find nobody listening.
        ScriptedHttpsServer untrusted(tlsFile("untrusted.crt"), tlsFile("untrusted.key"));
        QCoro::waitFor(controller().requestCode(QStringLiteral("user@example.com")));
        ASSERT_TRUE(controller().message());
        // The message is the client's own Russian text followed by the reason from Qt. Only the
        // fixed beginning and one word of the reason are compared.
        EXPECT_THAT(controller().message()->toStdString(),
                    ::testing::StartsWith("Не удалось установить защищённое соединение: "));
        EXPECT_THAT(controller().message()->toStdString(), ::testing::HasSubstr("SSL")) << "Qt's own reason follows";
        // The handshake fails before HTTP begins, so the e-mail address never reaches this server.
        EXPECT_THAT(untrusted.requests(), IsEmpty());
    }
    // Nobody listening.
    QCoro::waitFor(controller().requestCode(QStringLiteral("user@example.com")));
    // This second code request was not held back by retryAt, since the failed first one did not
    // set it.
    ASSERT_TRUE(controller().message());
    EXPECT_THAT(controller().message()->toStdString(), ::testing::StartsWith("Сервер отклонил соединение: "));
    EXPECT_THAT(controller().message()->toStdString(), ::testing::HasSubstr("refused"));
    EXPECT_EQ(controller().challengeID(), std::nullopt);
    EXPECT_FALSE(controller().busy());
}

// A server that reads the request and closes the connection without an
// answer gets that request once: it is never sent again behind the user's back.
TEST_F(AccountControllerTest, DroppedConnectionIsAFailureAndTheRequestIsNotRepeated) {
    struct Case {
        const char* name;
        std::string method, target;
        std::function<QCoro::Task<>(AccountController&)> operation;
    };
    const std::vector<Case> cases = {
        {"code request", "POST", "/v1/auth/request",
         [](auto& c) { return c.requestCode(QStringLiteral("user@example.com")); }},
        {"account", "GET", "/v1/account", [](auto& c) { return c.refresh(); }},
        {"registration", "POST", "/v1/devices", [](auto& c) { return c.connectThisDevice(); }},
        {"revocation", "DELETE", "/v1/devices/D-2", [](auto& c) { return c.revokeDevice(QStringLiteral("D-2")); }},
        {"logout", "POST", "/v1/auth/logout", [](auto& c) { return c.signOut(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        signIn();
        now = now.addSecs(3600);  // past retryAt
        // Without this route the logout case would stop at the DELETE and never reach the request
        // whose connection is dropped.
        server->setRoute("DELETE", "/v1/devices/D-1", json({{"ok", true}}));  // sign-out's first step
        ScriptedResponse dropped;
        dropped.drop = true;
        server->setRoute(c.method, c.target, dropped);

        QCoro::waitFor(c.operation(controller()));
        const auto requests = server->requests();
        // Counts the one method and target under test, because sign-out sends a DELETE before the
        // logout. A count of 2 would mean a silent repeat, for instance a second code mailed to
        // the user.
        EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                                [&](const RecordedRequest& r) { return r.method == c.method && r.target == c.target; }),
                  1)
            << summary(requests);
        EXPECT_FALSE(controller().busy());
        ASSERT_TRUE(controller().message()) << "the failure is shown";
        EXPECT_EQ(controller().message(), QStringLiteral("Сервер закрыл соединение, не ответив на запрос"));
        // No answer says nothing about the session, so unlike a 401 it leaves the token in place.
        EXPECT_TRUE(controller().session()) << "a dropped connection is no sign-out";
    }
}

TEST_F(AccountControllerTest, RedirectsAreFollowedOnlyWithinTheAPIHost) {
    signIn();
    // Within the API host: followed, the token goes along.
    ScriptedResponse moved{307, "", ""};
    // Absolute address with the same host name as the original request, which is the condition for
    // following it.
    moved.location = "https://api.tavi.test/v1/account-moved";
    server->setRoute("GET", "/v1/account", moved);
    server->setRoute("GET", "/v1/account-moved", json({{"email", "moved@example.com"}}));
    QCoro::waitFor(controller().refresh());
    EXPECT_EQ(controller().message(), std::nullopt);
    ASSERT_TRUE(controller().account());
    EXPECT_EQ(controller().account()->email, QStringLiteral("moved@example.com"));
    // At least two, because the refresh goes on with the device list after the redirected account
    // request.
    ASSERT_GE(server->requests().size(), 2u);
    EXPECT_EQ(server->requests()[1].target, "/v1/account-moved");
    EXPECT_EQ(server->requests()[1].authorization, "Bearer session-token-1");

    // To another host (the same server under the fallback name): not followed,
    // so the session token never reaches it.
    server->clearRequests();
    moved.location = "https://fallback.tavi.test/elsewhere";
    server->setRoute("GET", "/v1/account", moved);
    server->setRoute("GET", "/elsewhere", json({{"email", "elsewhere@example.com"}}));
    QCoro::waitFor(controller().refresh());
    // The redirect is not followed, and the failed account request also ends the refresh before
    // the device list.
    EXPECT_THAT(lines(server->requests()), ElementsAre("GET /v1/account"));
    EXPECT_TRUE(controller().message()) << "the request failed";
    // Still the address loaded in the first half: a failed refresh keeps the account that was
    // there before.
    EXPECT_EQ(controller().account()->email, QStringLiteral("moved@example.com"));
    EXPECT_TRUE(controller().session());
    EXPECT_FALSE(controller().busy());
}

TEST_F(AccountControllerTest, SilentServerTimesOut) {
    EXPECT_EQ(controller().requestTimeout(), std::chrono::seconds(20));
    // A controller of its own with a limit of 300 ms, so the test does not have to wait the 20 s
    // of the fixture's options. It gets no source of device names, as no registration happens
    // here.
    AccountController quick(store, defaults, {[this] { return now; }, std::chrono::milliseconds(300), nullptr});
    server->setRoute("POST", "/v1/auth/request", {200, "{}", "application/json", true});
    QCoro::waitFor(quick.requestCode(QStringLiteral("user@example.com")));
    EXPECT_TRUE(quick.message()) << "the held answer never came";
    EXPECT_EQ(quick.challengeID(), std::nullopt);
    EXPECT_FALSE(quick.busy());
    // Comes after the checks, so the failure above can only be due to the time limit and not to a
    // late answer.
    server->releaseHeld();
}

// What QML sees: properties through the meta-object, operations as invokables.
TEST_F(AccountControllerTest, ScreensSeePropertiesAndStartOperations) {
    AccountController& c = controller();
    // A missing optional has to reach QML as a null value and not as an empty text or object.
    EXPECT_TRUE(c.property("account").isNull());
    EXPECT_TRUE(c.property("message").isNull());
    EXPECT_TRUE(c.property("challengeID").isNull());

    QSignalSpy busy(&c, &AccountController::busyChanged);
    // Called by name, as QML does; the assertion fails if no such invokable exists. The call
    // starts the operation and returns at once, so busy is already true on the next line.
    ASSERT_TRUE(QMetaObject::invokeMethod(&c, "startRequestCode", Q_ARG(QString, QStringLiteral("user@example.com"))));
    EXPECT_TRUE(c.property("busy").toBool());
    // The spy was attached before the start and has already recorded the change to busy; wait()
    // returns on the next signal.
    ASSERT_TRUE(busy.wait(10'000)) << "busy goes back to false";
    EXPECT_EQ(c.property("challengeID").toString(), QStringLiteral("C-1"));
    EXPECT_EQ(c.property("retryAt").toDateTime(), now.addSecs(60));

    ASSERT_TRUE(QMetaObject::invokeMethod(&c, "startVerifyCode", Q_ARG(QString, QStringLiteral("123456"))));
    while (c.busy()) ASSERT_TRUE(QSignalSpy(&c, &AccountController::busyChanged).wait(10'000));
    EXPECT_EQ(c.property("account").value<AccountInfo>().email, QStringLiteral("user@example.com"));
    // The list arrives as a list of variants, and each element must convert back to AccountDevice.
    const auto devices = c.property("devices").toList();
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[0].value<AccountDevice>().id, QStringLiteral("D-1"));
    EXPECT_EQ(c.property("accountDeviceID").toString(), QStringLiteral("D-1"));

    // "Другой email" after a refused code.
    c.setChallengeID(QStringLiteral("C-9"));
    // Writes through the property system, so message must be writable there and not merely
    // readable. Together with the challenge this rebuilds the state after a refused code, which
    // useOtherEmail has to clear completely.
    c.setProperty("message", QStringLiteral("Неверный код"));
    ASSERT_TRUE(QMetaObject::invokeMethod(&c, "useOtherEmail"));
    EXPECT_TRUE(c.property("challengeID").isNull());
    EXPECT_TRUE(c.property("message").isNull());
}

}  // namespace
}  // namespace tavi
