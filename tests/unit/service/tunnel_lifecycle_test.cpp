// The tunnel lifecycle that tavitunnel and the in-process framework share,
// on a fake host with a scripted provider, its loop run by the test: the
// status sequence, refusals, the last disconnect error, late answers of an
// earlier start, the stop timeout, provider messages and shutdown.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/vpn/fake/fake_provider_host.h"
#include "platform/vpn/service/tunnel_lifecycle.h"
#include "platform/vpn/vpn_errors.h"

namespace tavi::vpn {
namespace {

using namespace std::chrono_literals;

// Records every entry-point call; the test answers starts and stops.
class ScriptedProvider final : public PacketTunnelProviderBase {
public:
    using PacketTunnelProviderBase::PacketTunnelProviderBase;

    // Saves the protocol configuration as it stands when the entry is called, so each start can be
    // checked against its own server. The completion is kept unanswered, which holds the tunnel in
    // connecting until the test calls answerStart.
    void startTunnel(std::optional<StartOptions> options, StartCompletion completion) override {
        starts.push_back({std::move(options), protocolConfiguration()});
        startCompletion = std::move(completion);
    }
    // Holding the completion keeps the tunnel disconnecting until answerStop, or until the stop
    // timeout runs out.
    void stopTunnel(StopReason reason, StopCompletion completion) override {
        stopReasons.push_back(reason);
        stopCompletion = std::move(completion);
    }
    // Answers before returning, with the request behind a prefix: traffic-v1 comes back as
    // re:traffic-v1, which proves that the reply came from this provider and not from the
    // lifecycle.
    void handleAppMessage(Bytes message, MessageCompletion completion) override {
        Bytes reply = toBytes("re:");
        reply.insert(reply.end(), message.begin(), message.end());
        completion(reply);
    }

    // The content hardly matters: the tests look at whether the host's interface still has
    // settings once a session has ended, since this provider never clears them itself.
    void setSettings() {
        PacketTunnelNetworkSettings settings;
        settings.tunnelRemoteAddress = "10.77.0.1";
        setTunnelNetworkSettings(settings, nullptr);
    }

    struct Start {
        std::optional<StartOptions> options;
        std::optional<TunnelProviderProtocol> protocol;
    };
    std::vector<Start> starts;
    std::vector<StopReason> stopReasons;
    // One slot for each kind of completion: a second start overwrites the first one's, so a test
    // that wants to answer an earlier start late must move it out beforehand.
    StartCompletion startCompletion;
    StopCompletion stopCompletion;
};

TunnelProviderProtocol protocolOf(const std::string& server) {
    TunnelProviderProtocol protocol;
    protocol.serverAddress = server;
    return protocol;
}

const StartOptions kOptions{{"accessKey", std::string("key")}};

// Runs a TunnelLifecycle on an io_context that moves only when a test polls it, so the state
// between a call and its deferred work can be inspected. Providers made by the factory land in
// made, and status reports land in seen and identifiers at matching positions.
class TunnelLifecycleTest : public ::testing::Test {
protected:
    // Building the lifecycle here relies on member order: io, host and made are declared before
    // tunnel, so they exist when it is constructed and are destroyed after it. The timeout is a
    // parameter so that a derived fixture can shorten it.
    explicit TunnelLifecycleTest(std::chrono::steady_clock::duration stopTimeout = TunnelLifecycle::kStopTimeout)
        : tunnel(std::make_shared<TunnelLifecycle>(io.get_executor(), host, factory(), stopTimeout)) {
        tunnel->setStatusListener([this](VPNStatus status, const std::string& identifier) {
            seen.push_back(status);
            identifiers.push_back(identifier);
        });
    }

    // Each call appends to made, so its size tells how many providers the lifecycle has asked for.
    // The lambda's host parameter hides the fixture's member of the same name.
    ProviderFactory factory() {
        return [this](std::shared_ptr<TunnelProviderHost> host) {
            auto provider = std::make_shared<ScriptedProvider>(std::move(host));
            made.push_back(provider);
            return provider;
        };
    }

    // poll runs what is ready without waiting, and leaves the context stopped once it has no work
    // left. Without restart the next poll would return at once and run nothing.
    void settle() {
        io.restart();
        io.poll();
    }
    // Takes the first provider throughout, which holds because the lifecycle keeps one for all its
    // sessions. With none made yet, at throws.
    ScriptedProvider& provider() { return *made.at(0); }
    // The completion is taken out of its slot before it is called, so it is used once and a second
    // answerStart without a new start fails the assertion. That assertion leaves this helper only,
    // not the calling test.
    void answerStart(std::optional<Error> error = std::nullopt) {
        ASSERT_TRUE(provider().startCompletion);
        std::exchange(provider().startCompletion, nullptr)(std::move(error));
        settle();
    }
    void answerStop() {
        ASSERT_TRUE(provider().stopCompletion);
        std::exchange(provider().stopCompletion, nullptr)();
        settle();
    }
    // Takes a tunnel that is down all the way to connected. The first settle is needed because the
    // provider's start entry runs from the loop; before it there is no completion to answer.
    void connect(const std::string& identifier = "A", const std::string& server = "de-1") {
        ASSERT_TRUE(tunnel->start(identifier, protocolOf(server), kOptions));
        settle();
        answerStart();
        ASSERT_EQ(tunnel->status(), VPNStatus::connected);
    }

