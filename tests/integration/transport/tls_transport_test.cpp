// PacketTransport over real TLS: the Asio + OpenSSL connection to port 443 of
// a loopback test peer inside this test's own network and mount namespaces,
// trusted through OpenSSL's default verify path (a private CA bundle mounted
// where that path points). Certificate checks stay on throughout.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/integration/transport/transport_harness.h"
#include "tests/support/tls_peer/private_network.h"
#include "tests/support/tls_peer/tls_test_peer.h"
#include "tunnel/transport/transport_errors.h"
#include "tunnel/transport/upgrade_request.h"

namespace tavi::test {

// The CA that this test process trusts (shared with tls_connection_test.cpp).
const TestCertificateAuthority& transportTestCA() {
    static const TestCertificateAuthority ca("TaviVPN Transport Test CA");
    return ca;
}

namespace {

using testing::ElementsAre;
namespace msg = transport_errors;
using Bytes = std::vector<std::uint8_t>;

const TestCertificateAuthority& trustedCA() { return transportTestCA(); }

const auto* const kNetwork = testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment({
    .hosts = {{kTunnelHost, "127.0.0.1"},
              {"other.tavi.test", "127.0.0.1"},
              {"unreachable.tavi.test", "10.255.0.1"}},  // no route in the namespace
    .trustedCertificatesPem = trustedCA().certificatePem(),
}));

const std::string kAccepted = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: tavivpn/1\r\n\r\n";
const std::string kWelcome =
    R"({"version":1,"ipv4":"10.77.0.2","dnsServer":"10.77.0.1","mtu":1280,"domainRules":["a.example"],"route":"198.18.0.0/15"})";
const std::string kWelcomed = "welcome 198.18.0.0/15";
const Bytes kKeepAlive = {0, 0, 0, 0};

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string failure(const char* message) { return std::string("failure ") + message; }

class TlsTransportTest : public testing::Test {
protected:
    // Starts the transport and takes its connection at the peer: TLS done,
    // request read and checked.
    TlsPeerSession& connect() {
        harness.start();
        auto accepted = peer.accept();
        if (!accepted) throw std::runtime_error(accepted.error());
        session = std::move(*accepted);
        EXPECT_EQ(session->readRequest(), buildUpgradeRequest(kTunnelHost, kTunnelPath, kAccessKey));
        return *session;
    }

    void welcome() {
        connect().write(bytes(kAccepted) + tunnelFrame(kWelcome));
        ASSERT_THAT(harness.waitForEvents(1), ElementsAre(kWelcomed));
    }

