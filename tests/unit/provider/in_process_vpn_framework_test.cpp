// The in-process VPN framework with a scripted provider: stored
// configurations, what the provider is started with, status and its
// notifications, stop and cancel, provider messages.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "platform/vpn/fake/in_process_vpn_framework.h"
#include "shared/provider_errors.h"
#include "tests/support/provider/tunnel_fixtures.h"

namespace tavi::vpn {
namespace {

using namespace std::chrono_literals;

// Records every entry-point call; the test answers starts and stops.
class ScriptedProvider final : public PacketTunnelProviderBase {
public:
    using PacketTunnelProviderBase::PacketTunnelProviderBase;

    // The completion is kept, not called, so the session stays connecting until a test answers
    // through answerStart. Protocol and options are recorded as they stand at this call. There is
    // one slot: a further start would overwrite an unanswered completion.
    void startTunnel(std::optional<StartOptions> options, StartCompletion completion) override {
        std::lock_guard lock(mutex);
        starts.push_back({std::move(options), protocolConfiguration()});
        startCompletion = std::move(completion);
    }
    // Held like the start, so a test can look at the disconnecting state for as long as it needs.
    // Reasons pile up over all sessions of this object.
    void stopTunnel(StopReason reason, StopCompletion completion) override {
        std::lock_guard lock(mutex);
        stopReasons.push_back(reason);
        stopCompletion = std::move(completion);
    }
    // Answers inside the call and touches no recorded state, so it takes no lock. The prefix
    // proves that the reply came from here: "traffic-v1" comes back as "re:traffic-v1".
    void handleAppMessage(Bytes message, MessageCompletion completion) override {
        Bytes reply = toBytes("re:");
        reply.insert(reply.end(), message.begin(), message.end());
        completion(reply);
    }

    struct Start {
        std::optional<StartOptions> options;
        std::optional<TunnelProviderProtocol> protocol;
    };
    // Guards the records and both held completions: the entry points write them while the tests'
    // wait predicates read them.
    std::mutex mutex;
    std::vector<Start> starts;
    std::vector<StopReason> stopReasons;
    // Non-empty means a start is waiting for its answer. answerStart empties it again, and its
    // wait relies on that.
    StartCompletion startCompletion;
    StopCompletion stopCompletion;
};

// Turns an answer that never comes into an exception after ten seconds instead of a hanging test.
// get() uses up the future, so await each one once.
template <typename T>
T await(std::future<T>& f) {
    if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
}

// The member order matters: the framework's factory uses mutex and made, so they are declared
// first and destroyed after the framework.
class InProcessFrameworkTest : public ::testing::Test {
protected:
    std::mutex mutex;
    // Every provider the factory built, in order. The shared ownership keeps them readable after
    // their session has ended.
    std::vector<std::shared_ptr<ScriptedProvider>> made;
    InProcessVPNFramework framework{[this](std::shared_ptr<TunnelProviderHost> host, boost::asio::io_context&) {
        auto provider = std::make_shared<ScriptedProvider>(std::move(host));
        std::lock_guard lock(mutex);
        made.push_back(provider);
        return provider;
    }};

    // Stores a filled-in manager and waits for the result. A failed save is reported, but the
    // manager is still returned and the test goes on.
    std::shared_ptr<TunnelProviderManager> saved(const TunnelProviderProtocol& protocol, bool enabled = true) {
        auto manager = framework.makeTunnelProviderManager();
        manager->setProtocolConfiguration(protocol);
        manager->setLocalizedDescription("TaviVPN");
        manager->setEnabled(enabled);
        EXPECT_TRUE(call([&](auto done) { manager->saveToPreferences(done); }));
        return manager;
    }

    // Runs an operation taking a ResultCompletion and waits for its result.
    Result<void> call(const std::function<void(ResultCompletion)>& operation) {
        // Shared because the completion must be copyable, which a promise is not, and because a
        // late answer may arrive after await has thrown and this frame is gone. A second answer
        // would make set_value throw, so completions have to come once.
        auto promise = std::make_shared<std::promise<Result<void>>>();
        auto f = promise->get_future();
        operation([promise](Result<void> r) { promise->set_value(r); });
        return await(f);
    }

    // Returns the answer to the request, not the outcome of the tunnel: success means connecting,
    // and the rest depends on how the provider's start is answered.
    Result<void> start(TunnelProviderManager& manager, StartOptions options = test::startOptions()) {
        return call([&](auto done) { manager.connection()->startVPNTunnel(options, done); });
    }

