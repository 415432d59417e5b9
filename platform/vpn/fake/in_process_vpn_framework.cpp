/*
 * Runs a VPN framework inside one process, with configurations kept in memory and one tunnel over
 * the fake interface. Managers save, load and remove configurations; a manager's connection starts
 * and stops the tunnel. Both reach State through weak pointers, so they may outlive the framework
 * and then find it gone. State owns an io_context with one thread: the tunnel lifecycle is used
 * there, and completions and observers are queued to it. The configuration list is reached from
 * other threads too, under State's mutex.
 */
#include "platform/vpn/fake/in_process_vpn_framework.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "platform/vpn/service/tunnel_lifecycle.h"
#include "shared/uuid.h"

namespace tavi::vpn {

namespace {

// What a save wrote. Managers hold their own copy of these fields, so an edit stays on its manager
// until saved, and other managers see it after they load.
struct StoredConfiguration {
    std::string identifier;
    std::optional<TunnelProviderProtocol> protocol;
    std::string description;
    bool enabled = false;
};

struct Observer {
    // Cleared when the observation ends. notify calls handlers from a copied list, so an observer
    // may be gone from the map while still in that copy; this flag makes the loop skip it.
    std::atomic<bool> active{true};
    std::function<void()> handler;
};

// The identity a manager gets on its first save, shared with its connection.
struct Identity {
    mutable std::mutex mutex;
    std::optional<std::string> value;

    std::optional<std::string> get() const {
        std::lock_guard lock(mutex);
        return value;
    }
    void set(std::string id) {
        std::lock_guard lock(mutex);
        value = std::move(id);
    }
};

}  // namespace

struct InProcessVPNFramework::State : std::enable_shared_from_this<InProcessVPNFramework::State> {
    // Declared first: destroyed last, after everything that refers to it.
    boost::asio::io_context context;
    // Keeps context.run() from returning whenever the queue runs empty.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    FakeTunnelInterface interface;
    Factory factory;
    std::thread thread;
    // Used on the framework's thread only.
    std::shared_ptr<TunnelLifecycle> tunnel;

    // The application's side, read and written from any thread.
    std::mutex mutex;
    std::vector<StoredConfiguration> configurations;  // in the order first saved
    std::map<std::uint64_t, std::shared_ptr<Observer>> observers;
    std::uint64_t nextObserver = 0;
    std::optional<Error> preferencesError;
    std::optional<Error> startRefusal;
    // The tunnel's status as the lifecycle last announced it.
    VPNStatus tunnelStatus = VPNStatus::disconnected;
    std::string tunnelIdentifier;

    template <typename F>
    void post(F&& work) {
        boost::asio::post(context, std::forward<F>(work));
    }

    // Runs `work` on the framework's thread; a caller on another thread
    // returns once it has run (or the framework has stopped).
    void run(std::function<void()> work) {
        // On the framework's own thread the work is queued and not waited for: waiting would block
        // the thread that has to run it.
        if (context.get_executor().running_in_this_thread()) return post(std::move(work));
        // Shared with the queued work, which may still set it after the caller has given up at the
        // ten-second limit.
        auto ran = std::make_shared<std::promise<void>>();
        auto done = ran->get_future();
        post([work = std::move(work), ran] {
            work();
            ran->set_value();
        });
        done.wait_for(std::chrono::seconds(10));
    }

    // Call with the mutex held. The pointer goes into the vector, so it holds until a
    // configuration is added or erased; drop it before unlocking.
    StoredConfiguration* find(const std::string& id) {
        for (auto& c : configurations)
            if (c.identifier == id) return &c;
        return nullptr;
    }

    // Queued rather than called here, since save and load answer with the mutex held and a
    // completion may well save or load again, which locks it.
    template <typename C>
    void answer(C completion, Result<void> result) {
        post([completion = std::move(completion), result = std::move(result)] {
            if (completion) completion(result);
        });
    }

    // Every observer, in order, on the framework's thread.
    void notify() {
        post([this] {
            std::vector<std::shared_ptr<Observer>> list;
            {
                // Copied under the lock and called without it, because a handler that asks for the
                // status takes the same mutex.
                std::lock_guard lock(mutex);
                for (auto& [_, o] : observers) list.push_back(o);
            }
            for (auto& o : list)
                if (o->active) o->handler();
        });
    }

    // A configuration is invalid before its first save and after its removal. With A connected and
    // B merely saved, A reads connected and B disconnected, as there is one tunnel for both.
    VPNStatus status(const std::optional<std::string>& id) {
        if (!id) return VPNStatus::invalid;
        std::lock_guard lock(mutex);
        if (!find(*id)) return VPNStatus::invalid;
        return *id == tunnelIdentifier ? tunnelStatus : VPNStatus::disconnected;
    }

