// PacketTransport against the scripted network platform: every state, read,
// send completion and tick is delivered by hand, time moves only when told.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/network/fake_network_platform.h"
#include "tunnel/transport/frame.h"
#include "tunnel/transport/packet_transport.h"
#include "tunnel/transport/transport_errors.h"
#include "tunnel/transport/upgrade_request.h"

namespace tavi {
namespace {

using platform::ConnectionState;
using platform::FakeConnection;
using platform::FakeNetworkPlatform;
using platform::Seconds;
using Bytes = std::vector<std::uint8_t>;
namespace msg = transport_errors;

Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Builds the wire form of a payload: a 4-byte length, then the bytes. The length comes from the
// same frameHeader the program has, so tests that must pin the byte order write the prefix out by
// hand, as {0x00, 0x00, 0x80, 0x01} for 32769.
Bytes frame(const Bytes& payload) {
    const auto header = frameHeader(static_cast<std::uint32_t>(payload.size()));
    Bytes out(header.begin(), header.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Takes the left side by value and appends to that copy, so shared constants such as kAccepted
// stay unchanged when tests chain several pieces into one read.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::string kHost = "tunnel.tavi.test";
const std::string kPath = "/v1/tunnel/de-1";
const std::string kKey = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
// The blank line ends the HTTP part; every byte after it belongs to length-prefixed frames, even
// when it arrives in the same read.
const Bytes kAccepted = bytes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: tavivpn/1\r\n\r\n");
const Bytes kWelcome = bytes(
    R"({"version":1,"ipv4":"10.77.0.2","dnsServer":"10.77.0.1","mtu":1280,"domainRules":["a.example"],"route":"198.18.0.0/15"})");
// A frame of length zero, the same bytes as frame({}). It must never show up as a packet event.
const Bytes kKeepAlive = {0, 0, 0, 0};

class PacketTransportTest : public testing::Test {
protected:
    // All three callbacks write to one list, so a test can check the order between a welcome,
    // packets and a failure. Failures are also kept whole, because the list holds only their
    // description.
    void SetUp() override {
        transport->onWelcome = [this](const Welcome& w) {
            events.push_back("welcome " + w.ipv4);
        };
        transport->onPackets = [this](PacketTransport::PacketViews packets) {
            // Copies each packet into a string at once, because the views point into read data and
            // must not be kept past the call.
            for (const auto p : packets) events.push_back("packet " + std::string(p.begin(), p.end()));
        };
        transport->onFailure = [this](const Error& e) {
            failures.push_back(e);
            events.push_back("failure " + e.localizedDescription);
        };
    }

    // start + the connection becoming ready: the request is written, a read
    // is outstanding.
    FakeConnection& connect() {
        transport->start(kHost, kPath, kKey);
        platform->runUntilIdle();
        // The fixture keeps its own reference, so a test can still inspect the connection, or
        // deliver late events to it, after the transport has stopped or is gone.
        connection = platform->lastConnection();
        connection->deliverState(ConnectionState::preparing());
        connection->deliverState(ConnectionState::ready());
        platform->runUntilIdle();
        return *connection;
    }

    // Hands over one finished read and runs the queue until the transport has dealt with it. A
    // read must be outstanding, so each call after the first also proves that the transport asked
    // for more.
    void receive(const Bytes& data, bool isComplete = false, std::optional<Error> error = std::nullopt) {
        ASSERT_TRUE(connection->hasPendingReceive());
        connection->deliverReceive(data, isComplete, std::move(error));
        platform->runUntilIdle();
    }

    // Brings the session to its normal working state. The request's send is completed so that
    // pendingBytes starts from 0, and the events are cleared so that a test sees only what it
    // causes itself.
    void welcome() {
        connect();
        receive(kAccepted + frame(kWelcome));
        ASSERT_TRUE(transport->welcomed());
        connection->completeSends(connection->uncompletedSends());
        platform->runUntilIdle();
        events.clear();
    }

    // The first entry in sent is the upgrade request, hence the minus one. Call it only once the
    // connection was ready: with an empty list the unsigned result would wrap around.
    std::size_t framesSentAfterRequest() const { return connection->sent.size() - 1; }

    std::shared_ptr<FakeNetworkPlatform> platform = std::make_shared<FakeNetworkPlatform>();
    // Must stay below platform, since members are initialized in the order of declaration and make
    // needs the finished platform.
    std::shared_ptr<PacketTransport> transport = PacketTransport::make(platform);
    std::shared_ptr<FakeConnection> connection;
    std::vector<std::string> events;
    std::vector<Error> failures;
};

TEST_F(PacketTransportTest, ConnectsTo443AndWritesTheRequestOnceReady) {
    EXPECT_EQ(transport->queue()->label(), "ru.tavivpn.transport");
    transport->start(kHost, kPath, kKey);
    platform->runUntilIdle();
    connection = platform->lastConnection();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->host, kHost);
    EXPECT_EQ(connection->port, 443);
    EXPECT_TRUE(connection->started);
    // A started connection is not yet a ready one: until the ready state comes, nothing may be
    // written and no read may be asked for.
    EXPECT_TRUE(connection->sent.empty());
    EXPECT_FALSE(connection->hasPendingReceive());

    connection->deliverState(ConnectionState::ready());
    platform->runUntilIdle();
    ASSERT_EQ(connection->sent.size(), 1u);
    EXPECT_EQ(connection->sent[0], bytes(buildUpgradeRequest(kHost, kPath, kKey)));
    // The request counts as pending like any frame, until its send completes.
    EXPECT_EQ(transport->pendingBytes(), static_cast<std::int64_t>(connection->sent[0].size()));
    EXPECT_TRUE(connection->hasPendingReceive());
    // A minimum of one byte lets a read finish with whatever has arrived; waiting for more could
    // hold back a short frame.
    EXPECT_EQ(connection->lastMinimumLength, 1u);
    EXPECT_EQ(connection->lastMaximumLength, 32768u);

    connection->completeSends(1);
    platform->runUntilIdle();
    EXPECT_EQ(transport->pendingBytes(), 0);
}

// One read takes the transport through all its stages: the HTTP answer, the welcome, then packets.
// The keep-alive between p1 and p2 must neither raise an event nor disturb the order.
TEST_F(PacketTransportTest, AcceptanceWelcomeAndPacketsInOneRead) {
    connect();
    receive(kAccepted + frame(kWelcome) + frame(bytes("p1")) + kKeepAlive + frame(bytes("p2")));
    EXPECT_THAT(events, testing::ElementsAre("welcome 10.77.0.2", "packet p1", "packet p2"));
    EXPECT_TRUE(transport->httpReady());
    EXPECT_TRUE(connection->hasPendingReceive());
}

// With one byte per read, each boundary is hit: inside the HTTP answer, inside a length prefix and
// inside a payload. A keep-alive ahead of the welcome must not be taken for the welcome itself.
TEST_F(PacketTransportTest, EverythingSplitToOneBytePerRead) {
    connect();
    for (std::uint8_t b : kAccepted + kKeepAlive + frame(kWelcome) + kKeepAlive + frame(bytes("p1"))) {
        receive({b});
    }
    EXPECT_THAT(events, testing::ElementsAre("welcome 10.77.0.2", "packet p1"));
}

TEST_F(PacketTransportTest, LengthPrefixSplitAcrossReads) {
    welcome();
    // The frame has 304 bytes and its prefix is 00 00 01 2C. The first read ends in the middle of
    // the prefix, the second brings the rest of it and 96 payload bytes, the third the last 204.
    const Bytes f = frame(Bytes(300, 'x'));
    receive(Bytes(f.begin(), f.begin() + 2));
    receive(Bytes(f.begin() + 2, f.begin() + 100));
    EXPECT_TRUE(events.empty());
    receive(Bytes(f.begin() + 100, f.end()));
    EXPECT_THAT(events, testing::ElementsAre("packet " + std::string(300, 'x')));
}

// Frames are read in place from each read; only one cut by a read's end is
// put together from the next.
TEST_F(PacketTransportTest, FramesCutAnywhereArriveWholeInOrderAndAReadsFramesTogether) {
    welcome();
    std::vector<std::size_t> calls;
    // Replaces the fixture's handler to record also how many packets each call brings, which the
    // list of events can't show.
    transport->onPackets = [&](PacketTransport::PacketViews packets) {
        calls.push_back(packets.size());
        for (const auto p : packets) events.push_back("packet " + std::string(p.begin(), p.end()));
    };
    Bytes stream;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < 60; ++i) {
        // Lengths run from 1 to 3000 and jump about: 1, 998, 1995, 2992, 989 and so on. The added
        // 1 keeps a payload from being empty, which would make it a keep-alive.
        const std::string payload(1 + (i * 997) % 3000, static_cast<char>('a' + i % 26));
        stream = stream + frame(bytes(payload));
        if (i % 7 == 0) stream = stream + kKeepAlive;
        expected.push_back("packet " + payload);
    }
    // The same stream is replayed on one session for each read size, so a byte left over or lost
    // in one round would spoil the next. Sizes below 4 cut the prefix itself; the largest ones
    // bring many frames at once.
    for (const std::size_t chunk : {1, 3, 5, 1283, 1284, 4096, 32768}) {
        SCOPED_TRACE(chunk);
        events.clear();
        for (std::size_t at = 0; at < stream.size(); at += chunk)
            receive(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                          stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + chunk))));
        EXPECT_EQ(events, expected);
    }

    events.clear();
    calls.clear();
    // The first read holds three whole frames and half a prefix, so the handler gets three packets
    // in one call. The second read completes the prefix to length 1 with payload w and adds v,
    // which gives one call with two.
    receive(frame(bytes("x")) + frame(bytes("y")) + frame(bytes("z")) + Bytes{0, 0});
    receive(Bytes{0, 1, 'w'} + frame(bytes("v")));
    EXPECT_THAT(events, testing::ElementsAre("packet x", "packet y", "packet z", "packet w", "packet v"));
    EXPECT_EQ(calls, (std::vector<std::size_t>{3, 2}));
}