    // Waits for the factory to have run, so it can be called right after a start. If the provider
    // never appears, the expectation fails and at() throws.
    std::shared_ptr<ScriptedProvider> provider(std::size_t index = 0) {
        EXPECT_TRUE(framework.tunnelInterface().waitUntil([&] {
            std::lock_guard lock(mutex);
            return made.size() > index;
        }));
        std::lock_guard lock(mutex);
        return made.at(index);
    }

    // Waits for the provider's n-th start and answers it.
    void answerStart(ScriptedProvider& p, std::size_t n, std::optional<Error> error = std::nullopt) {
        // n counts the starts of this provider over its whole life, from 1, so the second session
        // needs n = 2 even though the first was answered long ago. A failed ASSERT leaves just
        // this helper; the calling test continues.
        ASSERT_TRUE(framework.tunnelInterface().waitUntil([&] {
            std::lock_guard lock(p.mutex);
            return p.starts.size() >= n && p.startCompletion;
        }));
        StartCompletion completion;
        {
            std::lock_guard lock(p.mutex);
            // The completion is taken out under the lock and called after it is released: if
            // answering led back into startTunnel or stopTunnel on this thread, a held mutex would
            // deadlock. exchange also leaves the slot definitely empty, which a plain move does
            // not promise.
            completion = std::exchange(p.startCompletion, nullptr);
        }
        completion(std::move(error));
    }

    void answerStop(ScriptedProvider& p) {
        // Needs no count as answerStart does: the slot is emptied with each answer, so a filled
        // one belongs to the present stop.
        ASSERT_TRUE(framework.tunnelInterface().waitUntil([&] {
            std::lock_guard lock(p.mutex);
            return static_cast<bool>(p.stopCompletion);
        }));
        StopCompletion completion;
        {
            std::lock_guard lock(p.mutex);
            completion = std::exchange(p.stopCompletion, nullptr);
        }
        completion();
    }
};

// The manager that was never saved has nothing to load and must not show up in the list later: two
// saves give a list of exactly two, in the order of saving.
TEST_F(InProcessFrameworkTest, StoresConfigurationsAndLoadsThemBack) {
    auto fresh = framework.makeTunnelProviderManager();
    EXPECT_EQ(fresh->connection()->status(), VPNStatus::invalid);
    EXPECT_FALSE(call([&](auto done) { fresh->loadFromPreferences(done); }));

    auto first = saved(test::savedProtocol("de-1"));
    auto second = saved(test::savedProtocol("pl-1"), false);
    EXPECT_EQ(first->connection()->status(), VPNStatus::disconnected);

    // Has its own promise because call() handles just results without a value.
    auto promise = std::make_shared<std::promise<Result<Managers>>>();
    auto f = promise->get_future();
    framework.loadAllFromPreferences([promise](Result<Managers> r) { promise->set_value(r); });
    auto all = await(f);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0]->protocolConfiguration(), test::savedProtocol("de-1"));
    EXPECT_EQ((*all)[0]->localizedDescription(), "TaviVPN");
    EXPECT_TRUE((*all)[0]->isEnabled());
    EXPECT_EQ((*all)[1]->protocolConfiguration(), test::savedProtocol("pl-1"));
    EXPECT_FALSE((*all)[1]->isEnabled());

    // Saving a loaded copy replaces the stored one; load re-reads it.
    (*all)[0]->setLocalizedDescription("changed");
    EXPECT_TRUE(call([&](auto done) { (*all)[0]->saveToPreferences(done); }));
    EXPECT_TRUE(call([&](auto done) { first->loadFromPreferences(done); }));
    EXPECT_EQ(first->localizedDescription(), "changed");

    // Removal brings the connection back to invalid, the same status as before a first save.
    EXPECT_TRUE(call([&](auto done) { second->removeFromPreferences(done); }));
    EXPECT_EQ(second->connection()->status(), VPNStatus::invalid);

    // first is still stored here, so the injected error is the one reason for the save to fail,
    // and it must arrive unchanged.
    const Error failure{"NEVPNErrorDomain", 5, "write failed"};
    framework.failPreferences(failure);
    EXPECT_EQ(call([&](auto done) { first->saveToPreferences(done); }), std::unexpected(failure));
}

