// The whole tunnel inside one process: the in-process VPN framework starts the
// real PacketTunnelProvider, which connects with real TLS (default trust, a
// private CA in the test's own namespaces) to a test peer on loopback port
// 443. Status, settings, packets both ways, traffic queries, stop and failure
// are observed from the application's side of the framework.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "platform/network/asio_network_platform.h"
#include "platform/vpn/fake/in_process_vpn_framework.h"
#include "shared/provider_errors.h"
#include "shared/server_tables.h"
#include "shared/traffic_snapshot.h"
#include "shared/uuid.h"
#include "tests/support/tls_peer/private_network.h"
#include "tests/support/tls_peer/tls_test_peer.h"
#include "tests/support/provider/tunnel_fixtures.h"
#include "tunnel/provider/packet_tunnel_provider.h"

namespace tavi {
namespace {

using namespace std::chrono_literals;
using test::frame;
using test::ipPacket;
using vpn::VPNStatus;

// A function-local static is built on first use, so it is ready when the global initialiser of
// privateNetwork calls this before main.
const std::string& tunnelHost() {
    static const std::string host = *serverHost("de-1");
    return host;
}

// One authority for the whole process: its certificate goes into the trust store of the private
// network and it also signs the peer's certificate. With two separate instances the TLS handshake
// would fail.
test::TestCertificateAuthority& authority() {
    static test::TestCertificateAuthority ca;
    return ca;
}

// Before main: the process is still single-threaded.
const auto* const privateNetwork = testing::AddGlobalTestEnvironment(new test::PrivateNetworkEnvironment(
    {{{tunnelHost(), "127.0.0.1"}}, authority().certificatePem()}));

// Turns a callback that never comes into a failed test after ten seconds instead of a hang. get()
// empties the future, so each one can be awaited once.
template <typename T>
T await(std::future<T>& f) {
    if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
}

// Holds both ends of the tunnel: the framework with the real provider on one side, the TLS peer on
// the other. Members are destroyed in reverse order, so the peer session goes before the peer, and
// uptime outlives the framework whose provider reads it.
class InProcessTunnelTest : public ::testing::Test {
protected:
    std::atomic<double> uptime{500.0};
    // The factory gives the provider the framework's own io_context and a clock that reads uptime,
    // so a test decides which time a snapshot carries.
    vpn::InProcessVPNFramework framework{
        [this](std::shared_ptr<vpn::TunnelProviderHost> host, boost::asio::io_context& context) {
            return std::static_pointer_cast<vpn::PacketTunnelProviderBase>(PacketTunnelProvider::make(
                std::move(host), std::make_shared<platform::AsioNetworkPlatform>(context), [this] { return uptime.load(); }));
        }};
    test::TlsTestPeer peer{authority().issue({tunnelHost()})};
    std::shared_ptr<vpn::TunnelProviderManager> manager;
    std::unique_ptr<test::TlsPeerSession> session;

    // Needs save() to have set manager. A connection of another type makes the reference cast
    // throw std::bad_cast.
    vpn::TunnelProviderSession& connection() {
        return dynamic_cast<vpn::TunnelProviderSession&>(*manager->connection());
    }

    void save(const vpn::TunnelProviderProtocol& protocol) {
        manager = framework.makeTunnelProviderManager();
        manager->setProtocolConfiguration(protocol);
        manager->setLocalizedDescription("TaviVPN");
        manager->setEnabled(true);
        std::promise<Result<void>> saved;
        auto f = saved.get_future();
        manager->saveToPreferences([&](Result<void> r) { saved.set_value(r); });
        ASSERT_TRUE(await(f));
    }

    // Success only means that the start was accepted. The status can still be connecting, and a
    // later refusal shows up as a status change, not here.
    void startVPN() {
        std::promise<Result<void>> accepted;
        auto f = accepted.get_future();
        connection().startVPNTunnel(test::startOptions(), [&](Result<void> r) { accepted.set_value(r); });
        ASSERT_TRUE(await(f));
    }