    TransportHarness harness;
    TlsTestPeer peer{trustedCA().issue({kTunnelHost})};
    std::unique_ptr<TlsPeerSession> session;
};

TEST_F(TlsTransportTest, AcceptanceWelcomeAndPacketInOneRead) {
    connect().write(bytes(kAccepted) + tunnelFrame(kWelcome) + tunnelFrame("p1"));
    EXPECT_THAT(harness.waitForEvents(2), ElementsAre(kWelcomed, "packet p1"));
    // Packets go out as frames once welcomed; above 32768 bytes they are dropped.
    harness.transport->send(bytes("up"));
    harness.transport->send(Bytes(32769, 'b'));
    harness.transport->send(Bytes(32768, 'a'));
    harness.transport->send(bytes("up"));
    EXPECT_EQ(session->readExactly(6), tunnelFrame("up"));
    EXPECT_EQ(session->readExactly(4 + 32768), tunnelFrame(std::string(32768, 'a')));
    EXPECT_EQ(session->readExactly(6), tunnelFrame("up"));
    EXPECT_TRUE(harness.failuresNow().empty());
}

class RefusedOverTLS : public TlsTransportTest, public testing::WithParamInterface<std::string> {};

TEST_P(RefusedOverTLS, EveryOtherAnswerIsTheSameRefusal) {
    connect().write(bytes(GetParam() + "\r\n") + tunnelFrame(kWelcome));
    EXPECT_THAT(harness.waitForEvents(1), ElementsAre(failure(msg::kAccessDenied)));
    EXPECT_EQ(harness.failuresNow().at(0), appError(msg::kAccessDenied));
    EXPECT_TRUE(session->waitForClose());
}

INSTANTIATE_TEST_SUITE_P(Statuses, RefusedOverTLS,
                         testing::Values("HTTP/1.1 101\r\n", "HTTP/1.1 401 Unauthorized\r\n",
                                         "HTTP/1.1 403 Forbidden\r\n", "HTTP/1.1 200 OK\r\n",
                                         "HTTP/1.0 101 Switching Protocols\r\n"));

struct HeaderLimitCase {
    std::size_t padding;  // bytes without an end of header, in one record
    const char* expected;
};

class HeaderLimitOverTLS : public TlsTransportTest, public testing::WithParamInterface<HeaderLimitCase> {};

TEST_P(HeaderLimitOverTLS, SixteenKiBWithoutEndIsStillIncomplete) {
    // 16384 bytes are one full TLS record, so they arrive as one read; the
    // end of header follows in another record. Within the limit the block is
    // judged (and refused, as it is no 101); past it, it is malformed.
    TlsPeerSession& s = connect();
    s.writeInPieces(Bytes(GetParam().padding, 'x'), 16384);
    s.write("\r\n\r\n");
    EXPECT_THAT(harness.waitForEvents(1), ElementsAre(failure(GetParam().expected)));
}

INSTANTIATE_TEST_SUITE_P(Edges, HeaderLimitOverTLS,
                         testing::Values(HeaderLimitCase{16384, msg::kAccessDenied},
                                         HeaderLimitCase{16385, msg::kMalformedResponse}));

TEST_F(TlsTransportTest, HeaderLongerThanTheLimitIsJudgedOnceItsEndArrives) {
    const std::string header = "HTTP/1.1 101 Switching Protocols\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\n";
    connect().write(bytes(header) + tunnelFrame(kWelcome));
    EXPECT_THAT(harness.waitForEvents(1), ElementsAre(kWelcomed));
}

TEST_F(TlsTransportTest, EveryByteInItsOwnRecord) {
    connect().writeInPieces(bytes(kAccepted) + kKeepAlive + tunnelFrame(kWelcome) + kKeepAlive + tunnelFrame("p1"), 1);
    EXPECT_THAT(harness.waitForEvents(2), ElementsAre(kWelcomed, "packet p1"));
}

TEST_F(TlsTransportTest, KeepAlivesAreIgnoredBeforeAndAfterTheWelcome) {
    TlsPeerSession& s = connect();
    s.write(kAccepted);
    s.write(kKeepAlive);
    s.write(kKeepAlive + tunnelFrame(kWelcome) + kKeepAlive);
    s.write(kKeepAlive + tunnelFrame("p1") + kKeepAlive);
    EXPECT_THAT(harness.waitForEvents(2), ElementsAre(kWelcomed, "packet p1"));
}

TEST_F(TlsTransportTest, LengthPrefixSplitAcrossReads) {
    welcome();
    const Bytes f = tunnelFrame(std::string(1000, 'z'));
    session->write(std::span(f).first(2));
    session->write(std::span(f).subspan(2, 3));
    session->write(std::span(f).subspan(5));
    EXPECT_THAT(harness.waitForEvents(2), ElementsAre(kWelcomed, "packet " + std::string(1000, 'z')));
}

TEST_F(TlsTransportTest, FrameLength32768IsAcceptedAnd32769Refused) {
    welcome();
    session->write(tunnelFrame(std::string(32768, 'm')));
    ASSERT_EQ(harness.waitForEvents(2).size(), 2u);
    EXPECT_EQ(harness.eventsNow()[1], "packet " + std::string(32768, 'm'));
    session->write(Bytes{0x00, 0x00, 0x80, 0x01});  // and no payload
    EXPECT_EQ(harness.waitForEvents(3).at(2), failure(msg::kMalformedFrame));
    EXPECT_TRUE(session->waitForClose());
}

TEST_F(TlsTransportTest, LastFramesAreDeliveredBeforeTheServerClosed) {
    welcome();
    session->write(tunnelFrame("p1") + tunnelFrame("p2"));
    session->close();
    EXPECT_THAT(harness.waitForEvents(4), ElementsAre(kWelcomed, "packet p1", "packet p2", failure(msg::kServerClosed)));
}

TEST_F(TlsTransportTest, StopClosesTheConnectionWithoutAFailure) {
    welcome();
    harness.transport->stop();
    EXPECT_TRUE(session->waitForClose());
    harness.onQueue([] { return 0; });  // the cancelled reads have completed by now
    EXPECT_THAT(harness.eventsNow(), ElementsAre(kWelcomed));
    EXPECT_TRUE(harness.onQueue([&] { return harness.transport->stopped(); }));
}

TEST_F(TlsTransportTest, PeerThatStopsReadingOverloadsTheConnection) {
    welcome();  // from here on the peer reads nothing
    const Bytes packet(1280, 0x45);
    std::size_t sent = 0;
    while (harness.failuresNow().empty() && sent < 100'000) {  // 128 MB would be far past any socket buffer
        for (int i = 0; i < 512; ++i) harness.transport->send(packet);
        sent += 512;
        harness.onQueue([] { return 0; });
    }
    EXPECT_THAT(harness.waitForEvents(2), ElementsAre(kWelcomed, failure(msg::kOverloaded)));
    EXPECT_LE(harness.onQueue([&] { return harness.transport->pendingBytes(); }), PacketTransport::kMaxPendingBytes);
}

// Certificate checks are the platform's: the failure is OpenSSL's own error.
struct BadCertificateCase {
    const char* name;
    bool otherCA;
    std::string certificateHost;
    const char* reason;
};

class BadCertificate : public testing::TestWithParam<BadCertificateCase> {};

TEST_P(BadCertificate, FailsWithTheTLSError) {
    const TestCertificateAuthority unknownCA("Unknown CA");
    const auto& c = GetParam();
    TransportHarness harness;
    TlsTestPeer peer((c.otherCA ? unknownCA : trustedCA()).issue({c.certificateHost}));
    harness.start();
    EXPECT_FALSE(peer.accept().has_value());  // the client aborts the handshake
    harness.waitForEvents(1);
    const auto failures = harness.failuresNow();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].domain, "asio.ssl");
    EXPECT_THAT(failures[0].localizedDescription, testing::HasSubstr("certificate verify failed"));
    EXPECT_THAT(failures[0].localizedDescription, testing::HasSubstr(c.reason));
}

