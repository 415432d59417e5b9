// The Linux extension manager against a stand-in tunnel service on a private
// socket and a stand-in systemd on a private D-Bus daemon: handshake, start,
// polkit's interactive authorisation, restart on a version change, and the
// "after restart" outcome while a tunnel runs.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <nlohmann/json.hpp>

#include "platform/sysext/linux/systemd_extension_manager.h"
#include "shared/extension_bundle_id.h"

namespace tavi {
namespace {

using sysext::ReplacementAction;
using sysext::RequestResult;

// The fake claims the real systemd's well-known name, but on the private daemon, so calls sent to
// that name there reach FakeSystemd.
const QString kBusName = QStringLiteral("org.freedesktop.systemd1");

// Answers "hello" on a local socket, framed as the real service does.
class FakeTunnelService : public QObject {
    Q_OBJECT
public:
    std::string identifier = extensionBundleID;
    // Differs from the fixture's buildVersion of "2.0", so a test that wants a matching service
    // has to set the version itself.
    std::string version = "1.0";
    bool tunnelActive = false;

    bool listen(const QString& path) {
        // A socket file left at this path would make listen() fail with the address in use, so it
        // is removed first.
        QLocalServer::removeServer(path);
        return server_.listen(path);
    }
    void close() { server_.close(); }
    bool isListening() const { return server_.isListening(); }

    FakeTunnelService() {
        connect(&server_, &QLocalServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting clients, so the queue is
            // drained. The socket is the context object of both connections, which therefore end
            // when it is deleted.
            while (auto* socket = server_.nextPendingConnection()) {
                connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QLocalSocket::readyRead, socket, [this, socket] { answer(socket); });
            }
        });
    }

private:
    // Reads may split or join frames, so bytes collect per socket until a whole frame is there. A
    // frame is a 4-byte big-endian length and then that many bytes of JSON: an 8-byte body makes
    // 12 bytes, and with only 10 buffered the loop returns and waits for the next readyRead.
    void answer(QLocalSocket* socket) {
        QByteArray& buffer = buffers_[socket];
        buffer.append(socket->readAll());
        while (buffer.size() >= 4) {
            const auto length = qFromBigEndian<quint32>(buffer.constData());
            if (buffer.size() < 4 + qsizetype(length)) return;
            const auto request = nlohmann::json::parse(buffer.constData() + 4, buffer.constData() + 4 + length);
            // Only this frame is dropped; bytes of a following request stay for the next turn of
            // the loop. It comes after the parse, which reads straight from the buffer.
            buffer.remove(0, 4 + qsizetype(length));
            // A status event first: the client must skip it.
            send(socket, {{"event", "status"}, {"status", 1}});
            // The reply echoes the request's id, which the status event lacks, so the two can be
            // told apart. The fields are read at this moment, so a test or a restart can change
            // them between handshakes.
            send(socket, {{"id", request.at("id")},
                          {"result", {{"identifier", identifier}, {"version", version}, {"tunnelActive", tunnelActive}}}});
        }
    }
    static void send(QLocalSocket* socket, const nlohmann::json& message) {
        const std::string body = message.dump();
        QByteArray frame(4, '\0');
        // The length counts UTF-8 bytes of the body, not characters, and leaves out the 4 header
        // bytes.
        qToBigEndian(quint32(body.size()), frame.data());
        socket->write(frame + QByteArray::fromStdString(body));
    }

    QLocalServer server_;
    std::map<QLocalSocket*, QByteArray> buffers_;
};

// org.freedesktop.systemd1.Manager's StartUnit and RestartUnit, enough to
// start or restart the fake service; optionally demands interactive
// authorisation as polkit does for an unprivileged caller.
class FakeSystemd : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.systemd1.Manager")
public:
    FakeSystemd(FakeTunnelService& service, QString socketPath) : service_(service), socketPath_(std::move(socketPath)) {}

    struct Call {
        QString method, unit, mode;
        bool interactive;
    };
    // Holds refused calls too, in order of arrival, so tests can check both how many attempts were
    // made and which of them allowed interaction.
    std::vector<Call> calls;
    bool requireInteractive = false;
    // When set, every call is refused with this error, whatever requireInteractive says, because
    // handle() checks it first.
    std::optional<std::pair<QString, QString>> failWith;  // error name, message
    std::string versionAfterRestart = "2.0";