    boost::asio::io_context io;
    std::shared_ptr<FakeProviderHost> host = std::make_shared<FakeProviderHost>();
    std::vector<std::shared_ptr<ScriptedProvider>> made;
    std::shared_ptr<TunnelLifecycle> tunnel;
    std::vector<VPNStatus> seen;
    std::vector<std::string> identifiers;
};

TEST_F(TunnelLifecycleTest, StartsWithTheProtocolAndOptionsAndStopsAsAsked) {
    ASSERT_TRUE(tunnel->start("A", protocolOf("de-1"), kOptions));
    EXPECT_EQ(tunnel->status(), VPNStatus::connecting);
    EXPECT_TRUE(tunnel->tunnelActive());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(provider().starts.empty());  // the entry is called from the loop, after the caller answered
    settle();
    ASSERT_EQ(provider().starts.size(), 1u);
    EXPECT_EQ(provider().starts[0].options, kOptions);
    EXPECT_EQ(provider().starts[0].protocol, protocolOf("de-1"));
    answerStart();
    EXPECT_EQ(tunnel->status(), VPNStatus::connected);

    provider().setSettings();
    tunnel->stop("B", StopReason::userInitiated);  // another configuration's stop: nothing happens
    EXPECT_EQ(tunnel->status(), VPNStatus::connected);
    // Unlike a start, a stop reaches the provider before the call returns: answerStop finds the
    // completion below with no settle in between.
    tunnel->stop("A", StopReason::userInitiated);
    EXPECT_EQ(tunnel->status(), VPNStatus::disconnecting);
    answerStop();
    EXPECT_EQ(tunnel->status(), VPNStatus::disconnected);
    EXPECT_FALSE(tunnel->tunnelActive());
    // The provider left its settings: the lifecycle cleared them.
    EXPECT_FALSE(host->interface().currentSettings());
    EXPECT_EQ(tunnel->lastDisconnectError(), std::nullopt);
    EXPECT_EQ(provider().stopReasons, std::vector<StopReason>{StopReason::userInitiated});
    EXPECT_EQ(seen, (std::vector<VPNStatus>{VPNStatus::connecting, VPNStatus::connected, VPNStatus::disconnecting,
                                            VPNStatus::disconnected}));
    // One identifier for each of the four statuses above; the ignored stop for B left no report.
    EXPECT_EQ(identifiers, std::vector<std::string>(4, "A"));
}

TEST_F(TunnelLifecycleTest, RefusesWhatItCannotServeAndKeepsOneProvider) {
    ASSERT_TRUE(tunnel->start("A", protocolOf("de-1"), kOptions));
    // One tunnel at a time: while A is connecting, a start for another configuration fails,
    // whereas the repeated start for A below succeeds without a second call to the provider.
    EXPECT_EQ(tunnel->start("B", protocolOf("pl-1"), kOptions), std::unexpected(vpnConnectionFailedError()));
    EXPECT_TRUE(tunnel->start("A", protocolOf("de-1"), kOptions));  // on its way: nothing more happens
    settle();
    EXPECT_EQ(provider().starts.size(), 1u);
    answerStart();
    tunnel->stop("A", StopReason::userInitiated);
    // Even the same configuration is refused while its stop is unanswered; a new start has to wait
    // for disconnected.
    EXPECT_EQ(tunnel->start("A", protocolOf("de-1"), kOptions), std::unexpected(vpnConnectionFailedError()));
    answerStop();

    // Another configuration reaches the same provider, with its own protocol.
    connect("B", "pl-1");
    EXPECT_EQ(made.size(), 1u);
    EXPECT_EQ(provider().starts.back().protocol, protocolOf("pl-1"));
    EXPECT_EQ(tunnel->activeIdentifier(), "B");
}

TEST_F(TunnelLifecycleTest, KeepsTheErrorThatEndedTheLastSession) {
    const Error refused{"TaviVPN", 1, "refused"};
    ASSERT_TRUE(tunnel->start("A", protocolOf("de-1"), kOptions));
    settle();
    provider().setSettings();
    // A start answered with an error goes straight to disconnected, with no stop asked of the
    // provider in between.
    answerStart(refused);
    EXPECT_EQ(tunnel->status(), VPNStatus::disconnected);
    EXPECT_FALSE(host->interface().currentSettings());  // what the refused start set up is gone
    EXPECT_EQ(tunnel->lastDisconnectError(), refused);

    // A cancel: the host hears it, the framework passes it on.
    const Error gone{"TaviVPN", 2, "gone"};
    connect();
    // On the fake host a cancel is only recorded, so the test plays the framework's part and calls
    // cancelTunnel itself.
    provider().cancelTunnelWithError(gone);
    EXPECT_EQ(host->cancellations(), std::vector<std::optional<Error>>{gone});
    tunnel->cancelTunnel(gone);
    EXPECT_EQ(tunnel->status(), VPNStatus::disconnecting);
    EXPECT_EQ(provider().stopReasons.back(), StopReason::providerFailed);
    EXPECT_EQ(tunnel->lastDisconnectError(), refused);  // until this session has ended
    answerStop();
    EXPECT_EQ(tunnel->lastDisconnectError(), gone);

    // A stop while connecting: the start it cut short says why.
    const Error cancelled{"TaviVPN", 3, "cancelled"};
    ASSERT_TRUE(tunnel->start("A", protocolOf("de-1"), kOptions));
    settle();
    tunnel->stop("A", StopReason::userInitiated);
    // The start's answer arrives after the stop was asked for. Its error is kept for this session,
    // but the status stays disconnecting until the stop is answered as well.
    answerStart(cancelled);
    EXPECT_EQ(tunnel->status(), VPNStatus::disconnecting);
    answerStop();
    EXPECT_EQ(tunnel->lastDisconnectError(), cancelled);

    // A stop once connected leaves none.
    connect();
    tunnel->stop("A", StopReason::userInitiated);
    answerStop();
    EXPECT_EQ(tunnel->lastDisconnectError(), std::nullopt);
}

TEST_F(TunnelLifecycleTest, DropsTheAnswersOfAnEarlierStart) {
    ASSERT_TRUE(tunnel->start("A", protocolOf("de-1"), kOptions));
    settle();
    // Saved before the second start can overwrite the slot; it still belongs to the first session.
    auto firstStart = std::exchange(provider().startCompletion, nullptr);
    tunnel->stop("A", StopReason::userInitiated);
    answerStop();
    ASSERT_TRUE(tunnel->start("A", protocolOf("de-1"), kOptions));
    settle();
    firstStart(Error{"TaviVPN", 1, "late"});
    settle();
    // The late error must neither end the second start nor count as its answer, so the session
    // still waits for its own completion.
    EXPECT_EQ(tunnel->status(), VPNStatus::connecting);
    answerStart();
    EXPECT_EQ(tunnel->status(), VPNStatus::connected);
}

TEST_F(TunnelLifecycleTest, AnswersMessagesWithNoDataUntilAProviderExists) {
    std::vector<std::optional<Bytes>> answers;
    tunnel->message(toBytes("traffic-v1"), [&](std::optional<Bytes> answer) { answers.push_back(answer); });
    ASSERT_EQ(answers.size(), 1u);  // at once
    EXPECT_EQ(answers[0], std::nullopt);

    connect();
    tunnel->stop("A", StopReason::userInitiated);
    answerStop();
    // The provider is kept after its tunnel has ended.
    tunnel->message(toBytes("traffic-v1"), [&](std::optional<Bytes> answer) { answers.push_back(answer); });
    settle();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], toBytes("re:traffic-v1"));
}

