// PacketTunnelProvider over a scripted network (fake TLS connection, manual
// queue) and a fake interface: start checks, welcome policy, settings,
// relay, stop and failure paths, and the traffic query.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "TaviCore/catalog.h"
#include "platform/network/fake_network_platform.h"
#include "platform/vpn/fake/fake_provider_host.h"
#include "shared/provider_errors.h"
#include "shared/server_tables.h"
#include "shared/traffic_snapshot.h"
#include "shared/uuid.h"
#include "tests/support/provider/tunnel_fixtures.h"
#include "tunnel/provider/packet_tunnel_provider.h"
#include "tunnel/transport/transport_errors.h"
#include "tunnel/transport/welcome.h"

namespace tavi {
namespace {

using test::frame;
using test::ipPacket;
using test::kAlphaBetaDomains;
using test::savedProtocol;
using test::startOptions;

// A reply that came, carrying no data.
const std::optional<std::optional<vpn::Bytes>> kNoData{std::in_place};

// Nothing moves by itself here: the test delivers a network event, and runUntilIdle then runs all
// the work that follows from it. Checks after a helper therefore see a settled state, without
// waits or locks.
class ProviderTest : public ::testing::Test {
protected:
    std::shared_ptr<platform::FakeNetworkPlatform> network = std::make_shared<platform::FakeNetworkPlatform>();
    std::shared_ptr<vpn::FakeProviderHost> host = std::make_shared<vpn::FakeProviderHost>();
    // Read through the lambda each time the provider asks for the time, so assigning a new value
    // moves the clock for later snapshots.
    double uptime = 1234.5;
    std::shared_ptr<PacketTunnelProvider> provider =
        PacketTunnelProvider::make(host, network, [this] { return uptime; });
    std::vector<std::string> events;  // start and stop answers, in order

    // Each test begins with a protocol that is accepted and replaces it where the protocol is the
    // subject.
    void SetUp() override { host->setProtocol(savedProtocol()); }

    // Records the answer as "start:ok" or as "start:" and the error's text. After an accepted
    // start with nothing scripted, the connection exists and waits for its ready state, and events
    // is still empty.
    void start(std::optional<vpn::StartOptions> options = startOptions()) {
        provider->startTunnel(std::move(options), [this](std::optional<Error> error) {
            events.push_back("start:" + (error ? error->localizedDescription : std::string("ok")));
        });
        network->runUntilIdle();
    }

    // The history is looked at inside the completion, so "stop:cleared" proves an order: the last
    // settings request was already the empty one when the stop was answered. No request at all
    // counts as not cleared.
    void stop() {
        provider->stopTunnel(vpn::StopReason::userInitiated, [this] {
            const auto history = host->interface().settingsHistory();
            const bool cleared = !history.empty() && !history.back();
            events.push_back(cleared ? "stop:cleared" : "stop:not-cleared");
        });
        network->runUntilIdle();
    }

    // The newest connection, so after a second start it is another object. Call it only once a
    // start has opened one.
    platform::FakeConnection& connection() { return *network->lastConnection(); }

    // The provider must already be asking for data; if it is not, the ASSERT leaves this helper
    // and nothing is delivered. isComplete marks the end of the server's stream.
    void receive(const vpn::Bytes& bytes, bool isComplete = false) {
        ASSERT_TRUE(connection().hasPendingReceive());
        connection().deliverReceive(bytes, isComplete);
        network->runUntilIdle();
    }

    // Ready, upgrade accepted, then `afterHeader` (frames) in the same read.
    void upgrade(const vpn::Bytes& afterHeader) {
        // Ready comes first because the request is written on it, and the response makes sense
        // after that. Frames put behind the blank line must not get lost with the header.
        connection().deliverState(platform::ConnectionState::ready());
        network->runUntilIdle();
        auto bytes = vpn::toBytes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: tavivpn/1\r\n\r\n");
        bytes.insert(bytes.end(), afterHeader.begin(), afterHeader.end());
        receive(bytes);
    }