public Q_SLOTS:
    // Q_SCRIPTABLE is what exposes the slot, as the fixture registers the object with
    // ExportScriptableSlots. The slot's name and parameter types form the D-Bus method, so
    // renaming it changes the interface.
    Q_SCRIPTABLE QDBusObjectPath StartUnit(const QString& unit, const QString& mode) {
        return handle("StartUnit", unit, mode, [this] { service_.listen(socketPath_); });
    }
    Q_SCRIPTABLE QDBusObjectPath RestartUnit(const QString& unit, const QString& mode) {
        // The new version and the cleared tunnel flag are set while the socket is closed, so a
        // client that connects after the restart is told the new state.
        return handle("RestartUnit", unit, mode, [this] {
            service_.close();
            service_.version = versionAfterRestart;
            service_.tunnelActive = false;
            service_.listen(socketPath_);
        });
    }

private:
    // Shared path of both slots: record the call, refuse it if configured to, otherwise run `act`
    // and reply. It must run inside a D-Bus call, since message() and sendErrorReply() refer to
    // the call being served.
    template <typename F>
    QDBusObjectPath handle(const char* method, const QString& unit, const QString& mode, F act) {
        const bool interactive = message().isInteractiveAuthorizationAllowed();
        calls.push_back({method, unit, mode, interactive});
        if (failWith) {
            sendErrorReply(failWith->first, failWith->second);
            // Once an error reply has been sent, QtDBus ignores the slot's return value, so the
            // empty path never reaches the caller.
            return {};
        }
        if (requireInteractive && !interactive) {
            sendErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"),
                           QStringLiteral("Interactive authentication required."));
            return {};
        }
        act();
        // By the time this reply leaves, `act` has already run. The job path is fixed and no
        // object is registered under it.
        return QDBusObjectPath(QStringLiteral("/org/freedesktop/systemd1/job/1"));
    }

    FakeTunnelService& service_;
    QString socketPath_;
};

// Keeps what the manager reports so that a test can check it afterwards. `answer` has to be set
// before the request is submitted, because it is returned as soon as a replacement is asked about.
class RecordingDelegate : public sysext::RequestDelegate {
public:
    void requestNeedsUserApproval() override { ++approvals; }
    ReplacementAction actionForReplacingExtension(const std::string& existing, const std::string& fresh) override {
        replacements.emplace_back(existing, fresh);
        return answer;
    }
    void requestDidFinish(RequestResult r) override { finished = r; }
    void requestDidFail(const Error& e) override { failed = e; }
    // Either outcome ends the wait in activate(). Neither field is ever cleared, so each request
    // needs a fresh delegate.
    bool done() const { return finished || failed; }

    int approvals = 0;
    std::vector<std::pair<std::string, std::string>> replacements;
    ReplacementAction answer = ReplacementAction::replace;
    std::optional<RequestResult> finished;
    std::optional<Error> failed;
};

