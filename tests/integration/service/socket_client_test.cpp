// The application's socket client against a private tavitunnel: managers,
// starts, status notifications on the main thread, provider messages, and a
// service that is not there.

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "platform/vpn/socket_client/socket_vpn_framework.h"
#include "shared/traffic_snapshot.h"
#include "shared/uuid.h"
#include "tests/support/service/tavitunnel_process.h"

namespace tavi::vpn {
namespace {

// Drives SocketVPNFramework from the main thread, whose event loop has to turn before an answer
// can arrive: a call stores its outcome in an optional and spinUntil processes events until it is
// filled. SocketClientTest does this against a service process started in SetUp, and its wait
// helper turns call and spinning into one Result. Where no service runs, a QLocalServer in the
// same thread can play it, so one loop serves both sides. main creates the QCoreApplication that
// all of this relies on. spinUntil looks at the condition before the clock, so one that already
// holds succeeds at once, and it gives false once timeoutMs has passed.
bool spinUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        // Handles pending events for at most about 20 ms, so that the condition and the clock are
        // looked at again even when events keep coming; with nothing pending it returns sooner.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Holds a text, a list and bytes, so that a comparison after a round trip notices a value that
// comes back as another kind. Each call builds an equal value anew, which lets a test change its
// own copy and still compare with protocol().
TunnelProviderProtocol protocol() {
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = "ru.tavivpn.macos.TaviTunnel";
    p.serverAddress = "api.tavi.test";
    p.passwordReference = toBytes("/org/freedesktop/secrets/collection/login/3");
    p.providerConfiguration = ProviderConfiguration{{"serverID", std::string("auto")},
                                                    {"services", TextList{"youtube"}},
                                                    {"catalog", toBytes("not text")}};
    // The service fills in false when this is left out, so true shows that the flag really
    // travelled.
    p.enforceRoutes = true;
    return p;
}

class SocketClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.start()); }

    // Turns a call that reports through a completion into one that returns. It does not matter
    // whether the completion runs inside operation or later from the event loop. Without an answer
    // the spin fails the test, and the "test" error gives the caller a failed Result instead of an
    // empty optional to read.
    Result<void> wait(const std::function<void(ResultCompletion)>& operation) {
        std::optional<Result<void>> result;
        operation([&](Result<void> r) { result = r; });
        EXPECT_TRUE(spinUntil([&] { return result.has_value(); }));
        return result.value_or(std::unexpected(Error{"test", 0, "no answer"}));
    }

    // Declared before framework, which reads the socket path while it is built. Both exist before
    // SetUp starts the process, so at that moment nobody listens on the path yet.
    test::TavitunnelProcess service;
    SocketVPNFramework framework{QString::fromStdString(service.socketPath())};
};

TEST_F(SocketClientTest, SavesLoadsAndRemovesConfigurationsWithTheirTypes) {
    auto manager = framework.makeTunnelProviderManager();
    // Nothing has been saved for this manager, which is invalid; disconnected is the state of a
    // stored configuration whose tunnel is down.
    EXPECT_EQ(manager->connection()->status(), VPNStatus::invalid);
    manager->setProtocolConfiguration(protocol());
    manager->setLocalizedDescription("TaviVPN");
    manager->setEnabled(true);
    ASSERT_TRUE(wait([&](auto done) { manager->saveToPreferences(done); }));
    ASSERT_TRUE(wait([&](auto done) { manager->loadFromPreferences(done); }));
    EXPECT_EQ(manager->protocolConfiguration(), protocol());
    EXPECT_EQ(manager->connection()->status(), VPNStatus::disconnected);

    // Empty until the completion runs; the Result inside is then a list or an error. That is why
    // has_value is asked twice before (*all)-> reaches the managers.
    std::optional<Result<Managers>> all;
    framework.loadAllFromPreferences([&](Result<Managers> r) { all = std::move(r); });
    ASSERT_TRUE(spinUntil([&] { return all.has_value(); }));
    ASSERT_TRUE(all->has_value());
    ASSERT_EQ((*all)->size(), 1u);
    EXPECT_EQ((*all)->front()->protocolConfiguration(), protocol());
    EXPECT_EQ((*all)->front()->localizedDescription(), "TaviVPN");
    EXPECT_TRUE((*all)->front()->isEnabled());

    ASSERT_TRUE(wait([&](auto done) { manager->removeFromPreferences(done); }));
    // The manager still holds the values it loaded earlier. The load has to fail rather than leave
    // them standing as if the configuration were still stored.
    auto reloaded = wait([&](auto done) { manager->loadFromPreferences(done); });
    ASSERT_FALSE(reloaded);
    EXPECT_EQ(reloaded.error().domain, "NEVPNErrorDomain");
}