    // Start, accept the client, check its request, answer the upgrade and the
    // welcome, and wait for the connected status.
    void connect(const std::string& serverID = "de-1") {
        save(test::savedProtocol(serverID));
        startVPN();
        auto accepted = peer.accept();
        ASSERT_TRUE(accepted) << accepted.error();
        session = std::move(*accepted);
        const auto request = session->readRequest();
        // The path names de-1 even when the saved server is "auto", so the provider has to resolve
        // that choice itself.
        EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /v1/tunnel/de-1 HTTP/1.1");
        auto reply = vpn::toBytes("HTTP/1.1 101 Switching Protocols\r\n\r\n");
        const auto welcome = frame(test::welcomeJSON().dump());
        // The welcome follows the upgrade header in the same write, so the provider may receive
        // both at once and must keep the bytes after the blank line.
        reply.insert(reply.end(), welcome.begin(), welcome.end());
        session->write(reply);
        ASSERT_TRUE(framework.waitForStatus(connection(), VPNStatus::connected));
    }

    std::optional<vpn::Bytes> query(const std::string& text) {
        // The promise is shared with the callback because await() may throw on a timeout, and a
        // late reply must still find it alive.
        auto reply = std::make_shared<std::promise<std::optional<vpn::Bytes>>>();
        auto f = reply->get_future();
        EXPECT_TRUE(connection().sendProviderMessage(vpn::toBytes(text),
                                                     [reply](std::optional<vpn::Bytes> r) { reply->set_value(r); }));
        return await(f);
    }

    // Why the last session ended, as the framework keeps it.
    std::optional<Error> lastDisconnectError() {
        auto reply = std::make_shared<std::promise<Result<std::optional<Error>>>>();
        auto f = reply->get_future();
        connection().fetchLastDisconnectError([reply](auto r) { reply->set_value(std::move(r)); });
        auto answered = await(f);
        EXPECT_TRUE(answered.has_value());
        // The outer result says whether the fetch worked, the inner optional whether there was an
        // error. A failed fetch also returns nullopt, but the check above has already failed the
        // test.
        return answered.value_or(std::nullopt);
    }

    TrafficSnapshot snapshot() {
        auto reply = query("traffic-v1");
        EXPECT_TRUE(reply);
        auto decoded = reply ? decodeTrafficSnapshot(std::span<const std::uint8_t>(*reply)) : std::nullopt;
        EXPECT_TRUE(decoded);
        return decoded.value_or(TrafficSnapshot{});
    }
};

TEST_F(InProcessTunnelTest, AutoConnectsRelaysCountsAndStops) {
    connect("auto");
    auto& interface = framework.tunnelInterface();
    const auto settings = interface.currentSettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->tunnelRemoteAddress, "10.77.0.1");
    EXPECT_EQ(settings->ipv4Settings->addresses, std::vector<std::string>{"10.77.0.2"});
    EXPECT_EQ(settings->dnsSettings->matchDomains, test::kAlphaBetaDomains);
    EXPECT_EQ(settings->mtu, 1280u);

    // Outbound: the oversized packet is counted, only the other one is framed.
    interface.injectOutbound({ipPacket(40000, 4), ipPacket(100, 4, 0x11)});
    // Four bytes of length prefix and the 100-byte packet. Had the 40000-byte packet been sent
    // first, these bytes would differ.
    EXPECT_EQ(session->readExactly(4 + 100), frame(ipPacket(100, 4, 0x11)));

    // Inbound: IPv6 dropped, IPv4 written.
    auto frames = frame(ipPacket(90, 6));
    const auto v4 = frame(ipPacket(60, 4, 0x22));
    frames.insert(frames.end(), v4.begin(), v4.end());
    // The IPv6 frame comes first in the same write, so once the IPv4 packet is out, the other one
    // has already been handled and its absence is meaningful.
    session->write(frames);
    ASSERT_TRUE(interface.waitUntil([&] { return !interface.writtenPackets().empty(); }));
    EXPECT_EQ(interface.writtenPackets(), std::vector<vpn::Bytes>{ipPacket(60, 4, 0x22)});