TEST_F(TunnelLifecycleTest, ShutdownWaitsForTheTunnelToBeDown) {
    bool down = false;
    tunnel->shutdown([&] { down = true; });
    // With no session there is nothing to wait for, so the callback runs inside the shutdown call,
    // before any poll of the loop.
    EXPECT_TRUE(down);  // nothing up

    connect();
    down = false;
    tunnel->shutdown([&] { down = true; });
    // Shutdown stops a live tunnel with the reason none, which sets it apart from a user's stop
    // and from a provider's failure.
    EXPECT_EQ(provider().stopReasons.back(), StopReason::none);
    EXPECT_FALSE(down);
    answerStop();
    EXPECT_TRUE(down);
}

class TunnelLifecycleStopTimeoutTest : public TunnelLifecycleTest {
protected:
    // One millisecond lets the stop timeout expire in real time without slowing the test.
    TunnelLifecycleStopTimeoutTest() : TunnelLifecycleTest(1ms) {}
};

TEST_F(TunnelLifecycleStopTimeoutTest, ClearsTheInterfaceItselfWhenTheProviderNeverStops) {
    connect();
    provider().setSettings();
    tunnel->stop("A", StopReason::userInitiated);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // settle would not do here, because poll does not wait for a timer. Each turn blocks for at
    // most 100 ms for one handler, and the ten-second deadline ends the loop if the status never
    // changes.
    while (tunnel->status() != VPNStatus::disconnected && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_one_for(100ms);
    }
    EXPECT_EQ(tunnel->status(), VPNStatus::disconnected);
    EXPECT_FALSE(host->interface().currentSettings());
    // The provider's stop, when it finally comes, changes nothing.
    answerStop();
    EXPECT_EQ(seen.back(), VPNStatus::disconnected);
    // Connecting, connected, disconnecting and disconnected: a fifth entry would mean that the
    // late stop was reported a second time.
    EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
}  // namespace tavi::vpn