    void statusChanged(VPNStatus status, const std::string& identifier) {
        {
            // Stored before observers are queued, so a handler that reads the status finds this
            // change or a later one.
            std::lock_guard lock(mutex);
            tunnelStatus = status;
            tunnelIdentifier = identifier;
        }
        notify();
    }

    void start(const std::optional<std::string>& id, StartOptions options, ResultCompletion completion);
};

namespace {

using State = InProcessVPNFramework::State;

// The fake interface as the lifecycle hands it to the provider. Settings
// completions run on the framework's thread; a cancel reaches the lifecycle
// there (after the provider's call has returned).
class InProcessInterfaceHost final : public TunnelProviderHost {
public:
    // Weak, because State owns the lifecycle that is given this host; a shared pointer back could
    // keep State alive for ever.
    explicit InProcessInterfaceHost(std::weak_ptr<State> state) : state_(std::move(state)) {}

    std::optional<TunnelProviderProtocol> protocolConfiguration() const override { return std::nullopt; }

    void setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                  SettingsCompletion completion) override {
        auto state = state_.lock();
        if (!state) return;
        auto error = state->interface.applySettings(std::move(settings));
        state->post([completion = std::move(completion), error = std::move(error)] {
            if (completion) completion(error);
        });
    }

    PacketFlow& packetFlow() override { return state_.lock()->interface; }

    void cancelTunnelWithError(std::optional<Error> error) override {
        auto state = state_.lock();
        if (!state) return;
        state->run([state = state.get(), error = std::move(error)] {
            if (state->tunnel) state->tunnel->cancelTunnel(error);
        });
    }

private:
    std::weak_ptr<State> state_;
};

class InProcessSession final : public TunnelProviderSession {
public:
    InProcessSession(std::weak_ptr<State> state, std::shared_ptr<Identity> identity)
        : state_(std::move(state)), identity_(std::move(identity)) {}

    VPNStatus status() const override {
        auto state = state_.lock();
        return state ? state->status(identity_->get()) : VPNStatus::invalid;
    }

    void startVPNTunnel(StartOptions options, ResultCompletion completion) override {
        if (auto state = state_.lock()) return state->start(identity_->get(), std::move(options), std::move(completion));
        if (completion) completion(std::unexpected(vpnConfigurationInvalidError()));
    }

    void stopVPNTunnel() override {
        auto state = state_.lock();
        auto id = identity_->get();
        // Without an identity the configuration was never saved, so there is nothing to stop.
        if (!state || !id) return;
        // From another thread this waits until the lifecycle has taken the stop, up to run's
        // limit; on the framework's thread the stop is just queued.
        state->run([state = state.get(), id = std::move(*id)] {
            if (state->tunnel) state->tunnel->stop(id, StopReason::userInitiated);
        });
    }

    // As the service: the error that ended the last session; none after a
    // stop the user asked for.
    void fetchLastDisconnectError(LastDisconnectErrorCompletion completion) override {
        auto state = state_.lock();
        if (!state) {
            if (completion) completion(std::unexpected(vpnConfigurationInvalidError()));
            return;
        }
        state->post([state = state.get(), completion = std::move(completion)] {
            if (!completion) return;
            if (!state->tunnel) return completion(std::unexpected(vpnConfigurationInvalidError()));
            completion(state->tunnel->lastDisconnectError());
        });
    }

    // As the service: the provider's answer, or none while no provider has
    // been started.
    Result<void> sendProviderMessage(Bytes message, ProviderResponseHandler handler) override {
        auto state = state_.lock();
        if (!state) return std::unexpected(vpnConfigurationInvalidError());
        // Success says just that the message was queued; the answer comes through the handler,
        // which gets none if there is no tunnel.
        state->post([state = state.get(), message = std::move(message), handler = std::move(handler)]() mutable {
            if (!state->tunnel) {
                if (handler) handler(std::nullopt);
                return;
            }
            state->tunnel->message(std::move(message), std::move(handler));
        });
        return ok();
    }

private:
    std::weak_ptr<State> state_;
    std::shared_ptr<Identity> identity_;
};

// The framework this object came from is gone: the operation fails, but its
// completion is still called, as every completion is.
void frameworkGone(ResultCompletion completion) {
    if (completion) completion(std::unexpected(vpnConfigurationInvalidError()));
}

class InProcessManager final : public TunnelProviderManager {
public:
    InProcessManager(std::weak_ptr<State> state, std::optional<std::string> id) : state_(std::move(state)) {
        if (id) identity_->set(std::move(*id));
    }