    void welcome(const nlohmann::json& w = test::welcomeJSON()) { upgrade(frame(w.dump())); }

    // The ASSERTs end this helper, not the test that called it.
    void startRunning() {
        start();
        welcome();
        ASSERT_EQ(events, std::vector<std::string>{"start:ok"});
        ASSERT_TRUE(provider->running());
    }

    // The reply to a provider message: outer none = never answered.
    std::optional<std::optional<vpn::Bytes>> message(const std::string& text) {
        // Filled by reference, so the answer must come before runUntilIdle returns. Three outcomes
        // can be told apart: none at all, a reply without data, and a reply with bytes.
        std::optional<std::optional<vpn::Bytes>> reply;
        provider->handleAppMessage(vpn::toBytes(text), [&](std::optional<vpn::Bytes> r) { reply = std::move(r); });
        network->runUntilIdle();
        return reply;
    }

    TrafficSnapshot snapshot() {
        auto reply = message("traffic-v1");
        EXPECT_TRUE(reply && *reply);
        // Keeps a missing reply a reported failure instead of a dereference of an empty optional.
        if (!reply || !*reply) return {};
        auto decoded = decodeTrafficSnapshot(std::span<const std::uint8_t>(**reply));
        EXPECT_TRUE(decoded);
        return decoded.value_or(TrafficSnapshot{});
    }

