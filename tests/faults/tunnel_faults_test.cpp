// Faults of the server, of the service and of the machine around a tunnel,
// with the TLS test peer as the server. Each case ends disconnected (or, for
// the machine's faults, still connected) and leaves nothing behind (checked
// by the fixture's TearDown).

#include <atomic>
#include <thread>

#include "tests/faults/fault_harness.h"
#include "tunnel/transport/transport_errors.h"

namespace tavi::test::faults {
namespace {

using std::chrono::steady_clock;

// A sender of datagrams into the tunnel from the client namespace, with a
// pause after each (none: as fast as the socket takes them), until destroyed.
class DatagramStream {
public:
    DatagramStream(int fd, std::size_t size, std::chrono::microseconds pause = {}) : fd_(fd) {
        thread_ = std::thread([this, pause, payload = std::string(size, 'u')] {
            sockaddr_in target{AF_INET, htons(7777), {}, {}};
            ::inet_pton(AF_INET, "198.18.0.5", &target.sin_addr);
            while (!stop_) {
                if (::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target),
                             sizeof target) < 0)
                    std::this_thread::sleep_for(1ms);  // ENOBUFS, or the route is gone
                else
                    ++sent;
                if (pause.count()) std::this_thread::sleep_for(pause);
            }
        });
    }
    ~DatagramStream() {
        stop_ = true;
        thread_.join();
    }
    std::atomic<std::uint64_t> sent = 0;

private:
    int fd_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

using ServerFaults = PeerFaultCase;

// The answer to the upgrade decides, before any device exists.
TEST_F(ServerFaults, ARefusedUpgradeEndsDisconnectedWithAccessDenied) {
    SocketTestClient app(service_.socketPath());
    requestStart(app);
    ASSERT_NO_FATAL_FAILURE(acceptAndAnswer("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_TRUE(statusReaches(app, kDisconnected));
    EXPECT_EQ(lastDisconnectError(app), transport_errors::kAccessDenied);
    EXPECT_TRUE(session_->waitForClose());
}

// The one case on the real clock: the welcome, then nothing at all. The
// session ends after more than 50 s without a read, within 65 s.
TEST_F(ServerFaults, AServerSilentAfterTheWelcomeEndsTheSessionWithin50To65Seconds) {
    SocketTestClient app(service_.socketPath());
    requestStart(app);
    ASSERT_NO_FATAL_FAILURE(acceptAndAnswer(kUpgraded));
    sendWelcome();
    const auto welcomed = steady_clock::now();
    ASSERT_EQ(app.nextStatus(), kConnected);

    ASSERT_EQ(app.nextStatus(70s), kDisconnecting);
    const auto silentFor = std::chrono::duration<double>(steady_clock::now() - welcomed).count();
    EXPECT_GE(silentFor, 50.0);
    EXPECT_LE(silentFor, 65.0);
    EXPECT_EQ(app.nextStatus(), kDisconnected);
    EXPECT_EQ(lastDisconnectError(app), transport_errors::kServerSilent);
}

// Packets flowing both ways, then the server closes in the middle of a frame.
TEST_F(ServerFaults, AServerClosingMidTransferEndsDisconnected) {
    SocketTestClient app(service_.socketPath());
    ASSERT_NO_FATAL_FAILURE(connect(app));
    const int udp = clientUdpSocket();
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&local), &localLength);
    {
        DatagramStream upstream(udp, 1000, 500us);
        in_addr from{}, to{};
        ::inet_pton(AF_INET, "198.18.0.5", &from);
        ::inet_pton(AF_INET, "10.77.0.2", &to);
        for (int i = 0; i < 50; ++i) {
            auto packet = udpPacket(from, 7777, to, ntohs(local.sin_port), std::string(1000, 'd'));
            auto frame = tunnelFrame(std::span<const std::uint8_t>(packet));
            session_->write(std::span<const std::uint8_t>(frame));
            session_->readExactly(1004);  // upstream keeps coming meanwhile
        }
        timeval timeout{5, 0};
        ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char buffer[1100];
        EXPECT_EQ(::recv(udp, buffer, sizeof buffer, 0), 1000) << "nothing came down the tunnel";

        const std::uint8_t halfFrame[] = {0, 0, 3, 0xe8, 0x45, 0, 3, 0xe8};
        session_->write(std::span<const std::uint8_t>(halfFrame));
        session_->close();
        EXPECT_TRUE(statusReaches(app, kDisconnecting));
        EXPECT_EQ(app.nextStatus(), kDisconnected);
    }
    ::close(udp);
    EXPECT_EQ(lastDisconnectError(app), transport_errors::kServerClosed);
}

// A server that reads nothing more, still sending keep-alives or silent:
// once the kernel's buffers are full the client stops reading the device
// (the datagrams are dropped there), and when none of its waiting bytes has
// been taken for 15 s (noticed at a keep-alive tick, so 15 to 30 s into the
// stall) the session ends overloaded, before either 50 s rule could end it.
class ServerStopsReading : public PeerFaultCase, public ::testing::WithParamInterface<bool> {};

TEST_P(ServerStopsReading, TheSessionEndsOverloadedBeforeFiftySeconds) {
    const bool keepsTalking = GetParam();
    SocketTestClient app(service_.socketPath());
    ASSERT_NO_FATAL_FAILURE(connect(app));
    const int udp = clientUdpSocket();
    {
        std::atomic<bool> ended = false;
        std::thread keepAlives([&] {
            const std::uint8_t keepAlive[] = {0, 0, 0, 0};
            for (int i = 0; keepsTalking && !ended; ++i) {
                if (i % 50 == 0) session_->write(std::span<const std::uint8_t>(keepAlive));
                std::this_thread::sleep_for(100ms);
            }
        });
        DatagramStream upstream(udp, 1200);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(app.nextStatus(100s), kDisconnecting);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 50s);
        ended = true;
        keepAlives.join();
        // More went in than the kernel's buffers and the transport hold: each
        // datagram is a frame of 4 + 28 + 1200 bytes.
        EXPECT_GT(upstream.sent * 1232, 4u << 20);
    }
    ::close(udp);
    EXPECT_EQ(app.nextStatus(), kDisconnected);
    EXPECT_EQ(lastDisconnectError(app), transport_errors::kOverloaded);
}