class RefusedResponse : public PacketTransportTest, public testing::WithParamInterface<std::string> {};

// A welcome frame follows each refusal, so a transport that read on would show a welcome event.
// After the failure no timer runs and no new read is asked for.
TEST_P(RefusedResponse, AllYieldTheSameAccessDeniedError) {
    connect();
    receive(bytes(GetParam()) + frame(kWelcome));
    EXPECT_THAT(events, testing::ElementsAre(std::string("failure ") + msg::kAccessDenied));
    EXPECT_EQ(failures[0], appError(msg::kAccessDenied));
    EXPECT_TRUE(connection->cancelled);
    EXPECT_EQ(platform->activeTimerCount(), 0u);
    EXPECT_FALSE(connection->hasPendingReceive());
}

// The first and last answers carry the code 101 and are refused all the same: one lacks the reason
// phrase, the other speaks HTTP/1.0.
INSTANTIATE_TEST_SUITE_P(Statuses, RefusedResponse,
                         testing::Values("HTTP/1.1 101\r\n\r\n", "HTTP/1.1 401 Unauthorized\r\n\r\n",
                                         "HTTP/1.1 403 Forbidden\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n",
                                         "HTTP/1.0 101 Switching Protocols\r\n\r\n"));

// The limit is on bytes gathered without the closing blank line: 16384 are still tolerated, and
// byte 16385 ends the session.
TEST_F(PacketTransportTest, HeaderLimitIs16384BytesWithoutEnd) {
    connect();
    receive(Bytes(16384, 'x'));
    EXPECT_TRUE(failures.empty());
    receive(Bytes(1, 'x'));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], appError(msg::kMalformedResponse));
}