// Runs the bus daemon as a child process, while the fake service, the fake systemd and the manager
// share the test's thread. They make progress only while the event loop turns, so a blocking wait
// in a test would stall them all.
class SystemdExtensionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString config = dir.filePath("bus.conf");
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The open policy lets an ordinary test process own the systemd name and lets both
        // connections exchange messages.
        file.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
)").arg(dir.filePath("bus")).toUtf8());
        // Closing flushes the text to disk before the daemon, a separate process, reads it.
        file.close();
        // The daemon prints its address once it accepts connections.
        bus.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        ASSERT_TRUE(bus.waitForStarted(5000));
        // Connecting before this output could find no socket at the bus path yet.
        ASSERT_TRUE(bus.waitForReadyRead(5000));

        const QString address = QStringLiteral("unix:path=") + dir.filePath("bus");
        systemdConnection = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "fake-systemd"));
        ASSERT_TRUE(systemdConnection->isConnected());
        systemd = std::make_unique<FakeSystemd>(service, socketPath);
        // The object goes up before the name is claimed, so nobody can find the name on the bus
        // without the object behind it.
        ASSERT_TRUE(systemdConnection->registerObject("/org/freedesktop/systemd1", systemd.get(),
                                                     QDBusConnection::ExportScriptableSlots));
        ASSERT_TRUE(systemdConnection->registerService(kBusName));

        // A second named connection keeps the client apart from the fake, so its calls travel
        // through the daemon as they would between two processes.
        auto client = QDBusConnection::connectToBus(address, "activation-client");
        ASSERT_TRUE(client.isConnected());
        sysext::SystemdExtensionManager::Settings settings;
        settings.socketPath = socketPath;
        settings.buildVersion = "2.0";
        settings.handshakeTimeout = std::chrono::milliseconds(2000);
        settings.pollInterval = std::chrono::milliseconds(10);
        manager = std::make_unique<sysext::SystemdExtensionManager>(client, settings);
    }

    // Connection names are global to the process, and connectToBus() returns an existing
    // connection for a name already in use. Without these disconnects the next test would get a
    // connection to this test's dead daemon. The manager and the handle go first, as they use
    // those connections.
    void TearDown() override {
        manager.reset();
        QDBusConnection::disconnectFromBus("activation-client");
        systemdConnection.reset();
        QDBusConnection::disconnectFromBus("fake-systemd");
        bus.kill();
        bus.waitForFinished(5000);
    }

    // Submits one request and turns the event loop until the delegate has an outcome, for at most
    // 10 seconds. A timeout is a fatal failure but leaves only this helper, so the test body still
    // runs its own checks.
    void activate() {
        manager->submitActivationRequest(extensionBundleID, delegate);
        EXPECT_FALSE(delegate->done());  // never from inside the submission
        ASSERT_TRUE(QTest::qWaitFor([&] { return delegate->done(); }, 10000));
    }

    // Declaration order matters: socketPath is built from dir, and systemd holds a reference to
    // service. Destruction runs in reverse, so dir is removed last.
    QTemporaryDir dir;
    QString socketPath = dir.filePath("tavitunnel.sock");
    QProcess bus;
    FakeTunnelService service;
    std::unique_ptr<QDBusConnection> systemdConnection;
    std::unique_ptr<FakeSystemd> systemd;
    std::unique_ptr<sysext::SystemdExtensionManager> manager;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

// The handshake alone settles this case: "2.0" equals buildVersion, so there is neither a systemd
// call nor a replacement question.
TEST_F(SystemdExtensionManagerTest, RunningServiceOfThisVersionCompletesWithoutSystemd) {
    service.version = "2.0";
    ASSERT_TRUE(service.listen(socketPath));
    activate();
    EXPECT_EQ(delegate->finished, RequestResult::completed);
    EXPECT_TRUE(systemd->calls.empty());
    EXPECT_TRUE(delegate->replacements.empty());
}

// Nothing listens at first; the socket appears only when StartUnit reaches the fake. The version
// is set beforehand so that the started service already matches.
TEST_F(SystemdExtensionManagerTest, AbsentServiceIsStartedBySystemd) {
    service.version = "2.0";
    activate();
    EXPECT_EQ(delegate->finished, RequestResult::completed);
    ASSERT_EQ(systemd->calls.size(), 1u);
    EXPECT_EQ(systemd->calls[0].method, "StartUnit");
    EXPECT_EQ(systemd->calls[0].unit, "tavitunnel.service");
    EXPECT_EQ(systemd->calls[0].mode, "replace");
    EXPECT_FALSE(systemd->calls[0].interactive);
    EXPECT_EQ(delegate->approvals, 0);
}