    uptime = 512.75;
    const auto first = snapshot();
    EXPECT_TRUE(isCanonicalUUID(first.session));
    // Received is 60: the dropped 90-byte IPv6 packet does not count. Sent is 40000 + 100 = 40100,
    // including the packet that was never framed. Length prefixes are left out of both.
    EXPECT_EQ(first, (TrafficSnapshot{first.session, 512.75, 60, 40100}));
    // The query must match exactly: a trailing newline, other case or an empty message gets no
    // data.
    EXPECT_EQ(query("traffic-v1\n"), std::nullopt);
    EXPECT_EQ(query("TRAFFIC-V1"), std::nullopt);
    EXPECT_EQ(query(""), std::nullopt);

    connection().stopVPNTunnel();
    ASSERT_TRUE(framework.waitForStatus(connection(), VPNStatus::disconnected));
    EXPECT_FALSE(interface.currentSettings());
    EXPECT_TRUE(session->waitForClose());
    EXPECT_EQ(lastDisconnectError(), std::nullopt);  // a stop once connected says nothing went wrong
    // The provider's counters can still be queried after the disconnect.
    EXPECT_EQ(snapshot(), first);  // the final counters, same session

    // A second start of the same configuration counts afresh.
    session.reset();
    startVPN();
    auto again = peer.accept();
    ASSERT_TRUE(again) << again.error();
    // The peer has accepted but not answered the upgrade, so this snapshot is taken while still
    // connecting: zero counters under a new session id.
    const auto second = snapshot();
    EXPECT_NE(second.session, first.session);
    EXPECT_EQ(second.received, 0u);
    EXPECT_EQ(second.sent, 0u);
    connection().stopVPNTunnel();
    ASSERT_TRUE(framework.waitForStatus(connection(), VPNStatus::disconnected));
}

TEST_F(InProcessTunnelTest, ServerClosingAfterTheStartEndsTheTunnel) {
    connect();
    session->close();
    ASSERT_TRUE(framework.waitForStatus(connection(), VPNStatus::disconnected));
    EXPECT_FALSE(framework.tunnelInterface().currentSettings());
}

TEST_F(InProcessTunnelTest, StopWhileConnectingEndsDisconnectedWithoutSettings) {
    save(test::savedProtocol());
    startVPN();
    // Stays connecting because the peer never answers the upgrade request.
    EXPECT_EQ(connection().status(), VPNStatus::connecting);
    auto accepted = peer.accept();
    ASSERT_TRUE(accepted) << accepted.error();
    connection().stopVPNTunnel();
    ASSERT_TRUE(framework.waitForStatus(connection(), VPNStatus::disconnected));
    EXPECT_TRUE((*accepted)->waitForClose());
    // A single empty entry: the stop cleared the settings once, and none were ever applied.
    EXPECT_EQ(framework.tunnelInterface().settingsHistory(),
              (std::vector<std::optional<vpn::PacketTunnelNetworkSettings>>{std::nullopt}));
    // The start the stop cut short is why the session ended.
    EXPECT_EQ(lastDisconnectError(), appError(provider_errors::kCancelled));
}

TEST_F(InProcessTunnelTest, RefusedStartEndsDisconnected) {
    auto protocol = test::savedProtocol();
    // A host that does not belong to the configured server, which the provider refuses. startVPN()
    // still succeeds, so the refusal is visible only through the status.
    protocol.serverAddress = "elsewhere.tavi.test";
    save(protocol);
    // Every status the notifications report, until disconnected.
    std::vector<VPNStatus> seen;
    std::promise<void> ended;
    bool done = false;
    // Registered before the start so that connecting is not missed. The exchange lets only the
    // first disconnected fulfil the promise, since a second set_value() would throw.
    auto observation = framework.observeStatusChange([&] {
        seen.push_back(connection().status());  // notifications run one at a time
        if (seen.back() == VPNStatus::disconnected && !std::exchange(done, true)) ended.set_value();
    });
    auto f = ended.get_future();
    startVPN();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    // Ends the notifications before seen is read, as the callback writes to it.
    observation.reset();
    EXPECT_EQ(seen, (std::vector<VPNStatus>{VPNStatus::connecting, VPNStatus::disconnected}));
    // Unlike a stop while connecting, a refused start does not touch the settings, not even to
    // clear them.
    EXPECT_TRUE(framework.tunnelInterface().settingsHistory().empty());
}

}  // namespace
}  // namespace tavi