// This header has 20045 bytes, over the limit of 16384, but its end is in the same read. The
// search for the end must therefore come before the length check.
TEST_F(PacketTransportTest, LongHeaderArrivingWholeIsStillJudged) {
    connect();
    const std::string header = "HTTP/1.1 101 Switching Protocols\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\n";
    receive(bytes(header) + frame(kWelcome));
    EXPECT_TRUE(failures.empty());
    EXPECT_THAT(events, testing::ElementsAre("welcome 10.77.0.2"));
}

TEST_F(PacketTransportTest, FrameLength32768IsAcceptedAnd32769Refused) {
    welcome();
    receive(frame(Bytes(32768, 'm')));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].size(), std::string("packet ").size() + 32768);
    // The prefix alone, 0x8001 or 32769, must be enough to refuse the frame, without waiting for
    // its payload.
    receive({0x00, 0x00, 0x80, 0x01});  // its payload never comes
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], appError(msg::kMalformedFrame));
}

TEST_F(PacketTransportTest, WelcomeThatFailsDecodingEndsTheSessionWithTheReadersError) {
    connect();
    // Here mtu is a string where kWelcome has a number, and other fields are absent. The reader's
    // error must reach the owner as it is, not replaced by one of the transport's own messages.
    receive(kAccepted + frame(bytes(R"({"version":1,"mtu":"1280"})")) + frame(bytes("p1")));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].domain, "nlohmann.json");
    EXPECT_EQ(events.size(), 1u);  // p1 is never delivered
    EXPECT_TRUE(connection->cancelled);
}