TEST_F(InProcessFrameworkTest, StartsTheProviderWithTheSavedProtocolAndTheOptions) {
    std::vector<VPNStatus> seen;
    std::mutex m;
    auto manager = saved(test::savedProtocol("auto"));
    // The handler is given no status and asks the connection itself, so it records what holds when
    // it runs, not what caused it. It is registered after the save because seen is expected to
    // begin with connecting.
    auto observation = framework.observeStatusChange([&] {
        std::lock_guard lock(m);
        seen.push_back(manager->connection()->status());
    });

    ASSERT_TRUE(start(*manager));
    EXPECT_EQ(manager->connection()->status(), VPNStatus::connecting);
    auto p = provider();
    answerStart(*p, 1);
    ASSERT_TRUE(framework.waitForStatus(*manager->connection(), VPNStatus::connected));
    {
        std::lock_guard lock(p->mutex);
        ASSERT_EQ(p->starts.size(), 1u);
        EXPECT_EQ(p->starts[0].options, test::startOptions());
        EXPECT_EQ(p->starts[0].protocol, test::savedProtocol("auto"));
    }

    // Handlers read the status when they run: let both run before the stop.
    ASSERT_TRUE(framework.tunnelInterface().waitUntil([&] {
        std::lock_guard lock(m);
        return seen.size() == 2;
    }));
    manager->connection()->stopVPNTunnel();
    EXPECT_EQ(manager->connection()->status(), VPNStatus::disconnecting);
    // Without this wait the handler for disconnecting could run after the stop was answered, and
    // seen would end in disconnected twice.
    ASSERT_TRUE(framework.tunnelInterface().waitUntil([&] {
        std::lock_guard lock(m);
        return seen.size() == 3;
    }));
    answerStop(*p);
    ASSERT_TRUE(framework.waitForStatus(*manager->connection(), VPNStatus::disconnected));
    // Reaching the status is not enough: the handler that records it may still be on its way.
    ASSERT_TRUE(framework.tunnelInterface().waitUntil([&] {
        std::lock_guard lock(m);
        return seen.size() == 4;
    }));
    // Ended before seen is compared, so that no later call changes it, and before m is locked,
    // since a handler still running would need that mutex.
    observation.reset();
    std::lock_guard lock(m);
    EXPECT_EQ(seen, (std::vector<VPNStatus>{VPNStatus::connecting, VPNStatus::connected, VPNStatus::disconnecting,
                                            VPNStatus::disconnected}));
    EXPECT_EQ(p->stopReasons, std::vector<StopReason>{StopReason::userInitiated});
}

TEST_F(InProcessFrameworkTest, FailedStartAndCancelEndDisconnected) {
    auto manager = saved(test::savedProtocol());
    ASSERT_TRUE(start(*manager));
    auto p = provider();
    // A refused start goes straight to disconnected. The provider is not asked to stop; the list
    // of reasons at the end shows it.
    answerStart(*p, 1, Error{"TaviVPN", 1, "refused"});
    ASSERT_TRUE(framework.waitForStatus(*manager->connection(), VPNStatus::disconnected));

    // The same provider object gets the next start; a cancel stops it.
    ASSERT_TRUE(start(*manager));
    answerStart(*p, 2);
    ASSERT_TRUE(framework.waitForStatus(*manager->connection(), VPNStatus::connected));
    p->cancelTunnelWithError(Error{"TaviVPN", 1, "gone"});
    // Read without waiting: the cancel must have changed the status by the time it returns.
    EXPECT_EQ(manager->connection()->status(), VPNStatus::disconnecting);
    answerStop(*p);
    ASSERT_TRUE(framework.waitForStatus(*manager->connection(), VPNStatus::disconnected));
    std::lock_guard lock(mutex);
    EXPECT_EQ(made.size(), 1u);
    // One entry for two sessions: the failed start added none, and the provider's own cancel is
    // passed back to it as providerFailed.
    EXPECT_EQ(p->stopReasons, std::vector<StopReason>{StopReason::providerFailed});
}