INSTANTIATE_TEST_SUITE_P(Cases, BadCertificate,
                         testing::Values(BadCertificateCase{"OtherHost", false, "other.tavi.test", "hostname mismatch"},
                                         BadCertificateCase{"UnknownCA", true, kTunnelHost,
                                                            "unable to get local issuer certificate"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A host that cannot be reached ends the session at once with the
// platform's own error (waiting or failed), without retry.
struct UnreachableCase {
    const char* name;
    std::string host;
    const char* description;
};

class Unreachable : public testing::TestWithParam<UnreachableCase> {};

TEST_P(Unreachable, FailsAtOnceWithThePlatformsError) {
    TransportHarness harness;
    harness.start(GetParam().host);
    harness.waitForEvents(1);
    const auto failures = harness.failuresNow();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].domain, kAppErrorDomain);
    EXPECT_THAT(failures[0].localizedDescription, testing::HasSubstr(GetParam().description));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Unreachable,
    testing::Values(UnreachableCase{"UnknownName", "nowhere.tavi.test", "Host not found"},
                    UnreachableCase{"NoRoute", "unreachable.tavi.test", "Network is unreachable"},
                    UnreachableCase{"NobodyListening", kTunnelHost, "Connection refused"}),
    [](const auto& info) { return std::string(info.param.name); });

// Time rules over the real connection, with the clock in the test's hand.
TEST(TlsTransportTime, SilenceFailsAtTheTickAt60NotAt45) {
    TransportHarness harness(TransportHarness::Time::manual);
    TlsTestPeer peer(trustedCA().issue({kTunnelHost}));
    harness.start();
    auto session = peer.accept();
    ASSERT_TRUE(session.has_value()) << session.error();
    (*session)->readRequest();
    ASSERT_TRUE(harness.waitUntilWritesConfirmed());  // nothing waits: silence alone ends it
    (*session)->write(kAccepted);  // and then nothing
    harness.manual->advance(platform::Seconds(45));
    EXPECT_TRUE(harness.eventsNow().empty());
    harness.manual->advance(platform::Seconds(15));
    EXPECT_THAT(harness.eventsNow(), ElementsAre(failure(msg::kServerSilent)));
    EXPECT_TRUE((*session)->waitForClose());
}

TEST(TlsTransportTime, OneKeepAlivePerTickOnceWelcomedAndNoneBefore) {
    TransportHarness harness(TransportHarness::Time::manual);
    TlsTestPeer peer(trustedCA().issue({kTunnelHost}));
    harness.start();
    auto accepted = peer.accept();
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    TlsPeerSession& s = **accepted;
    s.readRequest();
    s.write(kAccepted);
    // Each move of the clock comes after the connection confirmed what was
    // written: only the rules under test may end the session.
    ASSERT_TRUE(harness.waitUntilWritesConfirmed());
    harness.manual->advance(platform::Seconds(15));  // not welcomed: nothing is written
    s.write(tunnelFrame(kWelcome));
    ASSERT_THAT(harness.waitForEvents(1), ElementsAre(kWelcomed));
    harness.transport->send(bytes("up"));
    EXPECT_EQ(s.readExactly(6), tunnelFrame("up"));  // no keep-alive came first
    for (int tick = 0; tick < 3; ++tick) {
        ASSERT_TRUE(harness.waitUntilWritesConfirmed());
        harness.manual->advance(platform::Seconds(7.5));
        harness.transport->send(bytes("up"));
        EXPECT_EQ(s.readExactly(6), tunnelFrame("up"));
        s.write(tunnelFrame("down"));  // keeps the session from falling silent
        ASSERT_TRUE(harness.waitUntilWritesConfirmed());
        harness.manual->advance(platform::Seconds(7.5));
        EXPECT_EQ(s.readExactly(4), kKeepAlive);
    }
    harness.transport->send(bytes("up"));
    EXPECT_EQ(s.readExactly(6), tunnelFrame("up"));  // exactly one keep-alive per tick
    EXPECT_TRUE(harness.failuresNow().empty());
}

}  // namespace
}  // namespace tavi::test