// The silence clock starts with start, not with the first read. The check runs only on ticks every
// 15 s: at 45 s the silence is still within the 50 s allowed, and the next look comes at 60 s.
TEST_F(PacketTransportTest, SilenceFailsAtTheTickAt60NotAt45) {
    transport->start(kHost, kPath, kKey);  // created at time 0, nothing ever read
    platform->advance(Seconds(45));
    EXPECT_TRUE(failures.empty());
    platform->advance(Seconds(14.9));
    EXPECT_TRUE(failures.empty());
    platform->advance(Seconds(0.1));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], appError(msg::kServerSilent));
    EXPECT_TRUE(platform->lastConnection()->cancelled);
}

TEST_F(PacketTransportTest, SilenceOfExactly50SecondsIsNotYetSilence) {
    connect();
    // Without this the waiting request would end the session as overloaded before the silence rule
    // could act.
    connection->completeSends(1);  // the request was taken
    platform->advance(Seconds(10));
    receive(kAccepted);  // last read at 10 s; ticks at 15, 30, 45 and 60 (exactly 50 s later)
    platform->advance(Seconds(50));
    EXPECT_TRUE(failures.empty());
    // The tick at 75 s finds 65 s of silence. The one at 60 s found exactly 50, so the comparison
    // must be strictly greater.
    platform->advance(Seconds(15));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], appError(msg::kServerSilent));
    EXPECT_EQ(connection->sent.size(), 1u);  // no keep-alive before the welcome
}

TEST_F(PacketTransportTest, ServerKeepAlivesRefreshTheSilenceClock) {
    connect();
    connection->completeSends(1);  // the request was taken
    receive(kAccepted);
    // Eight rounds make 120 s, far past the silence limit, yet each tick finds a read only 15 s
    // old. Keep-alives count even before the welcome.
    for (int i = 0; i < 8; ++i) {
        platform->advance(Seconds(15));
        receive(kKeepAlive);
    }
    EXPECT_TRUE(failures.empty());
    EXPECT_FALSE(transport->welcomed());
}