INSTANTIATE_TEST_SUITE_P(KeepAlives, ServerStopsReading, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "StillSent" : "NoneSent"; });

// A certificate valid for another host name only: the handshake is refused.
class WrongCertificate : public PeerFaultCase {
protected:
    std::vector<std::string> certificateHosts() const override { return {"other.tavi.test"}; }
};

TEST_F(WrongCertificate, ACertificateForAnotherHostIsRefusedAndTheStartEndsDisconnected) {
    SocketTestClient app(service_.socketPath());
    requestStart(app);
    auto accepted = peer_->accept();
    EXPECT_FALSE(accepted.has_value()) << "the client took a certificate for other.tavi.test";
    EXPECT_TRUE(statusReaches(app, kDisconnected));
    EXPECT_THAT(lastDisconnectError(app), HasSubstr("hostname mismatch"));
}

using ServiceFaults = PeerFaultCase;

// tavitunnel killed outright while connected: the application sees its
// connection end; the next tavitunnel clears whatever device, route and
// resolver link are left and reports disconnected.
TEST_F(ServiceFaults, AKilledServiceRestartsCleanAndDisconnected) {
    auto app = std::make_unique<SocketTestClient>(service_.socketPath());
    ASSERT_NO_FATAL_FAILURE(connect(*app));
    ASSERT_TRUE(tunnelDevicePresent());

    ASSERT_EQ(app->peerPid(), service_.pid()) << "not tavitunnel itself";
    killedService_ = true;
    ASSERT_EQ(::kill(service_.pid(), SIGKILL), 0);
    EXPECT_TRUE(app->closedByPeer());
    service_.stop();  // reaps it
    EXPECT_TRUE(session_->waitForClose());

    // The kernel took the device with the killed run's descriptor. What a run
    // leaves when its device outlives it, for the next one to clear:
    const std::string ip = "ip -n " + client() + " ";
    for (const std::string& leftover :
         {ip + "tuntap add dev tavi0 mode tun", ip + "addr add 10.77.0.2 peer 10.77.0.1 dev tavi0",
          ip + "link set tavi0 up", ip + "route add 198.18.0.0/15 dev tavi0"}) {
        int status = 0;
        ASSERT_EQ((commandOutput(leftover + " 2>&1", &status), status), 0) << leftover;
    }
    resolvectl("dns tavi0 10.77.0.1");
    resolvectl("domain tavi0 ~youtube.com");
    ASSERT_THAT(resolvectl("dns tavi0"), HasSubstr("10.77.0.1"));

    ASSERT_TRUE(service_.start()) << service_.log();
    expectCleanClient();
    app = std::make_unique<SocketTestClient>(service_.socketPath());
    auto status = app->request({{"op", "status"}});
    ASSERT_TRUE(status && status->contains("result"));
    EXPECT_EQ((*status)["result"]["status"], kDisconnected);
    auto hello = app->request({{"op", "hello"}});
    ASSERT_TRUE(hello && hello->contains("result"));
    EXPECT_EQ((*hello)["result"]["tunnelActive"], false);
    EXPECT_EQ(lastDisconnectError(*app), "");
}