TEST_F(InProcessFrameworkTest, RefusesStartsItCannotServe) {
    // The two configuration errors are kept apart: never saved is invalid, saved but switched off
    // is disabled.
    auto unsaved = framework.makeTunnelProviderManager();
    EXPECT_EQ(start(*unsaved), std::unexpected(vpnConfigurationInvalidError()));
    auto disabled = saved(test::savedProtocol(), false);
    EXPECT_EQ(start(*disabled), std::unexpected(vpnConfigurationDisabledError()));

    auto active = saved(test::savedProtocol());
    auto other = saved(test::savedProtocol("us-1"));
    ASSERT_TRUE(start(*active));
    // One tunnel at a time: active is still connecting, as its start is never answered here, and
    // that is enough to turn other away.
    EXPECT_EQ(start(*other), std::unexpected(vpnConnectionFailedError()));
    EXPECT_TRUE(start(*active));  // already on its way: nothing more happens

    const Error refusal{"NEVPNErrorDomain", 1, "no"};
    // other would be refused anyway while active is on its way, so getting this error shows that
    // the injected refusal comes before that check.
    framework.refuseStarts(refusal);
    EXPECT_EQ(start(*other), std::unexpected(refusal));
    // The pointer returned here is a temporary, but made keeps the provider and its mutex alive.
    // The next line may call provider() again under this lock, because that takes the fixture's
    // mutex and not the provider's.
    std::lock_guard lock(provider()->mutex);
    EXPECT_EQ(provider()->starts.size(), 1u);
}

TEST_F(InProcessFrameworkTest, DeliversProviderMessagesOnceStarted) {
    auto manager = saved(test::savedProtocol());
    auto session = std::dynamic_pointer_cast<TunnelProviderSession>(manager->connection());
    ASSERT_TRUE(session);
    // As the service: before any start no provider answers, and the handler
    // hears so.
    auto none = std::make_shared<std::promise<std::optional<Bytes>>>();
    auto noneAnswer = none->get_future();
    // True says that the message was taken, not that anyone answered; the empty reply says the
    // latter.
    ASSERT_TRUE(session->sendProviderMessage(toBytes("x"), [none](auto r) { none->set_value(r); }));
    EXPECT_EQ(await(noneAnswer), std::nullopt);

    ASSERT_TRUE(start(*manager));
    auto promise = std::make_shared<std::promise<std::optional<Bytes>>>();
    auto f = promise->get_future();
    // The start is deliberately left unanswered, so this also shows that messages reach the
    // provider while it is still connecting.
    ASSERT_TRUE(session->sendProviderMessage(toBytes("traffic-v1"), [promise](auto r) { promise->set_value(r); }));
    EXPECT_EQ(await(f), toBytes("re:traffic-v1"));
}

// What a provider does once it is up: settings on the interface.
void setSomeSettings(ScriptedProvider& p) {
    // One field is enough: the tests look at whether settings are present, not at what they hold.
    PacketTunnelNetworkSettings settings;
    settings.tunnelRemoteAddress = "10.77.0.1";
    auto applied = std::make_shared<std::promise<std::optional<Error>>>();
    auto f = applied->get_future();
    // Waits until the settings are confirmed. Otherwise a later check that they are gone could
    // pass because they had not been applied yet.
    p.setTunnelNetworkSettings(settings, [applied](std::optional<Error> e) { applied->set_value(e); });
    ASSERT_EQ(await(f), std::nullopt);
}

// The service refuses to start a tunnel that is still stopping, and takes
// down whatever a session left on the interface; so does this framework.
TEST_F(InProcessFrameworkTest, BehavesAsTheServiceAroundFailuresAndStops) {
    auto manager = saved(test::savedProtocol());
    ASSERT_TRUE(start(*manager));
    auto p = provider();
    // A provider that set its settings and then failed its start.
    setSomeSettings(*p);
    answerStart(*p, 1, Error{"TaviVPN", 1, "refused"});
    ASSERT_TRUE(framework.waitForStatus(*manager->connection(), VPNStatus::disconnected));
    EXPECT_FALSE(framework.tunnelInterface().currentSettings());

    ASSERT_TRUE(start(*manager));
    answerStart(*p, 2);
    ASSERT_TRUE(framework.waitForStatus(*manager->connection(), VPNStatus::connected));
    setSomeSettings(*p);
    // The scripted provider holds on to the stop, which keeps the session in disconnecting and
    // makes the refusal below certain to hit that state.
    manager->connection()->stopVPNTunnel();
    EXPECT_EQ(start(*manager), std::unexpected(vpnConnectionFailedError()));
    // A provider that does not clear its settings on stop.
    answerStop(*p);
    ASSERT_TRUE(framework.waitForStatus(*manager->connection(), VPNStatus::disconnected));
    EXPECT_FALSE(framework.tunnelInterface().currentSettings());
    std::lock_guard lock(p->mutex);
    // The two accepted starts; the one refused during the stop never reached the provider.
    EXPECT_EQ(p->starts.size(), 2u);
}