TEST_F(PacketTransportTest, OneKeepAlivePerTickOnceWelcomedEvenWhilePacketsFlow) {
    welcome();
    const std::size_t before = connection->sent.size();
    for (int tick = 0; tick < 4; ++tick) {
        // Two halves of 7.5 s make one tick, with a packet each way in both. Over 60 s that gives
        // 8 packets sent and 4 keep-alives, so traffic neither replaces a keep-alive nor adds one.
        for (int half = 0; half < 2; ++half) {
            transport->send(bytes("up"));
            platform->advance(Seconds(7.5));
            // Taking the writes in each half keeps the rule about stalled writes out of this test.
            connection->completeSends(connection->uncompletedSends());
            receive(frame(bytes("down")));
        }
    }
    std::vector<Bytes> sent(connection->sent.begin() + static_cast<std::ptrdiff_t>(before), connection->sent.end());
    EXPECT_EQ(std::count(sent.begin(), sent.end(), kKeepAlive), 4);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), frame(bytes("up"))), 8);
    EXPECT_TRUE(failures.empty());
}

// Written bytes that wait with none of them taken for 15 s: the server
// stopped reading, and the session ends overloaded whether the server still
// talks or not. The rule runs on the ticks (15, 30, 45... s), before the
// silence rule.
struct StallCase {
    const char* name;
    std::optional<int> writeAt;  // second at which ten packets are written; before it every write is taken at once
    std::vector<int> takenAt;    // seconds at which the connection takes one waiting write
    bool serverTalks;            // a keep-alive from the server every 5 s
    std::optional<int> endsAt;   // the tick that ends the session overloaded; none within 120 s

    // GoogleTest finds this by argument-dependent lookup and prints the case's name when a test
    // fails, instead of the raw bytes of the struct.
    friend void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }
};

class Stall : public PacketTransportTest, public testing::WithParamInterface<StallCase> {};

TEST_P(Stall, WrittenBytesWithoutProgressFor15SecondsEndTheSessionOverloaded) {
    const StallCase& c = GetParam();
    welcome();  // at time 0; nothing outstanding
    std::optional<int> endedAt;
    for (int t = 0; t < 120 && !endedAt; ++t) {
        // An empty optional never equals a number, so a case without writeAt writes no packets.
        if (c.writeAt == t)
            for (int i = 0; i < 10; ++i) transport->send(bytes("up"));
        // Before the packets are written, each waiting send is completed every second, the
        // transport's own keep-alives included. Otherwise one of those would start the count too
        // early.
        if (!c.writeAt || t < *c.writeAt) connection->completeSends(connection->uncompletedSends());
        if (std::count(c.takenAt.begin(), c.takenAt.end(), t)) connection->completeSends(1);
        platform->runUntilIdle();
        // This must come before the clock moves. Once the session has failed no read is
        // outstanding, and receive would fail its own check.
        if (c.serverTalks && t % 5 == 0) receive(kKeepAlive);
        platform->advance(Seconds(1));
        // The clock has just moved from t to t + 1, so a failure on the tick at 15 s is seen with
        // t at 14 and recorded as 15.
        if (!failures.empty()) endedAt = t + 1;
    }
    EXPECT_EQ(endedAt, c.endsAt);
    if (c.endsAt) {
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0], appError(msg::kOverloaded));
    } else {
        EXPECT_TRUE(failures.empty());
        if (c.writeAt) {
            EXPECT_GT(transport->pendingBytes(), 0);  // bytes waited throughout
        }
    }
}