    // Frames the provider wrote after the upgrade request (payloads).
    std::vector<vpn::Bytes> sentPayloads() {
        std::vector<vpn::Bytes> payloads;
        const auto& sent = connection().sent;
        // Entry 0 is the upgrade request. Each later one is taken as a whole frame whose first
        // four bytes are its header, so a packet of 100 bytes is written as 104 and comes back
        // here as 100.
        for (std::size_t i = 1; i < sent.size(); ++i) payloads.emplace_back(sent[i].begin() + 4, sent[i].end());
        return payloads;
    }
};

// ---- start checks -----------------------------------------------------------

struct RefusalCase {
    // change spoils one thing in a protocol and options that would otherwise be accepted, so the
    // expected text can be traced to that one change.
    std::string name;
    std::function<void(std::optional<vpn::TunnelProviderProtocol>&, std::optional<vpn::StartOptions>&)> change;
    std::string expected;
};

TEST_F(ProviderTest, RefusesEachInvalidStartWithItsText) {
    using P = std::optional<vpn::TunnelProviderProtocol>;
    using O = std::optional<vpn::StartOptions>;
    // Dereferences both optionals, so it suits the cases that leave the protocol and its provider
    // configuration in place.
    const auto setEntry = [](P& p, const std::string& key, vpn::ConfigurationValue v) {
        (*p->providerConfiguration)[key] = std::move(v);
    };
    const auto key = [](std::string k) { return [k](P&, O& o) { o = startOptions(k); }; };
    const std::string reconfigure = provider_errors::kReconfigure;
    const std::string noServices = provider_errors::kNoServices;
    const std::string fromApp = provider_errors::kStartFromApp;
    std::string upperHost = *serverHost("de-1");
    // The cast matters: toupper is undefined for negative values, which a plain char can have.
    for (auto& c : upperHost) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // The answers fall into three groups: a protocol that cannot be used asks for reconfiguration,
    // a selection that leaves no service has its own text, and a missing or malformed key sends
    // the user to the app. The key cases go around a valid length of 64: one character less, one
    // more, and the right length with a first character that is not an ASCII hex digit.
    const std::vector<RefusalCase> cases = {
        {"no protocol", [](P& p, O&) { p.reset(); }, reconfigure},
        {"no provider configuration", [](P& p, O&) { p->providerConfiguration.reset(); }, reconfigure},
        {"serverID missing", [](P& p, O&) { p->providerConfiguration->erase("serverID"); }, reconfigure},
        {"serverID not text", [&](P& p, O&) { setEntry(p, "serverID", vpn::TextList{"de-1"}); }, reconfigure},
        {"unknown server", [&](P& p, O&) { setEntry(p, "serverID", std::string("fr-1")); }, reconfigure},
        {"serverAddress missing", [](P& p, O&) { p->serverAddress.reset(); }, reconfigure},
        {"serverAddress differs in case", [&](P& p, O&) { p->serverAddress = upperHost; }, reconfigure},
        {"services missing", [](P& p, O&) { p->providerConfiguration->erase("services"); }, reconfigure},
        {"services not a list", [&](P& p, O&) { setEntry(p, "services", std::string("alpha")); }, reconfigure},
        {"russia-only services", [&](P& p, O&) { setEntry(p, "services", vpn::TextList{"home"}); }, noServices},
        {"services matching nothing", [&](P& p, O&) { setEntry(p, "services", vpn::TextList{"Alpha", "nope"}); },
         noServices},
        {"no options", [](P&, O& o) { o.reset(); }, fromApp},
        {"empty options", [](P&, O& o) { o = vpn::StartOptions{}; }, fromApp},
        {"accessKey missing", [](P&, O& o) { o = vpn::StartOptions{{"other", std::string("x")}}; }, fromApp},
        {"accessKey not text", [](P&, O& o) { o = vpn::StartOptions{{"accessKey", vpn::toBytes(test::kAccessKey)}}; },
         fromApp},
        {"63 characters", key(test::kAccessKey.substr(1)), fromApp},
        {"65 characters", key(test::kAccessKey + "a"), fromApp},
        {"letter g", key("g" + test::kAccessKey.substr(1)), fromApp},
        {"full-width digit", key("\xEF\xBC\x90" + test::kAccessKey.substr(1)), fromApp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new provider for each case, so that no earlier refusal can influence the next one.
        auto fresh = PacketTunnelProvider::make(host, network, [] { return 0.0; });
        P protocol = savedProtocol();
        O options = startOptions();
        c.change(protocol, options);
        host->setProtocol(protocol);
        std::vector<std::optional<Error>> answers;
        // The queue is not run before the answers are counted: a refusal has to be given inside
        // startTunnel.
        fresh->startTunnel(options, [&](std::optional<Error> e) { answers.push_back(e); });
        ASSERT_EQ(answers.size(), 1u);  // at once
        EXPECT_EQ(answers[0], appError(c.expected));
        EXPECT_EQ(fresh->transport(), nullptr);
    }
    // Holds for the whole loop: no refused start got as far as opening a connection.
    EXPECT_TRUE(network->connections().empty());
}

TEST_F(ProviderTest, InvalidCatalogBytesPassTheCoreErrorThrough) {
    const std::vector<std::string> catalogs = {
        "{}",                                                   // not a catalog: decoding error
        "[1,2",                                                 // not JSON
        R"({"version":1,"status":"ok","services":[],"excludedDomains":[],"servers":[]})",  // breaks a rule
    };
    for (const auto& bytes : catalogs) {
        SCOPED_TRACE(bytes);
        auto protocol = savedProtocol();
        (*protocol.providerConfiguration)["catalog"] = vpn::toBytes(bytes);
        host->setProtocol(protocol);
        // The expected error is taken from the validator itself, so the test demands that it
        // passes through unchanged and does not depend on its wording.
        const auto expected = Catalog::validated(std::string_view(bytes), 1);
        ASSERT_FALSE(expected);
        std::optional<Error> answer;
        provider->startTunnel(startOptions(), [&](std::optional<Error> e) { answer = e; });
        EXPECT_EQ(answer, expected.error());
    }
    EXPECT_EQ(provider->transport(), nullptr);
}

// Unlike catalog bytes that fail validation, a value of the wrong type does not refuse the start;
// the built-in catalog takes its place.
TEST_F(ProviderTest, CatalogThatIsNotBytesIsTreatedAsAbsent) {
    auto protocol = savedProtocol("de-1", {"youtube", "alpha"});
    // The content is a usable catalog. Its type alone, text and not bytes, is wrong.
    const auto catalog = test::testCatalogBytes();
    (*protocol.providerConfiguration)["catalog"] = std::string(catalog.begin(), catalog.end());
    host->setProtocol(protocol);
    start();
    ASSERT_NE(provider->transport(), nullptr);
    auto bundled = Catalog::bundled();
    ASSERT_TRUE(bundled);
    const auto youtube = std::ranges::find(bundled->services, std::string("youtube"), &Service::id);
    ASSERT_NE(youtube, bundled->services.end());
    EXPECT_EQ(provider->selectedDomains(), youtube->domains);  // "alpha" is not in the built-in catalog
}

TEST_F(ProviderTest, SelectsInternationalDomainsInCatalogOrderAndKeepsThemOnLaterRefusal) {
    // The list is out of catalog order, names beta twice and contains home, which adds no domain.
    // The result must still be alpha's and beta's domains, in catalog order and without repeats.
    host->setProtocol(savedProtocol("de-1", {"home", "beta", "alpha", "beta"}));
    std::optional<Error> answer;
    // The protocol passes and the missing options are what refuses the start, so the selection
    // made before that check is still there to read.
    provider->startTunnel(std::nullopt, [&](std::optional<Error> e) { answer = e; });
    EXPECT_EQ(answer, appError(provider_errors::kStartFromApp));
    EXPECT_EQ(provider->selectedDomains(), kAlphaBetaDomains);
}

TEST_F(ProviderTest, AutoConnectsToTheHostOfDe1WithPathDe1AndKeyAsGiven) {
    // Upper-case hex digits are accepted and must reach the request as they are, not lowered.
    const std::string upperKey = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    host->setProtocol(savedProtocol("auto"));
    start(startOptions(upperKey));
    ASSERT_EQ(network->connections().size(), 1u);
    EXPECT_EQ(connection().host, *serverHost("de-1"));
    EXPECT_EQ(connection().port, 443);
    EXPECT_EQ(network->queues().back()->label(), "ru.tavivpn.transport");
    // The request is written once the connection is ready, so there is nothing to compare before
    // this.
    connection().deliverState(platform::ConnectionState::ready());
    network->runUntilIdle();
    ASSERT_FALSE(connection().sent.empty());
    const std::string request(connection().sent[0].begin(), connection().sent[0].end());
    // Compared as a whole, so the order of the headers, their spelling and the closing blank line
    // are all fixed by this check.
    EXPECT_EQ(request, "POST /v1/tunnel/de-1 HTTP/1.1\r\nHost: " + *serverHost("de-1") +
                           "\r\nConnection: Upgrade\r\nUpgrade: tavivpn/1\r\nAuthorization: Bearer " + upperKey +
                           "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(events.empty());  // not answered before the welcome
}

// ---- welcome and settings ---------------------------------------------------

TEST_F(ProviderTest, AppliesTheExactNetworkSettingsAndAnswersTheStart) {
    startRunning();
    vpn::PacketTunnelNetworkSettings expected;
    expected.tunnelRemoteAddress = "10.77.0.1";
    expected.ipv4Settings = vpn::IPv4Settings{
        {"10.77.0.2"}, {"255.255.255.255"}, {{"198.18.0.0", "255.254.0.0"}, {"10.77.0.1", "255.255.255.255"}}, {}};
    expected.dnsSettings = vpn::DNSSettings{{"10.77.0.1"}, kAlphaBetaDomains, true};
    expected.mtu = 1280;
    // Comparing the full history also shows that the settings were requested exactly once.
    EXPECT_EQ(host->interface().settingsHistory(),
              (std::vector<std::optional<vpn::PacketTunnelNetworkSettings>>{expected}));
    // A waiting read means that the outbound loop has begun, which must not happen before the
    // settings are confirmed.
    EXPECT_TRUE(host->interface().hasPendingRead());
}

TEST_F(ProviderTest, WelcomePolicy) {
    struct Case {
        std::string name;
        std::function<void(nlohmann::json&)> change;
        bool accepted;
    };
    // Rules may exceed the selection but not fall short of it: zeta.example and a second
    // beta.example do no harm, while a list without cdn.alpha.example or with "Alpha.example" is
    // refused. The other fields must match exactly; even a /16 inside the expected range of routes
    // is turned down.
    const std::vector<Case> cases = {
        {"extra and duplicate rules", [](auto& w) { w["domainRules"] = {"zeta.example", "beta.example", "alpha.example",
                                                                        "cdn.alpha.example", "beta.example"}; }, true},
        {"a selected domain missing", [](auto& w) { w["domainRules"] = {"alpha.example", "beta.example"}; }, false},
        {"a selected domain re-cased", [](auto& w) { w["domainRules"] = {"Alpha.example", "cdn.alpha.example",
                                                                         "beta.example"}; }, false},
        {"ipv4 10.77.0.3", [](auto& w) { w["ipv4"] = "10.77.0.3"; }, false},
        {"mtu 1400", [](auto& w) { w["mtu"] = 1400; }, false},
        {"version 2", [](auto& w) { w["version"] = 2; }, false},
        {"another resolver", [](auto& w) { w["dnsServer"] = "10.77.0.53"; }, false},
        {"another route", [](auto& w) { w["route"] = "198.18.0.0/16"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = test::welcomeJSON();
        c.change(w);
        // One provider serves all cases, so the answers of the case before have to go first.
        events.clear();
        start();
        welcome(w);
        if (c.accepted) {
            EXPECT_EQ(events, std::vector<std::string>{"start:ok"});
            EXPECT_FALSE(connection().cancelled);
        } else {
            EXPECT_EQ(events, std::vector<std::string>{std::string("start:") + provider_errors::kUnsupportedPolicy});
            EXPECT_TRUE(connection().cancelled);
            EXPECT_FALSE(provider->running());
        }
        // Ends an accepted session before the next case starts. The event it records is dropped by
        // the clear at the top of the loop.
        stop();
    }
}

TEST_F(ProviderTest, SettingsRefusedBySystemFailTheStartWithItsError) {
    const Error systemError{"org.freedesktop.resolve1", 5, "Link not found"};
    // Set up before the start, because the settings are requested as soon as the welcome has been
    // read.
    host->interface().failNextSettings(systemError);
    start();
    welcome();
    EXPECT_EQ(events, std::vector<std::string>{"start:Link not found"});
    EXPECT_FALSE(provider->running());
    EXPECT_TRUE(connection().cancelled);
}

// ---- stop and failure -------------------------------------------------------

TEST_F(ProviderTest, StopWithoutStartAnswersAtOnce) {
    bool stopped = false;
    // The queue is not run: with no session there is nothing to wait for, and the interface must
    // not be touched either.
    provider->stopTunnel(vpn::StopReason::userInitiated, [&] { stopped = true; });
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(host->interface().settingsHistory().empty());
}

TEST_F(ProviderTest, StopWhileConnectingCancelsTheStartThenClearsSettingsThenAnswers) {
    start();
    stop();
    // The pending start is answered first and the stop last. The clearing is requested even though
    // this session never got as far as setting anything.
    EXPECT_EQ(events, (std::vector<std::string>{std::string("start:") + provider_errors::kCancelled, "stop:cleared"}));
    EXPECT_TRUE(connection().cancelled);
    // A timer left behind could fire into a session that is already over.
    EXPECT_EQ(network->activeTimerCount(), 0u);
    // A stop that came from outside is not reported back as a cancel by the provider.
    EXPECT_TRUE(host->cancellations().empty());
}

TEST_F(ProviderTest, StopWhileRunningClearsSettings) {
    startRunning();
    stop();
    EXPECT_EQ(events, (std::vector<std::string>{"start:ok", "stop:cleared"}));
    EXPECT_FALSE(provider->running());
    EXPECT_FALSE(host->interface().currentSettings());
}

TEST_F(ProviderTest, TransportFailureBeforeTheAnswerFailsTheStart) {
    start();
    // A waiting state that carries an error counts as a failure at once; the provider does not
    // wait for the connection to recover.
    connection().deliverState(platform::ConnectionState::waiting(Error{"asio.netdb", 1, "Host not found"}));
    network->runUntilIdle();
    EXPECT_EQ(events, std::vector<std::string>{"start:Host not found"});
    EXPECT_TRUE(host->cancellations().empty());
}

TEST_F(ProviderTest, TransportFailureAfterTheAnswerCancelsTheTunnel) {
    startRunning();
    // No bytes and the end of the stream: the server has closed. The start was already answered,
    // so the error can reach the system through a cancel alone, and events stays as it was.
    receive({}, /*isComplete=*/true);
    EXPECT_EQ(events, std::vector<std::string>{"start:ok"});
    EXPECT_EQ(host->cancellations(),
              (std::vector<std::optional<Error>>{appError(transport_errors::kServerClosed)}));
    EXPECT_FALSE(provider->running());
}

// The welcome's settings are confirmed only after the start was answered
// otherwise: the tunnel does not come up and no packet is read.
TEST_F(ProviderTest, SettingsConfirmedAfterTheStartWasAnsweredBringNothingUp) {
    struct Case {
        std::string name;
        bool stopFirst;  // else the server closes right after its welcome
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"stop", true, {std::string("start:") + provider_errors::kCancelled, "stop:cleared"}},
        {"server closed", false, {std::string("start:") + transport_errors::kServerClosed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        // The host and its history are shared by both cases, so each one counts from where the one
        // before ended.
        const std::size_t settingsBefore = host->interface().settingsHistory().size();
        start();
        connection().deliverState(platform::ConnectionState::ready());
        network->runUntilIdle();
        auto bytes = vpn::toBytes("HTTP/1.1 101 Switching Protocols\r\n\r\n");
        const auto welcomeFrame = frame(test::welcomeJSON().dump());
        bytes.insert(bytes.end(), welcomeFrame.begin(), welcomeFrame.end());
        // Not done through receive(), which would run the queue until the settings were confirmed
        // and leave no gap to test. For the second case the close arrives in the same read as the
        // welcome.
        connection().deliverReceive(bytes, /*isComplete=*/!c.stopFirst);
        // The stop is queued behind the read, ahead of the settings confirmation.
        if (c.stopFirst) {
            // Pushes the text without looking at the history; the count of settings requests below
            // covers the clearing.
            provider->stopTunnel(vpn::StopReason::userInitiated, [this] { events.push_back("stop:cleared"); });
        }
        network->runUntilIdle();
        EXPECT_EQ(events, c.events);
        const auto history = host->interface().settingsHistory();
        // The stop adds two entries, the welcome's settings and the clearing; the closed
        // connection adds the first of them alone.
        ASSERT_EQ(history.size(), settingsBefore + (c.stopFirst ? 2 : 1));
        EXPECT_TRUE(history[settingsBefore]);  // the welcome's settings were asked for
        EXPECT_FALSE(provider->running());
        EXPECT_FALSE(host->interface().hasPendingRead());
        // The error already went out with the start's answer, so it must not be told a second time
        // as a cancel.
        EXPECT_TRUE(host->cancellations().empty());
    }
}

TEST_F(ProviderTest, WelcomeThatFailsDecodingFailsTheStartWithTheReadersError) {
    const std::string payload = R"({"version":1,"ipv4":"10.77.0.2"})";
    // The reader is asked directly for its error on the same payload, so the provider is held to
    // passing on exactly that one.
    const auto readersError = decodeWelcome(vpn::toBytes(payload));
    ASSERT_FALSE(readersError);
    std::vector<std::optional<Error>> answers;
    // start() would keep just the error's text. Collecting the errors themselves checks the whole
    // value, and the list checks that there is a single answer.
    provider->startTunnel(startOptions(), [&](std::optional<Error> e) { answers.push_back(e); });
    network->runUntilIdle();
    upgrade(frame(payload));
    EXPECT_EQ(answers, std::vector<std::optional<Error>>{readersError.error()});
    EXPECT_TRUE(host->interface().settingsHistory().empty());
    EXPECT_TRUE(connection().cancelled);
    EXPECT_TRUE(host->cancellations().empty());
}

TEST_F(ProviderTest, SecondStartEndsTheEarlierSessionFirst) {
    start();
    // Kept aside because connection() refers to the second one after the next start.
    auto first = network->lastConnection();
    start();
    // One event after two starts: the earlier session was cancelled, and the new one still waits
    // for its welcome.
    EXPECT_EQ(events, std::vector<std::string>{std::string("start:") + provider_errors::kCancelled});
    EXPECT_TRUE(first->cancelled);
    ASSERT_EQ(network->connections().size(), 2u);
    welcome();
    EXPECT_EQ(events, (std::vector<std::string>{std::string("start:") + provider_errors::kCancelled, "start:ok"}));
    EXPECT_TRUE(provider->running());
}

// ---- relay and counters -----------------------------------------------------

TEST_F(ProviderTest, InboundIPv4IsWrittenAndCountedOthersAreDropped) {
    startRunning();
    vpn::Bytes frames;
    // Four frames in one read have to be taken apart again. The packets of version 6 and 0 are
    // dropped without disturbing the one behind them, which leaves 60 + 100 = 160 bytes counted.
    for (const auto& p : {ipPacket(60, 4), ipPacket(80, 6), ipPacket(1, 0), ipPacket(100, 4)}) {
        auto f = frame(p);
        frames.insert(frames.end(), f.begin(), f.end());
    }
    receive(frames);
    EXPECT_EQ(host->interface().writtenPackets(), (std::vector<vpn::Bytes>{ipPacket(60, 4), ipPacket(100, 4)}));
    EXPECT_EQ(host->interface().writtenProtocols(), (std::vector<int>{vpn::kProtocolIPv4, vpn::kProtocolIPv4}));
    EXPECT_EQ(provider->receivedBytes(), 160u);

    // Bytes are counted after the interface has taken the packet, so these 70 must not appear in
    // the total.
    host->interface().setAcceptsWrites(false);
    receive(frame(ipPacket(70, 4)));
    EXPECT_EQ(provider->receivedBytes(), 160u);  // refused by the flow: not counted
}

TEST_F(ProviderTest, InboundBeforeSettingsAreConfirmedIsDropped) {
    start();
    auto bytes = frame(test::welcomeJSON().dump());
    auto packet = frame(ipPacket(60, 4));
    // The packet sits in the same read as the welcome and is therefore handled before the settings
    // can be confirmed. It is neither written nor counted, and the start still succeeds.
    bytes.insert(bytes.end(), packet.begin(), packet.end());
    upgrade(bytes);
    EXPECT_EQ(events, std::vector<std::string>{"start:ok"});
    EXPECT_TRUE(host->interface().writtenPackets().empty());
    EXPECT_EQ(provider->receivedBytes(), 0u);
}

TEST_F(ProviderTest, OutboundPacketsAreCountedAsReadAndOversizedOnesAreNotSent) {
    startRunning();
    // Sizes around the limit: 32768 is still sent, 40000 is not. Counting happens on reading, so
    // the oversized packet is included and the total is 72868. Outbound packets of version 6 are
    // sent, unlike inbound ones, which are dropped.
    host->interface().injectOutbound({ipPacket(40000, 4), ipPacket(100, 4), ipPacket(32768, 6)});
    network->runUntilIdle();
    EXPECT_EQ(provider->sentBytes(), 40000u + 100u + 32768u);
    EXPECT_EQ(sentPayloads(), (std::vector<vpn::Bytes>{ipPacket(100, 4), ipPacket(32768, 6)}));
    EXPECT_TRUE(host->interface().hasPendingRead());  // the loop goes on

    // A second batch proves that the oversized packet did not end the loop: the total grows by 20
    // to 72888.
    host->interface().injectOutbound({ipPacket(20, 4)});
    network->runUntilIdle();
    EXPECT_EQ(provider->sentBytes(), 40000u + 100u + 32768u + 20u);
}

TEST_F(ProviderTest, OutboundLoopEndsWhenTheTunnelStops) {
    startRunning();
    stop();
    // Handed over after the stop, these packets must not be counted, and no further read may be
    // requested.
    host->interface().injectOutbound({ipPacket(100, 4)});
    network->runUntilIdle();
    EXPECT_EQ(provider->sentBytes(), 0u);
    EXPECT_FALSE(host->interface().hasPendingRead());
}

// ---- traffic query ----------------------------------------------------------

TEST_F(ProviderTest, TrafficQueryBeforeAnyStartGetsNoData) {
    // The query is answered, but without data. A provider that stayed silent would give an empty
    // outer optional and fail here.
    EXPECT_EQ(message("traffic-v1"), kNoData);
}

TEST_F(ProviderTest, OnlyTheExactQueryIsAnswered) {
    startRunning();
    // Near misses: a trailing newline, other case, nothing at all, and one character short. Each
    // still gets a reply, so the asker is not left waiting.
    for (const std::string text : {"traffic-v1\n", "TRAFFIC-V1", "", "traffic-v"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(message(text), kNoData);
    }
    // No expectation follows; a provider that called the empty completion would fail the test
    // here.
    provider->handleAppMessage(vpn::toBytes("traffic-v1"), nullptr);  // nobody to answer
    network->runUntilIdle();
}

TEST_F(ProviderTest, SnapshotsCarryTheCountersTheUptimeAndTheSession) {
    // A new provider already has a session identifier, and an accepted start replaces it, so
    // counters from different sessions can be told apart.
    const auto created = provider->statisticsSession();
    EXPECT_TRUE(isCanonicalUUID(created));
    startRunning();
    const auto first = provider->statisticsSession();
    EXPECT_TRUE(isCanonicalUUID(first));
    EXPECT_NE(first, created);

    // The queue is not run here; the receive that follows does it and handles both directions.
    host->interface().injectOutbound({ipPacket(40000, 4), ipPacket(100, 4)});
    receive(frame(ipPacket(80, 6)));
    receive(frame(ipPacket(60, 4)));
    uptime = 2000.25;
    // Received is 60, as the version 6 packet is not counted; sent is 40000 + 100, as the
    // oversized one is. The time is the one set just above, not that of the start.
    EXPECT_EQ(snapshot(), (TrafficSnapshot{first, 2000.25, 60, 40100}));
    const auto reply = *message("traffic-v1");
    // The reply is also compared as text, which fixes the order of the keys and the form of the
    // numbers. 2000.25 has an exact binary form, so it prints without rounding.
    EXPECT_EQ(std::string(reply->begin(), reply->end()),
              R"({"session":")" + first + R"(","time":2000.25,"received":60,"sent":40100})");

    stop();
    EXPECT_EQ(snapshot(), (TrafficSnapshot{first, 2000.25, 60, 40100}));  // final counters kept

    events.clear();
    // There is no welcome yet: the new identifier and the zeroed counters come with the accepted
    // start, not with the connection coming up.
    start();
    const auto second = provider->statisticsSession();
    EXPECT_NE(second, first);
    EXPECT_EQ(snapshot(), (TrafficSnapshot{second, 2000.25, 0, 0}));
}

TEST_F(ProviderTest, RefusedStartKeepsTheCountersAndTheSession) {
    startRunning();
    receive(frame(ipPacket(60, 4)));
    const auto session = provider->statisticsSession();
    // Without a protocol the next start is refused by the first checks. An accepted second start
    // would end the running session; a refused one must leave it running with its counters and
    // identifier.
    host->setProtocol(std::nullopt);
    std::optional<Error> answer;
    provider->startTunnel(startOptions(), [&](std::optional<Error> e) { answer = e; });
    EXPECT_EQ(answer, appError(provider_errors::kReconfigure));
    EXPECT_EQ(snapshot(), (TrafficSnapshot{session, uptime, 60, 0}));
    EXPECT_TRUE(provider->running());
}

}  // namespace
}  // namespace tavi