TEST_F(SocketClientTest, StatusChangesAreAnnouncedOnTheMainThreadAndMessagesAnswered) {
    auto manager = framework.makeTunnelProviderManager();
    auto p = protocol();
    p.providerConfiguration->erase("catalog");  // the built-in catalog: the start reaches a transport
    manager->setProtocolConfiguration(p);
    manager->setEnabled(true);
    ASSERT_TRUE(wait([&](auto done) { manager->saveToPreferences(done); }));

    // Filled by the observer and not by polling, which could miss a connecting state that lasts
    // only briefly.
    std::vector<VPNStatus> seen;
    auto session = std::dynamic_pointer_cast<TunnelProviderSession>(manager->connection());
    ASSERT_TRUE(session);
    // The returned object stands for the observation, and resetting it further down ends it, so it
    // has to be kept in a variable for as long as changes are wanted.
    auto observation = framework.observeStatusChange([&] {
        EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
        seen.push_back(session->status());
    });
    // Success here means that the start was accepted, not that a tunnel is up: this same attempt
    // ends in disconnected, which is seen only through the status changes.
    ASSERT_TRUE(wait([&](auto done) {
        session->startVPNTunnel(StartOptions{{"accessKey", std::string(64, 'a')}}, done);
    }));
    // Nothing answers api.tavi.test in this namespace: connecting, then disconnected.
    ASSERT_TRUE(spinUntil([&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen[0], VPNStatus::connecting);
    EXPECT_EQ(seen.back(), VPNStatus::disconnected);

    // The outer optional is empty until the handler runs, the inner one when the provider has no
    // data to give. Both have to be filled before **reply is read.
    std::optional<std::optional<Bytes>> reply;
    ASSERT_TRUE(session->sendProviderMessage(toBytes("traffic-v1"), [&](std::optional<Bytes> r) { reply = std::move(r); }));
    ASSERT_TRUE(spinUntil([&] { return reply.has_value(); }));
    ASSERT_TRUE(reply->has_value());
    auto snapshot = decodeTrafficSnapshot(**reply);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(isCanonicalUUID(snapshot->session));

    // After the observation ends no handler runs.
    observation.reset();
    const auto count = seen.size();
    ASSERT_TRUE(wait([&](auto done) {
        session->startVPNTunnel(StartOptions{{"accessKey", std::string(64, 'a')}}, done);
    }));
    // The condition is false whatever the status is, so this spins for the full 500 ms and its
    // result is not used. The second start gets that time to announce its changes, which must not
    // reach the handler.
    spinUntil([&] { return framework.status() == VPNStatus::disconnected && false; }, 500);
    EXPECT_EQ(seen.size(), count);
}

// A service that reports a connected tunnel and then goes away.
TEST(SocketClientWithoutService, ALostServiceMeansNoTunnel) {
    const QString path = QStringLiteral("/tmp/tavitunnel-test-%1.sock").arg(QCoreApplication::applicationPid());
    // A socket file left at this path by an earlier run would make listen fail.
    QLocalServer::removeServer(path);
    QLocalServer server;
    ASSERT_TRUE(server.listen(path));
    QObject::connect(&server, &QLocalServer::newConnection, [&] {
        QLocalSocket* peer = server.nextPendingConnection();
        QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer] {
            peer->readAll();  // the client's "status" request, id 1
            const QByteArray body = R"({"id":1,"result":{"status":3,"identifier":"A"}})";
            // The length goes first, as four bytes with the highest one in front. The body is 47
            // bytes long, so the last byte holds all of it.
            const char header[4] = {0, 0, 0, static_cast<char>(body.size())};
            peer->write(header, 4);
            peer->write(body);
            peer->flush();
            // The pause lets the client read the reply before the close, so that connected is
            // announced first and disconnected second.
            QTimer::singleShot(100, peer, [peer] { peer->disconnectFromServer(); });
        });
    });
    SocketVPNFramework framework(path);
    std::vector<VPNStatus> seen;
    // The test sends no request of its own: the server's reply is set off by the status request
    // that the framework makes by itself.
    auto observation = framework.observeStatusChange([&] { seen.push_back(framework.status()); });
    ASSERT_TRUE(spinUntil([&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen[0], VPNStatus::connected);
    EXPECT_EQ(seen[1], VPNStatus::disconnected);
    server.close();
}

// A service that accepts and then never answers: every request fails within
// the limit instead of leaving its caller waiting for ever.
TEST(SocketClientWithoutService, AServiceThatStallsFailsEachRequestWithinTheLimit) {
    const QString path = QStringLiteral("/tmp/tavitunnel-test-stall-%1.sock").arg(QCoreApplication::applicationPid());
    QLocalServer::removeServer(path);
    QLocalServer server;
    // Nothing is connected to newConnection, so clients get their connection but no byte is ever
    // written back to them.
    ASSERT_TRUE(server.listen(path));
    constexpr std::chrono::milliseconds kLimit{300};
    SocketVPNFramework framework(path, kLimit);

    std::optional<Result<SocketVPNFramework::HelloReply>> hello;
    std::optional<Result<Managers>> all;
    std::optional<Result<void>> saved;
    auto manager = framework.makeTunnelProviderManager();
    QElapsedTimer timer;
    timer.start();
    framework.hello([&](auto r) { hello = std::move(r); });
    framework.loadAllFromPreferences([&](Result<Managers> r) { all = std::move(r); });
    manager->saveToPreferences([&](Result<void> r) { saved = r; });
    ASSERT_TRUE(spinUntil([&] { return hello && all && saved; }, 5000));
    // Ten times the limit, to allow for a slow machine. The spin above waits up to 5000 ms, so an
    // answer between the two fails here, on its time.
    EXPECT_LT(timer.elapsed(), 3000);
    for (const Error& error : {hello->error(), all->error(), saved->error()}) {
        EXPECT_EQ(error.domain, "QLocalSocket");
        EXPECT_EQ(error.code, QLocalSocket::SocketTimeoutError);
        EXPECT_FALSE(error.localizedDescription.empty());
    }
    server.close();
}

// The service's refusal of a user outside its group reaches the caller, not
// only the close that follows it.
TEST(SocketClientWithoutService, ARefusedUserGetsTheServicesReason) {
    const QString path = QStringLiteral("/tmp/tavitunnel-test-refuse-%1.sock").arg(QCoreApplication::applicationPid());
    QLocalServer::removeServer(path);
    QLocalServer server;
    ASSERT_TRUE(server.listen(path));
    QObject::connect(&server, &QLocalServer::newConnection, [&] {
        QLocalSocket* peer = server.nextPendingConnection();
        // Sent as soon as the client connects, before its request is read, and with id 0, which
        // belongs to no request. The waiting hello has to end with this error all the same.
        const QByteArray body =
            R"({"id":0,"error":{"domain":"NSPOSIXErrorDomain","code":13,"description":"Only root and members of the group tavivpn may use the tunnel service"}})";
        // The body is 144 bytes long. As a signed char that is negative, but the byte sent is
        // still 0x90; one byte is enough for lengths up to 255.
        const char header[4] = {0, 0, 0, static_cast<char>(body.size())};
        peer->write(header, 4);
        peer->write(body);
        peer->flush();
    });
    SocketVPNFramework framework(path);
    std::optional<Result<SocketVPNFramework::HelloReply>> reply;
    framework.hello([&](auto r) { reply = std::move(r); });
    ASSERT_TRUE(spinUntil([&] { return reply.has_value(); }));
    ASSERT_FALSE(reply->has_value());
    EXPECT_EQ(reply->error().domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(reply->error().code, 13);
    server.close();
}

TEST_F(SocketClientTest, TheErrorThatEndedAStartIsKeptForTheApplication) {
    auto manager = framework.makeTunnelProviderManager();
    auto p = protocol();
    p.providerConfiguration->erase("catalog");  // the built-in catalog: the start reaches a transport
    manager->setProtocolConfiguration(p);
    manager->setEnabled(true);
    ASSERT_TRUE(wait([&](auto done) { manager->saveToPreferences(done); }));
    auto connection = manager->connection();

    auto fetch = [&] {
        // Three answers are kept apart: no reply yet (outer optional), a request that failed
        // (Result), and a reply saying that no error is recorded (inner optional).
        std::optional<Result<std::optional<Error>>> last;
        connection->fetchLastDisconnectError([&](auto r) { last = std::move(r); });
        EXPECT_TRUE(spinUntil([&] { return last.has_value(); }));
        return last.value_or(std::unexpected(Error{"test", 0, "no answer"}));
    };
    auto before = fetch();
    ASSERT_TRUE(before) << before.error();
    EXPECT_FALSE(before->has_value());

    std::vector<VPNStatus> seen;
    auto observation = framework.observeStatusChange([&] { seen.push_back(connection->status()); });
    const std::string key(64, 'a');
    ASSERT_TRUE(wait([&](auto done) { connection->startVPNTunnel(StartOptions{{"accessKey", key}}, done); }));
    // Nothing answers api.tavi.test in this namespace.
    ASSERT_TRUE(spinUntil([&] { return seen.size() >= 2 && seen.back() == VPNStatus::disconnected; }, 30000));
    // Asked only after disconnected was announced, since until then the attempt is still running
    // and its error may not be there.
    auto after = fetch();
    ASSERT_TRUE(after) << after.error();
    ASSERT_TRUE(after->has_value());
    EXPECT_FALSE((*after)->domain.empty());
    EXPECT_FALSE((*after)->localizedDescription.empty());
    // The description is shown to people, so it must not repeat the access key the start was
    // given.
    EXPECT_EQ((*after)->localizedDescription.find(key), std::string::npos);
}

// Nothing exists at this path, so connecting already fails. The hello has to complete with that
// error instead of waiting for a connection.
TEST(SocketClientWithoutService, HelloFailsWithTheSocketsError) {
    SocketVPNFramework framework(QStringLiteral("/tmp/tavitunnel-test-no-such.sock"));
    std::optional<Result<SocketVPNFramework::HelloReply>> reply;
    framework.hello([&](auto r) { reply = std::move(r); });
    ASSERT_TRUE(spinUntil([&] { return reply.has_value(); }));
    ASSERT_FALSE(reply->has_value());
    EXPECT_EQ(reply->error().domain, "QLocalSocket");
    EXPECT_FALSE(reply->error().localizedDescription.empty());
}

TEST_F(SocketClientTest, HelloAnswersTheHandshake) {
    std::optional<Result<SocketVPNFramework::HelloReply>> reply;
    framework.hello([&](auto r) { reply = std::move(r); });
    ASSERT_TRUE(spinUntil([&] { return reply.has_value(); }));
    ASSERT_TRUE(reply->has_value());
    EXPECT_EQ((*reply)->identifier, "ru.tavivpn.macos.TaviTunnel");
    // No start has been asked of this service, which is fresh for the test.
    EXPECT_FALSE((*reply)->tunnelActive);
}

}  // namespace
}  // namespace tavi::vpn

// The application object is made before the tests run and outlives them: they process events
// through it, take its thread as the main thread and build socket paths from its process id.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