    void fill(const StoredConfiguration& c) {
        std::lock_guard lock(mutex_);
        protocol_ = c.protocol;
        description_ = c.description;
        enabled_ = c.enabled;
    }

    void saveToPreferences(ResultCompletion completion) override {
        auto state = state_.lock();
        if (!state) return frameworkGone(std::move(completion));
        // State's mutex is taken first and the identity's inside it; loading nests the manager's
        // the same way. Keep that order, or two threads could deadlock.
        std::lock_guard lock(state->mutex);
        // Checked before anything changes: a failed save assigns no identifier and leaves the list
        // alone.
        if (state->preferencesError) return state->answer(std::move(completion), std::unexpected(*state->preferencesError));
        StoredConfiguration c{identity_->get().value_or(""), protocolConfiguration(), localizedDescription(), isEnabled()};
        // First save. The identity is shared with the connection, so one handed out earlier
        // reports this configuration's status from here on.
        if (c.identifier.empty()) {
            c.identifier = makeUUIDString();
            identity_->set(c.identifier);
        }
        // Overwriting in place keeps the first-saved order. After a removal the manager still has
        // its identifier, so a new save appends the configuration again under it.
        if (auto* existing = state->find(c.identifier))
            *existing = std::move(c);
        else
            state->configurations.push_back(std::move(c));
        state->answer(std::move(completion), ok());
    }

    void loadFromPreferences(ResultCompletion completion) override {
        auto state = state_.lock();
        if (!state) return frameworkGone(std::move(completion));
        std::lock_guard lock(state->mutex);
        if (state->preferencesError) return state->answer(std::move(completion), std::unexpected(*state->preferencesError));
        auto id = identity_->get();
        // Never saved is invalid; saved once but no longer in the list is stale.
        if (!id) return state->answer(std::move(completion), std::unexpected(vpnConfigurationInvalidError()));
        auto* c = state->find(*id);
        if (!c) return state->answer(std::move(completion), std::unexpected(vpnConfigurationStaleError()));
        fill(*c);
        state->answer(std::move(completion), ok());
    }

    // As the service: a running tunnel of the configuration is stopped first.
    void removeFromPreferences(ResultCompletion completion) override {
        auto state = state_.lock();
        if (!state) return frameworkGone(std::move(completion));
        state->post([state = state.get(), id = identity_->get(), completion = std::move(completion)]() mutable {
            {
                // This lock ends before the stop below: a status the lifecycle announces meanwhile
                // goes to statusChanged, which takes the same mutex.
                std::lock_guard lock(state->mutex);
                if (state->preferencesError)
                    return state->answer(std::move(completion), std::unexpected(*state->preferencesError));
                if (!id || !state->find(*id))
                    return state->answer(std::move(completion), std::unexpected(vpnConfigurationInvalidError()));
            }
            if (state->tunnel) state->tunnel->stop(*id, StopReason::configurationRemoved);
            std::lock_guard lock(state->mutex);
            // Searched again by identifier, as the list may have changed while unlocked.
            std::erase_if(state->configurations, [&](const auto& c) { return c.identifier == *id; });
            // Queued ahead of the notification, so the remover hears of it before the observers
            // do.
            state->answer(std::move(completion), ok());
            state->notify();
        });
    }

    std::shared_ptr<VPNConnection> connection() override {
        std::lock_guard lock(mutex_);
        if (!session_) session_ = std::make_shared<InProcessSession>(state_, identity_);
        return session_;
    }

private:
    std::weak_ptr<State> state_;
    std::shared_ptr<Identity> identity_ = std::make_shared<Identity>();
    std::shared_ptr<InProcessSession> session_;
};

}  // namespace

void State::start(const std::optional<std::string>& id, StartOptions options, ResultCompletion completion) {
    post([this, id, options = std::move(options), completion = std::move(completion)]() mutable {
        std::optional<TunnelProviderProtocol> protocol;
        {
            std::lock_guard lock(mutex);
            // A refusal set by the test wins over the other checks; then come a missing and a
            // disabled configuration.
            if (startRefusal) return answer(std::move(completion), std::unexpected(*startRefusal));
            auto* config = id ? find(*id) : nullptr;
            if (!tunnel || !config) return answer(std::move(completion), std::unexpected(vpnConfigurationInvalidError()));
            if (!config->enabled) return answer(std::move(completion), std::unexpected(vpnConfigurationDisabledError()));
            // Copied, so that the start below runs unlocked and does not depend on the list entry.
            protocol = config->protocol;
        }
        answer(std::move(completion), tunnel->start(*id, std::move(protocol), std::move(options)));
    });
}