// Progress at 14 s leaves 1 s of waiting at tick 15 and 16 s at tick 30, which ends the session. A
// write at 20 s has waited 10 s at tick 30 and 25 s at tick 45. With a write taken every 14 s, the
// ticks find waits of 1 to 8 s, so the slow link lives on.
INSTANTIATE_TEST_SUITE_P(
    Cases, Stall,
    testing::Values(StallCase{"ServerStillSendsKeepAlives", 0, {}, true, 15},
                    StallCase{"ServerSilentIsOverloadedNotSilent", 0, {}, false, 15},
                    StallCase{"ProgressAt14SecondsStartsTheCountAgain", 0, {14}, true, 30},
                    StallCase{"CountedFromTheWriteAfterAQuietTime", 20, {}, true, 45},
                    StallCase{"StallAndSilenceAtOneTickEndOverloaded", 45, {}, false, 60},
                    StallCase{"SlowLinkTakingAWriteEvery14Seconds", 0, {14, 28, 42, 56, 70, 84, 98, 112}, true,
                              std::nullopt},
                    StallCase{"NothingWaitingIsNeverOverloaded", std::nullopt, {}, true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PacketTransportTest, TheOwnerIsToldWhenTheUnconfirmedBytesAreDown) {
    welcome();
    int told = 0;
    // The condition already holds, so no later completion will trigger the call; it has to come
    // from the request itself.
    transport->notifyWhenPendingAtMost(0, [&] { ++told; });  // nothing outstanding: posted at once
    platform->runUntilIdle();
    EXPECT_EQ(told, 1);

    for (int i = 0; i < 3; ++i) transport->send(Bytes(96, 'u'));  // 100 bytes each
    platform->runUntilIdle();
    // 300 bytes are pending here. The first completion leaves 200, still too many; the second
    // leaves 100, which meets the limit exactly and uses up the request.
    transport->notifyWhenPendingAtMost(100, [&] { ++told; });
    connection->completeSends(1);
    platform->runUntilIdle();
    EXPECT_EQ(told, 1);  // 200 left
    connection->completeSends(1);
    platform->runUntilIdle();
    EXPECT_EQ(told, 2);  // 100 left
    connection->completeSends(1);
    platform->runUntilIdle();
    EXPECT_EQ(told, 2);  // once only

    transport->send(Bytes(96, 'u'));
    platform->runUntilIdle();
    transport->notifyWhenPendingAtMost(0, [&] { ++told; });
    transport->stop();
    platform->runUntilIdle();
    connection->completeSends(connection->uncompletedSends());
    platform->runUntilIdle();
    EXPECT_EQ(told, 2);  // never after stop
}

struct CeilingCase {
    std::size_t lastPayload;
    bool overloaded;
};

class WriteCeiling : public PacketTransportTest, public testing::WithParamInterface<CeilingCase> {};

TEST_P(WriteCeiling, ExactlyFourMiBOutstandingIsAllowed) {
    welcome();  // the request's send has completed: nothing outstanding
    // A payload of 1020 bytes plus the 4-byte prefix makes 1024, so the prefix counts towards the
    // ceiling. 4095 such frames leave room for exactly one more.
    for (int i = 0; i < 4095; ++i) transport->send(Bytes(1020, 'f'));  // 4095 frames of 1024 bytes
    platform->runUntilIdle();
    EXPECT_EQ(transport->pendingBytes(), 4095 * 1024);
    transport->send(Bytes(GetParam().lastPayload, 'l'));  // brings the total to 4194304 or one more
    platform->runUntilIdle();
    if (GetParam().overloaded) {
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0], appError(msg::kOverloaded));
        // The frame that would cross the ceiling is not written at all: the check comes before the
        // write.
        EXPECT_EQ(framesSentAfterRequest(), 4095u);
    } else {
        EXPECT_TRUE(failures.empty());
        EXPECT_EQ(transport->pendingBytes(), 4194304);
        connection->completeSends(10);
        platform->runUntilIdle();
        EXPECT_EQ(transport->pendingBytes(), 4194304 - 10 * 1024);
    }
}

// 1020 gives 4193280 + 1024 = 4194304 bytes, which is allowed; 1021 gives 4194305, which is not.
INSTANTIATE_TEST_SUITE_P(Edges, WriteCeiling, testing::Values(CeilingCase{1020, false}, CeilingCase{1021, true}));

