// One account life against the reference server: it runs on 127.0.0.1:443
// in this test's namespaces with the certificate of the private CA
// (run_isolated.sh), e-mails its codes into an outbox file and expires
// sessions on request through its admin endpoint.
#include "TaviVPN/account/account_controller.h"
#include "TaviVPN/account/keychain_store.h"
#include "platform/keychain/secret_service_keychain.h"

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroTask>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace tavi {
namespace {

// Drives one AccountController through sign-in, session expiry, a second sign-in, revocation,
// reconnection and sign-out against a server process that the fixture starts and stops. The test
// plays the mail recipient through codeFor() and the operator through expireSessions(). It looks
// into the same KeychainStore that the controller uses, so it checks what was really stored and
// not only what the controller reports. The steps depend on their order, since each one starts
// from the account state the previous one left.
constexpr int kAdminPort = 9080;

class DevserverTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString tls = qEnvironmentVariable("TAVI_TEST_TLS_DIR");
        const QString binary = qEnvironmentVariable("TAVI_DEVSERVER");
        ASSERT_FALSE(tls.isEmpty()) << "run through run_isolated.sh";
        ASSERT_FALSE(binary.isEmpty()) << "TAVI_DEVSERVER names the reference server";
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.start(binary, {"--cert", tls + "/server.crt", "--key", tls + "/server.key", "--listen", "127.0.0.1",
                              "--port", "443", "--outbox", outbox(), "--admin-port", QString::number(kAdminPort),
                              "--retry-after", "0"});
        ASSERT_TRUE(server.waitForStarted(5'000));
        bool listening = false;
        // A started process need not have bound its port yet, so real connections are tried until
        // one succeeds. A refused attempt returns at once, and the 50 ms pause keeps the loop from
        // using up its tries. With 100 tries of at most 100 + 50 ms, it gives up after about 15
        // seconds.
        for (int i = 0; i < 100 && !listening; ++i) {
            QTcpSocket probe;
            probe.connectToHost(QStringLiteral("127.0.0.1"), 443);
            listening = probe.waitForConnected(100);
            if (!listening) QTest::qWait(50);
        }
        ASSERT_TRUE(listening) << "devserver did not listen";
        // The keyring is not part of the temporary directory, so items of an earlier run could
        // still be there. They must go before the test body creates its controller.
        store.deleteAccessKey();
        store.deleteSessionToken();
    }

    void TearDown() override {
        store.deleteAccessKey();
        store.deleteSessionToken();
        server.terminate();
        server.waitForFinished(5'000);
    }

    QString outbox() const { return dir.filePath("outbox"); }

    // The newest code mailed to the address.
    QString codeFor(const QString& email) const {
        // Later lines overwrite earlier matches, so the last code for the address wins. Lines that
        // do not split into exactly two parts are skipped, among them the empty piece after the
        // final newline. The result is empty if the file cannot be opened or has no match.
        QFile file(outbox());
        if (!file.open(QIODevice::ReadOnly)) return {};
        QString code;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const auto parts = QString::fromUtf8(line).split(u' ');
            if (parts.size() == 2 && parts[0] == email) code = parts[1];
        }
        return code;
    }

    // Waits on an event loop until the admin request has finished. The ASSERT leaves only this
    // helper, so after a failure the test body still goes on.
    void expireSessions() {
        QNetworkAccessManager admin;
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/sessions/expire").arg(kAdminPort)));
        std::unique_ptr<QNetworkReply> reply(admin.post(request, QByteArray()));
        QCoro::waitFor(qCoro(reply.get()).waitForFinished());
        ASSERT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    }

    // Declaration order matters: the settings file lies in dir, and store is built on keychain and
    // defaults, so these must be constructed first and destroyed last.
    QTemporaryDir dir;
    QSettings defaults{dir.filePath("defaults.conf"), QSettings::IniFormat};
    keychain::SecretServiceKeychain keychain;
    KeychainStore store{keychain, defaults, KeychainStore::configuredAccessGroup()};
    QProcess server;
};

TEST_F(DevserverTest, SignInRegisterExpireAndSignOut) {
    const QString email = QStringLiteral("user@example.org");
    AccountController account(store, defaults);

    QCoro::waitFor(account.requestCode(email));
    ASSERT_EQ(account.message(), std::nullopt) << account.message()->toStdString();
    ASSERT_TRUE(account.challengeID());
    const QString code = codeFor(email);
    ASSERT_EQ(code.size(), 6);

    // The wrong code must differ from the real one even if that happens to be 000000, in which
    // case 111111 is sent.
    QCoro::waitFor(account.verifyCode(code == u"000000" ? QStringLiteral("111111") : QStringLiteral("000000")));
    EXPECT_EQ(account.message(), QStringLiteral("Неверный код"));
    EXPECT_TRUE(account.challengeID()) << "the challenge stays for the corrected code";

    QCoro::waitFor(account.verifyCode(code));
    ASSERT_EQ(account.message(), std::nullopt) << account.message()->toStdString();
    ASSERT_TRUE(account.account());
    EXPECT_EQ(account.account()->email, email);
    ASSERT_EQ(account.devices().size(), 1);
    EXPECT_EQ(account.devices()[0].id, account.accountDeviceID());
    EXPECT_EQ(account.devices()[0].name, deviceName(SystemDeviceNameSource())) << "this machine's own name";
    const auto key = store.readAccessKey(store.accessKeyReference().value());
    ASSERT_TRUE(key);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(*key).hasMatch());

    QCoro::waitFor(account.refresh());
    EXPECT_EQ(account.message(), std::nullopt);

    // Expired on the server: the next request signs out locally, the key stays.
    const QString deviceID = account.accountDeviceID();
    expireSessions();
    QCoro::waitFor(account.refresh());
    ASSERT_TRUE(account.message());
    EXPECT_FALSE(account.account());
    EXPECT_FALSE(account.session());
    EXPECT_FALSE(store.readSessionToken());
    EXPECT_EQ(store.readAccessKey(store.accessKeyReference().value()).value(), *key);
    EXPECT_EQ(account.accountDeviceID(), deviceID);

    // Signing in again re-registers the same installation: same device, new key.
    QCoro::waitFor(account.requestCode(email));
    // The outbox now holds two codes for this address, and codeFor() has to return the second.
    QCoro::waitFor(account.verifyCode(codeFor(email)));
    ASSERT_EQ(account.message(), std::nullopt) << account.message()->toStdString();
    EXPECT_EQ(account.accountDeviceID(), deviceID);
    EXPECT_EQ(account.devices().size(), 1);

    // No new code is requested before connectThisDevice(), so revoking this device must drop its
    // key and ID but leave a session that can register it again.
    QCoro::waitFor(account.revokeDevice(deviceID));
    ASSERT_EQ(account.message(), std::nullopt) << account.message()->toStdString();
    EXPECT_FALSE(store.accessKeyReference());
    EXPECT_TRUE(account.accountDeviceID().isEmpty());
    EXPECT_TRUE(account.devices().isEmpty());

    QCoro::waitFor(account.connectThisDevice());
    ASSERT_EQ(account.message(), std::nullopt) << account.message()->toStdString();
    EXPECT_FALSE(account.accountDeviceID().isEmpty());

    // Unlike expiry, which kept the key and the device ID, signing out clears them along with the
    // token.
    QCoro::waitFor(account.signOut());
    ASSERT_EQ(account.message(), std::nullopt) << account.message()->toStdString();
    EXPECT_FALSE(account.account());
    EXPECT_FALSE(store.readSessionToken());
    EXPECT_FALSE(store.accessKeyReference());
    EXPECT_TRUE(account.accountDeviceID().isEmpty());
}

}  // namespace
}  // namespace tavi