// resolved restarted under a running tunnel: the link's settings come back by
// themselves and the service's names are again asked inside the tunnel.
TEST_F(ServiceFaults, ARestartedResolverGetsTheSettingsAgainAndResolvesThroughTheTunnel) {
    SocketTestClient app(service_.socketPath());
    ASSERT_NO_FATAL_FAILURE(connect(app));
    ASSERT_THAT(resolvectl("dns tavi0"), HasSubstr("10.77.0.1"));

    ASSERT_TRUE(restartResolved()) << fileText(service_.directory() / "resolved-again.log");
    EXPECT_TRUE(eventually([&] { return resolvectl("dns tavi0").find("10.77.0.1") != std::string::npos; }))
        << resolvectl("status");
    EXPECT_THAT(resolvectl("domain tavi0"), HasSubstr("~youtube.com"));
    EXPECT_THAT(resolvectl("default-route tavi0"), HasSubstr("no"));

    const std::string query = "ip netns exec " + client() + " env DBUS_SYSTEM_BUS_ADDRESS=" + busAddress() +
                              " timeout 5 " + resolvedRoot() + "/usr/bin/resolvectl query --cache=no www.youtube.com";
    const pid_t resolving = spawnLogged({"sh", "-c", query}, "/dev/null");
    const bool askedInTunnel = nextPacket(*session_, [](auto packet) {
                                   auto d = parseUdp(packet);
                                   return d && d->destination == "10.77.0.1" && d->destinationPort == 53 &&
                                          containsName(packet, "youtube");
                               }).has_value();
    ::waitpid(resolving, nullptr, 0);
    EXPECT_TRUE(askedInTunnel);
    EXPECT_FALSE(app.nextStatus(500ms)) << "the tunnel's status changed";
}

// resolved hung (stopped) while a start applies its settings: the start gives
// up within the resolver's call bound and ends disconnected, nothing kept.
TEST_F(ServiceFaults, AHungResolverFailsTheStartWithinItsBound) {
    SocketTestClient app(service_.socketPath());
    ASSERT_EQ(::kill(resolvedPid(), SIGSTOP), 0);
    requestStart(app);
    ASSERT_NO_FATAL_FAILURE(acceptAndAnswer(kUpgraded));
    sendWelcome();
    const auto welcomed = steady_clock::now();
    EXPECT_TRUE(statusReaches(app, kDisconnected, 15s));
    const auto took = std::chrono::duration<double>(steady_clock::now() - welcomed).count();
    EXPECT_GE(took, 4.0);
    EXPECT_LE(took, 8.0);
    EXPECT_THAT(lastDisconnectError(app), HasSubstr("timed out"));
    EXPECT_TRUE(session_->waitForClose());
    EXPECT_FALSE(tunnelDevicePresent());
    ::kill(resolvedPid(), SIGCONT);
}

// The machine's default route added, replaced and removed under a running
// tunnel: the tunnel's own routes stay and keep carrying its traffic.
TEST_F(ServiceFaults, DefaultRouteChangesLeaveTheTunnelsRoutes) {
    SocketTestClient app(service_.socketPath());
    ASSERT_NO_FATAL_FAILURE(connect(app));
    const int udp = clientUdpSocket();
    const std::string ip = "ip -n " + client() + " ";
    const std::vector<std::string> changes = {
        "route add default via 10.99.0.1 dev veth0",
        "route replace default via 10.99.0.3 dev veth0 metric 0",
        "route del default",
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        int status = 0;
        const std::string out = commandOutput(ip + changes[i] + " 2>&1", &status);
        ASSERT_EQ(status, 0) << changes[i] << ": " << out;
        const std::string routes = commandOutput(ip + "-4 route show dev tavi0");
        EXPECT_THAT(routes, HasSubstr("198.18.0.0/15")) << changes[i];
        EXPECT_THAT(routes, HasSubstr("10.77.0.1")) << changes[i];
        EXPECT_THAT(commandOutput(ip + "route get 198.18.0.5"), HasSubstr("dev tavi0")) << changes[i];
        const std::string payload = "after-" + std::to_string(i);
        ASSERT_TRUE(sendDatagram(udp, payload));
        EXPECT_TRUE(peerReceives(payload)) << changes[i];
    }
    ::close(udp);
    EXPECT_FALSE(app.nextStatus(500ms)) << "the tunnel's status changed";
}

}  // namespace
}  // namespace tavi::test::faults