// A read can carry data and the end of the stream together. The data must be handled first, or the
// last packets would be lost.
TEST_F(PacketTransportTest, LastFramesAreDeliveredBeforeTheEndOfStream) {
    welcome();
    receive(frame(bytes("p1")) + frame(bytes("p2")), /*isComplete=*/true);
    EXPECT_THAT(events, testing::ElementsAre("packet p1", "packet p2",
                                             std::string("failure ") + msg::kServerClosed));
}

TEST_F(PacketTransportTest, BytesWithAReadErrorAreDeliveredBeforeThatError) {
    welcome();
    const Error reset{"system", 104, "Connection reset by peer"};
    receive(frame(bytes("p1")), false, reset);
    EXPECT_THAT(events, testing::ElementsAre("packet p1", "failure Connection reset by peer"));
    EXPECT_EQ(failures[0], reset);
}

TEST_F(PacketTransportTest, WaitingOrFailedConnectionFailsAtOnceWithItsError) {
    for (auto state : {ConnectionState::waiting(Error{"asio.netdb", 1, "Host not found (authoritative)"}),
                       ConnectionState::failed(Error{"asio.ssl", 2, "certificate verify failed"})}) {
        // Each state gets a platform and transport of its own, because the first failure stops the
        // transport for good.
        auto p = std::make_shared<FakeNetworkPlatform>();
        auto t = PacketTransport::make(p);
        std::vector<Error> seen;
        t->onFailure = [&](const Error& e) { seen.push_back(e); };
        t->start(kHost, kPath, kKey);
        p->runUntilIdle();
        p->lastConnection()->deliverState(state);
        p->lastConnection()->deliverState(ConnectionState::ready());  // ignored: already stopped
        p->runUntilIdle();
        ASSERT_EQ(seen.size(), 1u);
        // The connection's error is passed on unchanged, so the owner can tell a failed name
        // lookup from a rejected certificate.
        EXPECT_EQ(seen[0], *state.error);
        EXPECT_TRUE(p->lastConnection()->cancelled);
        EXPECT_TRUE(p->lastConnection()->sent.empty());
        EXPECT_EQ(p->connections().size(), 1u);  // no retry
    }
}

TEST_F(PacketTransportTest, StopReportsNothingAndLaterEventsAreIgnored) {
    welcome();
    transport->send(bytes("up"));
    platform->runUntilIdle();
    transport->stop();
    platform->runUntilIdle();
    EXPECT_TRUE(transport->stopped());
    EXPECT_TRUE(connection->cancelled);
    EXPECT_EQ(platform->activeTimerCount(), 0u);
    // The cancelled read and send complete with errors; silence would come too.
    receive(frame(bytes("late")), false, Error{"system", 125, "Operation canceled"});
    connection->completeSends(1, Error{"system", 125, "Operation canceled"});
    // Far past both the silence and the stall limits: with the timer gone, neither rule may report
    // anything.
    platform->advance(Seconds(120));
    transport->send(bytes("after"));
    platform->runUntilIdle();
    EXPECT_TRUE(events.empty());
    // The last write is still the packet from before the stop, so neither the later send nor a
    // keep-alive reached the connection.
    EXPECT_EQ(connection->sent.back(), frame(bytes("up")));
}

TEST_F(PacketTransportTest, TwoFailuresInARowReportOnce) {
    welcome();
    transport->send(bytes("up"));
    platform->runUntilIdle();
    // The read error ends the session and is the one reported. The send error that follows is only
    // an effect of the same broken connection and must not overwrite it.
    receive({}, false, Error{"system", 104, "Connection reset by peer"});
    connection->completeSends(1, Error{"system", 32, "Broken pipe"});
    platform->runUntilIdle();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].localizedDescription, "Connection reset by peer");
}

// One packet is sent before the HTTP answer and one between it and the welcome. Neither may be
// held back and written later, so the request stays the only write.
TEST_F(PacketTransportTest, PacketsBeforeTheWelcomeAreDroppedForGood) {
    connect();
    transport->send(bytes("early"));
    receive(kAccepted);
    transport->send(bytes("still early"));
    platform->runUntilIdle();
    receive(frame(kWelcome));
    platform->runUntilIdle();
    EXPECT_EQ(connection->sent.size(), 1u);  // the request only
    EXPECT_TRUE(failures.empty());
}