// The first call, without the interactive flag, is refused; the manager then notifies the delegate
// once and repeats the call with the flag set, which gives two recorded calls.
TEST_F(SystemdExtensionManagerTest, InteractiveAuthorisationIsTheApprovalNotice) {
    service.version = "2.0";
    systemd->requireInteractive = true;
    activate();
    EXPECT_EQ(delegate->finished, RequestResult::completed);
    EXPECT_EQ(delegate->approvals, 1);
    ASSERT_EQ(systemd->calls.size(), 2u);
    EXPECT_FALSE(systemd->calls[0].interactive);
    EXPECT_TRUE(systemd->calls[1].interactive);
}

// The D-Bus error name becomes the domain and its message the description, both unchanged.
TEST_F(SystemdExtensionManagerTest, SystemdRefusalPassesThrough) {
    systemd->failWith = {{"org.freedesktop.systemd1.NoSuchUnit", "Unit tavitunnel.service not found."}};
    activate();
    ASSERT_TRUE(delegate->failed);
    EXPECT_EQ(delegate->failed->domain, "org.freedesktop.systemd1.NoSuchUnit");
    EXPECT_EQ(delegate->failed->localizedDescription, "Unit tavitunnel.service not found.");
}

// The delegate is asked with the running version first and the build's second, "1.0" then "2.0".
// Its default answer is replace, and the restart brings up versionAfterRestart, "2.0".
TEST_F(SystemdExtensionManagerTest, OtherVersionIsReplacedByARestart) {
    service.version = "1.0";
    ASSERT_TRUE(service.listen(socketPath));
    activate();
    EXPECT_EQ(delegate->finished, RequestResult::completed);
    ASSERT_EQ(delegate->replacements.size(), 1u);
    EXPECT_EQ(delegate->replacements[0], std::make_pair(std::string("1.0"), std::string("2.0")));
    ASSERT_EQ(systemd->calls.size(), 1u);
    EXPECT_EQ(systemd->calls[0].method, "RestartUnit");
    EXPECT_EQ(service.version, "2.0");
}

TEST_F(SystemdExtensionManagerTest, OtherVersionCarryingATunnelFinishesAfterRestart) {
    service.version = "1.0";
    service.tunnelActive = true;
    ASSERT_TRUE(service.listen(socketPath));
    activate();
    EXPECT_EQ(delegate->finished, RequestResult::willCompleteAfterReboot);
    EXPECT_TRUE(systemd->calls.empty());  // the running tunnel is left alone
}

// The restart itself succeeds here, but the service still says "1.0". The failure therefore
// carries the manager's own domain, not a D-Bus error name.
TEST_F(SystemdExtensionManagerTest, RestartThatKeepsTheOldVersionFails) {
    service.version = "1.0";
    systemd->versionAfterRestart = "1.0";
    ASSERT_TRUE(service.listen(socketPath));
    activate();
    ASSERT_TRUE(delegate->failed);
    EXPECT_EQ(delegate->failed->domain, sysext::kErrorDomain);
}

TEST_F(SystemdExtensionManagerTest, DeclinedReplacementAndForeignIdentifierFail) {
    service.version = "1.0";
    ASSERT_TRUE(service.listen(socketPath));
    delegate->answer = ReplacementAction::cancel;
    activate();
    ASSERT_TRUE(delegate->failed);
    EXPECT_EQ(delegate->failed->code, 11);
    EXPECT_TRUE(systemd->calls.empty());

    // The old delegate already counts as done, which would fail the check in activate(). The
    // service keeps listening and still says "1.0", but the new delegate would agree to a
    // replacement, so code 4 comes from the identifier and not from a refusal.
    delegate = std::make_shared<RecordingDelegate>();
    service.identifier = "com.example.other";
    activate();
    ASSERT_TRUE(delegate->failed);
    EXPECT_EQ(delegate->failed->code, 4);
}

}  // namespace
}  // namespace tavi

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Must exist before any test runs, since the sockets, D-Bus and qWaitFor rely on its event
    // loop. GoogleTest goes first and takes its own flags out of argv.
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

#include "systemd_extension_manager_test.moc"