InProcessVPNFramework::InProcessVPNFramework(Factory factory) : state_(std::make_shared<State>()) {
    // The closures below get a raw pointer: State owns the tunnel they are given to, and a shared
    // one could form a cycle.
    State* state = state_.get();
    state->factory = std::move(factory);
    state->tunnel = std::make_shared<TunnelLifecycle>(
        state->context.get_executor(), std::make_shared<InProcessInterfaceHost>(state_),
        [state](std::shared_ptr<TunnelProviderHost> host) { return state->factory(std::move(host), state->context); });
    state->tunnel->setStatusListener(
        [state](VPNStatus status, const std::string& identifier) { state->statusChanged(status, identifier); });
    // Started last, when the factory, tunnel and listener are in place.
    state->thread = std::thread([state] { state->context.run(); });
}

InProcessVPNFramework::~InProcessVPNFramework() {
    // The lifecycle and its provider (with its transport) are released on
    // the framework's own thread, where their work runs, before it stops.
    std::promise<void> released;
    auto done = released.get_future();
    state_->post([state = state_.get(), &released] {
        {
            std::lock_guard lock(state->mutex);
            // Notifications still queued behind this step find no observers.
            state->observers.clear();
        }
        state->tunnel.reset();
        released.set_value();
    });
    done.wait_for(std::chrono::seconds(10));
    state_->work.reset();
    state_->context.stop();
    // The thread uses State by raw pointer, so State must not go before it ends.
    state_->thread.join();
}

void InProcessVPNFramework::loadAllFromPreferences(LoadAllCompletion completion) {
    std::lock_guard lock(state_->mutex);
    if (state_->preferencesError) {
        state_->post([completion = std::move(completion), e = *state_->preferencesError] {
            if (completion) completion(std::unexpected(e));
        });
        return;
    }
    // Each load makes new managers with connections of their own, filled from the list at this
    // moment. Two saved configurations give two managers, the first saved in front.
    Managers managers;
    for (const auto& c : state_->configurations) {
        auto m = std::make_shared<InProcessManager>(state_, c.identifier);
        m->fill(c);
        managers.push_back(std::move(m));
    }
    state_->post([completion = std::move(completion), managers = std::move(managers)] {
        if (completion) completion(managers);
    });
}

std::shared_ptr<TunnelProviderManager> InProcessVPNFramework::makeTunnelProviderManager() {
    return std::make_shared<InProcessManager>(state_, std::nullopt);
}

StatusObservation InProcessVPNFramework::observeStatusChange(std::function<void()> handler) {
    auto observer = std::make_shared<Observer>();
    observer->handler = std::move(handler);
    std::uint64_t key = 0;
    {
        std::lock_guard lock(state_->mutex);
        // Keys count up and are not reused, so the map calls observers in the order they were
        // added.
        key = state_->nextObserver++;
        state_->observers[key] = observer;
    }
    std::weak_ptr<State> weak = state_;
    return StatusObservation([weak, key, observer] {
        // Cleared first, for a notification that has already copied its list. A handler already
        // running is not waited for. The weak pointer lets the observation outlive the framework.
        observer->active = false;
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->observers.erase(key);
        }
    });
}

boost::asio::io_context& InProcessVPNFramework::ioContext() { return state_->context; }

FakeTunnelInterface& InProcessVPNFramework::tunnelInterface() { return state_->interface; }

// The error stays for each save, load and removal until it is cleared with none, unlike
// failNextSettings, which fails one request.
void InProcessVPNFramework::failPreferences(std::optional<Error> error) {
    std::lock_guard lock(state_->mutex);
    state_->preferencesError = std::move(error);
}

void InProcessVPNFramework::refuseStarts(std::optional<Error> error) {
    std::lock_guard lock(state_->mutex);
    state_->startRefusal = std::move(error);
}

bool InProcessVPNFramework::waitForStatus(const VPNConnection& connection, VPNStatus status,
                                          std::chrono::milliseconds timeout) {
    struct Signal {
        std::mutex mutex;
        std::condition_variable cv;
    };
    // Shared, because a handler already under way can still use it after this function has
    // returned.
    auto signal = std::make_shared<Signal>();
    auto observation = observeStatusChange([signal] {
        std::lock_guard lock(signal->mutex);
        signal->cv.notify_all();
    });
    std::unique_lock lock(signal->mutex);
    // Returns at once if the status already holds. Otherwise handlers wake it, so call it from a
    // thread other than the framework's, which runs them. The handler locks the same mutex, so its
    // wake-up cannot slip in between the check and the wait.
    return signal->cv.wait_for(lock, timeout, [&] { return connection.status() == status; });
}

}  // namespace tavi::vpn