TEST_F(PacketTransportTest, OutboundPacketLimitIs32768) {
    welcome();
    transport->send(Bytes(32768, 'a'));
    // One byte over the limit drops just this packet, without a failure: the session and the frame
    // before it are unaffected.
    transport->send(Bytes(32769, 'b'));
    platform->runUntilIdle();
    ASSERT_EQ(framesSentAfterRequest(), 1u);
    EXPECT_EQ(connection->sent.back().size(), 4u + 32768u);
    EXPECT_EQ(connection->sent.back(), frame(Bytes(32768, 'a')));
    EXPECT_TRUE(failures.empty());
}

// The span form, as the provider uses it on the queue: written within the
// same queue item, under the same rules; from another thread it is posted.
TEST_F(PacketTransportTest, SpanSendOnTheQueueWritesAtOnce) {
    const Bytes early = bytes("early"), tooLong(32769, 'b'), longest(32768, 'a'), up = bytes("up");
    using View = std::span<const std::uint8_t>;
    connect();
    receive(kAccepted);
    // Runs on the queue but before the welcome, so the span form must drop the packet just as the
    // other form does.
    transport->queue()->async([&] { transport->send(View(early)); });
    platform->runUntilIdle();
    receive(frame(kWelcome));
    std::size_t sentWithinItem = 0;
    transport->queue()->async([&] {
        transport->send(View(tooLong));
        transport->send(View(longest));
        // Read inside the same queue item: a write that was only posted would not be counted yet.
        sentWithinItem = connection->sent.size();
    });
    platform->runUntilIdle();
    EXPECT_EQ(sentWithinItem, 2u);  // the request and the 32768-byte frame
    transport->send(View(up));
    // Called from outside the queue, so the write waits for the next run and the count is still 2.
    EXPECT_EQ(connection->sent.size(), 2u);
    platform->runUntilIdle();
    ASSERT_EQ(connection->sent.size(), 3u);
    EXPECT_EQ(connection->sent[1], frame(longest));
    EXPECT_EQ(connection->sent[2], frame(up));
    // This test uses connect rather than welcome, so no send was ever completed: the request, the
    // 32772-byte frame and the 6-byte frame are all still pending.
    EXPECT_EQ(transport->pendingBytes(), static_cast<std::int64_t>(connection->sent[0].size() + 4 + 32768 + 6));
    EXPECT_TRUE(failures.empty());
}

// Stopping inside onWelcome must not cut short the read being handled: p1 came in the same bytes
// and is still delivered, and the stop itself reports no failure.
TEST_F(PacketTransportTest, StopFromACallbackStillDeliversWhatIsBuffered) {
    connect();
    transport->onWelcome = [this](const Welcome&) {
        events.push_back("welcome");
        transport->stop();
    };
    receive(kAccepted + frame(kWelcome) + frame(bytes("p1")));
    EXPECT_THAT(events, testing::ElementsAre("welcome", "packet p1"));
    EXPECT_TRUE(transport->stopped());
    EXPECT_TRUE(failures.empty());
}

TEST_F(PacketTransportTest, ReleasedTransportCancelsItsConnectionAndIgnoresLateEvents) {
    connect();
    // The weak pointer shows that the fixture held the last strong reference. If a timer, a queue
    // item or a connection handler owned the transport, it would outlive reset and keep its
    // connection open.
    std::weak_ptr<PacketTransport> weak = transport;
    transport.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(connection->cancelled);
    // The outstanding read still completes after the transport is gone, so its handler must cope
    // with a missing owner instead of touching freed memory.
    receive(kAccepted + frame(kWelcome), true);
    platform->advance(Seconds(120));
    EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace tavi