// As the service: why the last session ended, kept for the application to
// ask; a stop the user asked for leaves none.
TEST_F(InProcessFrameworkTest, KeepsTheErrorThatEndedTheLastSession) {
    auto manager = saved(test::savedProtocol());
    // The outer result says whether the question could be answered, the inner optional whether
    // there was an error. A failed query is flagged by the expectation and then read as no error.
    auto lastError = [&] {
        auto promise = std::make_shared<std::promise<Result<std::optional<Error>>>>();
        auto f = promise->get_future();
        manager->connection()->fetchLastDisconnectError([promise](auto r) { promise->set_value(r); });
        auto answered = await(f);
        EXPECT_TRUE(answered.has_value());
        return answered.value_or(std::nullopt);
    };
    EXPECT_EQ(lastError(), std::optional<Error>());

    const Error refused{"TaviVPN", 1, "refused"};
    ASSERT_TRUE(start(*manager));
    auto p = provider();
    answerStart(*p, 1, refused);
    ASSERT_TRUE(framework.waitForStatus(*manager->connection(), VPNStatus::disconnected));
    EXPECT_EQ(lastError(), std::optional<Error>(refused));

    const Error gone{"TaviVPN", 1, "gone"};
    ASSERT_TRUE(start(*manager));
    answerStart(*p, 2);
    ASSERT_TRUE(framework.waitForStatus(*manager->connection(), VPNStatus::connected));
    p->cancelTunnelWithError(gone);
    answerStop(*p);
    ASSERT_TRUE(framework.waitForStatus(*manager->connection(), VPNStatus::disconnected));
    // The newer error has replaced "refused" from the session before.
    EXPECT_EQ(lastError(), std::optional<Error>(gone));

    ASSERT_TRUE(start(*manager));
    answerStart(*p, 3);
    ASSERT_TRUE(framework.waitForStatus(*manager->connection(), VPNStatus::connected));
    manager->connection()->stopVPNTunnel();
    answerStop(*p);
    ASSERT_TRUE(framework.waitForStatus(*manager->connection(), VPNStatus::disconnected));
    // The stop has also wiped "gone": the error belongs to the last session and is not carried
    // over from an earlier one.
    EXPECT_EQ(lastError(), std::optional<Error>());

    // A stop while connecting: the provider answers the start it cut short
    // with the cancellation, which ends the session like any other error.
    const Error cancelled = appError(provider_errors::kCancelled);
    ASSERT_TRUE(start(*manager));
    // The case needs a start that is inside the provider and unanswered. It is the fourth: one
    // refused, one cancelled, one stopped by the user, and this one.
    ASSERT_TRUE(framework.tunnelInterface().waitUntil([&] {
        std::lock_guard lock(p->mutex);
        return p->starts.size() >= 4 && p->startCompletion;
    }));
    manager->connection()->stopVPNTunnel();
    // The stop must have arrived before the start is answered, or the answer would count as a
    // plain failed start.
    ASSERT_TRUE(framework.tunnelInterface().waitUntil([&] {
        std::lock_guard lock(p->mutex);
        return static_cast<bool>(p->stopCompletion);
    }));
    answerStart(*p, 4, cancelled);  // as the provider does: the start first, then the stop
    answerStop(*p);
    ASSERT_TRUE(framework.waitForStatus(*manager->connection(), VPNStatus::disconnected));
    EXPECT_EQ(lastError(), std::optional<Error>(cancelled));
}

TEST(InProcessFramework, AnswersEveryCompletionAfterItIsGone) {
    std::shared_ptr<TunnelProviderManager> manager;
    {
        // The inner scope destroys the framework while the manager lives on, as an application
        // that keeps its manager would see it.
        InProcessVPNFramework framework{[](auto host, auto&) { return std::make_shared<ScriptedProvider>(host); }};
        manager = framework.makeTunnelProviderManager();
    }
    // Filled by reference and compared without any wait, so each completion has to run inside its
    // own call, on this thread.
    std::vector<Result<void>> answers;
    manager->saveToPreferences([&](Result<void> r) { answers.push_back(r); });
    manager->loadFromPreferences([&](Result<void> r) { answers.push_back(r); });
    manager->removeFromPreferences([&](Result<void> r) { answers.push_back(r); });
    manager->connection()->startVPNTunnel(test::startOptions(), [&](Result<void> r) { answers.push_back(r); });
    EXPECT_EQ(answers, std::vector<Result<void>>(4, std::unexpected(vpnConfigurationInvalidError())));
}

}  // namespace
}  // namespace tavi::vpn
