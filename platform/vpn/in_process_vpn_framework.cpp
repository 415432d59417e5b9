/*
 * Plays saved VPN configurations and their tunnels in one process, with a shared State behind the
 * managers, sessions and hosts, which hold it weakly. A call from the application checks and
 * changes State under its mutex, then queues the provider's work, the completion and the status
 * notification on the framework's thread. The provider's answers come back through startAnswered
 * and stopped, which use a generation number to drop those from an earlier start. Provider,
 * factory and observer code runs with the mutex released, because it may call straight back into
 * State.
 */
#include "platform/vpn/in_process_vpn_framework.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "shared/uuid.h"

namespace tavi::vpn {

namespace {

// Disconnecting counts as active: a tunnel still being torn down holds the one shared interface,
// so another configuration cannot start until it reaches disconnected.
bool isActive(VPNStatus s) {
    return s == VPNStatus::connecting || s == VPNStatus::connected || s == VPNStatus::reasserting ||
           s == VPNStatus::disconnecting;
}

// The saved copy of a manager's fields. Edits on a manager reach it only through
// saveToPreferences, and enabled starts out false, which makes start refuse the configuration.
struct StoredConfiguration {
    std::string identifier;
    std::optional<TunnelProviderProtocol> protocol;
    std::string description;
    bool enabled = false;
};

struct Observer {
    // Atomic because it is cleared on whichever thread ends the observation and read on the
    // framework's thread without State's mutex. It lets notify skip an observer that was ended
    // after the list was copied, but ending does not wait for a handler already running.
    std::atomic<bool> active{true};
    std::function<void()> handler;
};

// The identity a manager gets on its first save, shared with its connection.
struct Identity {
    // Separate from State's mutex because a session reads the identity before taking that one,
    // while a save sets it with State's mutex held. get returns a copy, so no lock is held
    // afterwards.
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

class InProcessHost;

// Run state of one configuration, guarded by State's mutex. The entry outlives both the session
// and the removal of the configuration: saving the same manager again and starting it continues
// with the same host, provider and generation count.
struct Tunnel {
    VPNStatus status = VPNStatus::disconnected;
    // Lets late answers be told apart: if start 1 has ended and start 2 is running, an answer
    // carrying 1 no longer matches 2 and is ignored.
    std::uint64_t generation = 0;  // one per accepted start
    std::optional<Error> endingError;          // why the running session is ending
    std::optional<Error> lastDisconnectError;  // why the last session ended
    std::shared_ptr<InProcessHost> host;
    std::shared_ptr<PacketTunnelProviderBase> provider;
};

}  // namespace

struct InProcessVPNFramework::State : std::enable_shared_from_this<InProcessVPNFramework::State> {
    // Declared first: destroyed last, after everything that refers to it.
    boost::asio::io_context context;
    // Keeps run() from returning whenever the queue is empty; without it the thread could end
    // before the first start is posted.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    // One interface shared by all configurations, which is why start admits only one active tunnel
    // at a time.
    FakeTunnelInterface interface;
    Factory factory;
    std::thread thread;

    // Guards the fields below. It is not recursive, so status, start, stop, cancelled and the
    // other members that lock it must be called without it, while find expects the caller to hold
    // it.
    std::mutex mutex;
    std::vector<StoredConfiguration> configurations;  // in the order first saved
    std::map<std::string, Tunnel> tunnels;
    std::map<std::uint64_t, std::shared_ptr<Observer>> observers;
    std::uint64_t nextObserver = 0;
    std::optional<Error> preferencesError;
    std::optional<Error> startRefusal;
    bool shuttingDown = false;

    // Queues the work and returns; Asio's post does not run it inside the call. That is what
    // allows posting with the mutex held, even when the work itself locks it.
    template <typename F>
    void post(F&& work) {
        boost::asio::post(context, std::forward<F>(work));
    }

    // The caller holds the mutex. The pointer goes into a vector, so it is valid only until the
    // lock is released or a configuration is added or erased.
    StoredConfiguration* find(const std::string& id) {
        for (auto& c : configurations)
            if (c.identifier == id) return &c;
        return nullptr;
    }

    // Delivers a result on the framework's thread, so callers may use it with the mutex held. An
    // empty completion is accepted and ignored.
    template <typename C>
    void answer(C completion, Result<void> result) {
        post([completion = std::move(completion), result = std::move(result)] {
            if (completion) completion(result);
        });
    }

    // Every observer, in order, on the framework's thread.
    void notify() {
        // The list is copied under the lock and the handlers run after it is released, so a
        // handler may read a status or end its own observation without deadlock. Handlers get no
        // status: by the time they run it may have changed again, so they must read the current
        // one.
        post([this] {
            std::vector<std::shared_ptr<Observer>> list;
            {
                std::lock_guard lock(mutex);
                for (auto& [_, o] : observers) list.push_back(o);
            }
            for (auto& o : list)
                if (o->active) o->handler();
        });
    }

    // Invalid means not saved: no identifier yet, or a configuration since removed, even if its
    // tunnel entry is still stopping. A saved configuration that was never started has no entry
    // and reads disconnected.
    VPNStatus status(const std::optional<std::string>& id) {
        if (!id) return VPNStatus::invalid;
        std::lock_guard lock(mutex);
        if (!find(*id)) return VPNStatus::invalid;
        auto it = tunnels.find(*id);
        return it == tunnels.end() ? VPNStatus::disconnected : it->second.status;
    }

    void start(const std::optional<std::string>& id, StartOptions options, ResultCompletion completion);
    void stop(const std::string& id, StopReason reason);
    void cancelled(const std::string& id, std::optional<Error> error);
    // Looks at the tunnel entry, not the saved configuration, so the error can still be read after
    // removal. No identifier and no start yet both give nullopt.
    std::optional<Error> lastDisconnectError(const std::optional<std::string>& id) {
        std::lock_guard lock(mutex);
        auto it = id ? tunnels.find(*id) : tunnels.end();
        return it == tunnels.end() ? std::nullopt : it->second.lastDisconnectError;
    }
    void startAnswered(const std::string& id, std::uint64_t generation, std::optional<Error> error);
    void stopped(const std::string& id, std::uint64_t generation);
    Result<void> message(const std::optional<std::string>& id, Bytes bytes, ProviderResponseHandler handler);
};

namespace {

using State = InProcessVPNFramework::State;

// What a provider sees of the framework. The weak reference avoids a cycle, since State owns the
// host through its tunnel entry. The interface and context are plain references to State's
// members, so settings and packets must not be used through a host once State is gone.
class InProcessHost final : public TunnelProviderHost {
public:
    InProcessHost(std::weak_ptr<State> state, std::string id, FakeTunnelInterface& interface,
                  boost::asio::io_context& context)
        : state_(std::move(state)), id_(std::move(id)), interface_(interface), context_(context) {}

    // Called before each start of the provider with the protocol saved when that start was
    // accepted; a save made while the session runs is seen only from the next start.
    void setProtocol(std::optional<TunnelProviderProtocol> protocol) {
        std::lock_guard lock(mutex_);
        protocol_ = std::move(protocol);
    }

    std::optional<TunnelProviderProtocol> protocolConfiguration() const override {
        std::lock_guard lock(mutex_);
        return protocol_;
    }

    void setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                  SettingsCompletion completion) override {
        // Settings are applied at once on the calling thread; only the completion is queued, so it
        // cannot run inside the provider's own call.
        auto error = interface_.applySettings(std::move(settings));
        boost::asio::post(context_, [completion = std::move(completion), error = std::move(error)] {
            if (completion) completion(error);
        });
    }

    PacketFlow& packetFlow() override { return interface_; }

    void cancelTunnelWithError(std::optional<Error> error) override {
        if (auto state = state_.lock()) state->cancelled(id_, std::move(error));
    }

private:
    std::weak_ptr<State> state_;
    const std::string id_;
    FakeTunnelInterface& interface_;
    boost::asio::io_context& context_;
    mutable std::mutex mutex_;
    std::optional<TunnelProviderProtocol> protocol_;
};

// The connection side of a manager. It shares the manager's Identity rather than copying the
// identifier, so a session taken before the first save turns from invalid to disconnected once
// that save is done.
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
        // With State gone there is no thread to post to, so the completion runs inside the call on
        // the caller's thread.
        if (completion) completion(std::unexpected(vpnConfigurationInvalidError()));
    }

    void stopVPNTunnel() override {
        auto state = state_.lock();
        auto id = identity_->get();
        if (state && id) state->stop(*id, StopReason::userInitiated);
    }

    // As the service: the error that ended the last session; none after a
    // stop the user asked for.
    void fetchLastDisconnectError(LastDisconnectErrorCompletion completion) override {
        auto state = state_.lock();
        if (!state) {
            if (completion) completion(std::unexpected(vpnConfigurationInvalidError()));
            return;
        }
        // The error is read now, at the time of the call, and only its delivery is queued; a
        // session ending in between does not change the answer.
        state->post([completion = std::move(completion), error = state->lastDisconnectError(identity_->get())] {
            if (completion) completion(error);
        });
    }

    Result<void> sendProviderMessage(Bytes message, ProviderResponseHandler handler) override {
        auto state = state_.lock();
        if (!state) return std::unexpected(vpnConfigurationInvalidError());
        return state->message(identity_->get(), std::move(message), std::move(handler));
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

// An editable copy of one configuration. Managers loaded separately for the same identifier do not
// see each other's edits until one saves and the other loads.
class InProcessManager final : public TunnelProviderManager {
public:
    InProcessManager(std::weak_ptr<State> state, std::optional<std::string> id) : state_(std::move(state)) {
        if (id) identity_->set(std::move(*id));
    }

    // Takes the manager's mutex while callers hold State's. That order, State first, must be kept:
    // code holding mutex_ must not go on to lock State.
    void fill(const StoredConfiguration& c) {
        std::lock_guard lock(mutex_);
        protocol_ = c.protocol;
        description_ = c.description;
        enabled_ = c.enabled;
    }

    void saveToPreferences(ResultCompletion completion) override {
        auto state = state_.lock();
        if (!state) return frameworkGone(std::move(completion));
        std::lock_guard lock(state->mutex);
        // Checked before an identifier is made, so a failed first save leaves the manager without
        // an identity.
        if (state->preferencesError) return state->answer(std::move(completion), std::unexpected(*state->preferencesError));
        StoredConfiguration c{identity_->get().value_or(""), protocolConfiguration(), localizedDescription(), isEnabled()};
        // Only the first save makes an identifier. A manager whose configuration was removed keeps
        // its old one, so saving it again restores the configuration under the same identifier, at
        // the end of the list.
        if (c.identifier.empty()) {
            c.identifier = makeUUIDString();
            identity_->set(c.identifier);
        }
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
        // Two different failures: a manager that was never saved gets the invalid error, while one
        // whose configuration has since been removed gets the stale error.
        if (!id) return state->answer(std::move(completion), std::unexpected(vpnConfigurationInvalidError()));
        auto* c = state->find(*id);
        if (!c) return state->answer(std::move(completion), std::unexpected(vpnConfigurationStaleError()));
        fill(*c);
        state->answer(std::move(completion), ok());
    }

    void removeFromPreferences(ResultCompletion completion) override {
        auto state = state_.lock();
        if (!state) return frameworkGone(std::move(completion));
        auto id = identity_->get();
        {
            // This lock must end before stop, which takes the same mutex.
            std::lock_guard lock(state->mutex);
            if (state->preferencesError)
                return state->answer(std::move(completion), std::unexpected(*state->preferencesError));
            if (!id || !state->find(*id))
                return state->answer(std::move(completion), std::unexpected(vpnConfigurationInvalidError()));
        }
        // Stops a running tunnel first, while the configuration still exists, so observers can see
        // it disconnecting. If the tunnel is not running this does nothing. The removal does not
        // wait for the provider to finish stopping.
        state->stop(*id, StopReason::configurationRemoved);
        std::lock_guard lock(state->mutex);
        std::erase_if(state->configurations, [&](const auto& c) { return c.identifier == *id; });
        state->answer(std::move(completion), ok());
        // Needed besides the notification from stop: erasing the configuration turns its status to
        // invalid, and an idle tunnel would otherwise give no notification at all.
        state->notify();
    }

    std::shared_ptr<VPNConnection> connection() override {
        std::lock_guard lock(mutex_);
        // Made once and kept, so repeated calls return the same connection object.
        if (!session_) session_ = std::make_shared<InProcessSession>(state_, identity_);
        return session_;
    }

private:
    std::weak_ptr<State> state_;
    std::shared_ptr<Identity> identity_ = std::make_shared<Identity>();
    std::shared_ptr<InProcessSession> session_;
};

}  // namespace

// Checks run in order: forced refusal, unknown, disabled, another tunnel active, this one
// stopping, already running. An accepted start is answered with success at once; a provider that
// fails later shows up as disconnected plus the last disconnect error, not through this
// completion.
void State::start(const std::optional<std::string>& id, StartOptions options, ResultCompletion completion) {
    std::unique_lock lock(mutex);
    if (startRefusal) return answer(std::move(completion), std::unexpected(*startRefusal));
    auto* config = id ? find(*id) : nullptr;
    if (!config) return answer(std::move(completion), std::unexpected(vpnConfigurationInvalidError()));
    if (!config->enabled) return answer(std::move(completion), std::unexpected(vpnConfigurationDisabledError()));
    // For example, with A connected a start of B fails. This also covers an A that was removed but
    // is still disconnecting, since its entry remains.
    for (auto& [other, tunnel] : tunnels)
        if (other != *id && isActive(tunnel.status))
            return answer(std::move(completion), std::unexpected(vpnConnectionFailedError()));
    auto& tunnel = tunnels[*id];
    // Already running or on its way: nothing to do, as the platform does.
    // One still stopping cannot be started again until it is down.
    if (tunnel.status == VPNStatus::disconnecting)
        return answer(std::move(completion), std::unexpected(vpnConnectionFailedError()));
    if (isActive(tunnel.status)) return answer(std::move(completion), ok());

    tunnel.status = VPNStatus::connecting;
    // Only the pending error is cleared. lastDisconnectError keeps telling about the previous
    // session until this one ends.
    tunnel.endingError.reset();
    const auto generation = ++tunnel.generation;
    // Copied under the lock, so a save made before the queued work runs does not alter this start.
    auto protocol = config->protocol;
    answer(std::move(completion), ok());
    notify();
    // Posted with the mutex still held. A stop must take the mutex before it can see connecting,
    // so its work is queued after this and finds the provider already made.
    post([this, id = *id, generation, protocol = std::move(protocol), options = std::move(options)]() mutable {
        std::shared_ptr<InProcessHost> host;
        std::shared_ptr<PacketTunnelProviderBase> provider;
        {
            std::lock_guard lock(mutex);
            auto it = tunnels.find(id);
            // The destructor empties the tunnels, but a start coming after that would add a new
            // entry; shuttingDown keeps it from creating a provider that nobody would release on
            // this thread.
            if (shuttingDown || it == tunnels.end() || it->second.generation != generation) return;
            if (!it->second.host)
                it->second.host = std::make_shared<InProcessHost>(weak_from_this(), id, interface, context);
            it->second.host->setProtocol(std::move(protocol));
            host = it->second.host;
            provider = it->second.provider;
        }
        if (!provider) {
            // Called without the mutex because the factory may use the host, whose cancel locks
            // it. The new provider is stored before startTunnel, so calls made during the start
            // find it.
            provider = factory(host, context);
            std::lock_guard lock(mutex);
            tunnels[id].provider = provider;
        }
        // The provider may keep the completion for long. A strong reference would tie State to the
        // provider it owns and keep both alive.
        std::weak_ptr<State> weak = weak_from_this();
        provider->startTunnel(std::move(options), [weak, id, generation](std::optional<Error> error) {
            if (auto state = weak.lock()) state->startAnswered(id, generation, std::move(error));
        });
    });
}

// Takes the provider's answer to a start. It settles the status only while still connecting; a
// repeated answer, or one for an earlier generation, changes nothing and notifies nobody.
void State::startAnswered(const std::string& id, std::uint64_t generation, std::optional<Error> error) {
    {
        std::lock_guard lock(mutex);
        auto it = tunnels.find(id);
        if (it == tunnels.end() || it->second.generation != generation) return;
        // A stop or cancel already owns the status; the start it cut short
        // says why ("Подключение отменено"), kept unless a cancel said first.
        if (it->second.status == VPNStatus::disconnecting) {
            if (error && !it->second.endingError) it->second.endingError = std::move(error);
            return;
        }
        if (it->second.status != VPNStatus::connecting) return;
        if (!error) {
            it->second.status = VPNStatus::connected;
        } else {
            // Whatever the refused start had set up goes with it.
            if (interface.currentSettings()) interface.applySettings(std::nullopt);
            it->second.status = VPNStatus::disconnected;
            it->second.lastDisconnectError = std::move(error);
        }
    }
    notify();
}

// Acts only on a tunnel that is connecting, connected or reasserting, so a second stop does not
// reach the provider again. The status changes before the call returns, and the provider is told
// later on the framework's thread.
void State::stop(const std::string& id, StopReason reason) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex);
        auto it = tunnels.find(id);
        if (it == tunnels.end()) return;
        const auto s = it->second.status;
        if (s != VPNStatus::connecting && s != VPNStatus::connected && s != VPNStatus::reasserting) return;
        it->second.status = VPNStatus::disconnecting;
        // Remembered so that the provider's completion can end only the session this stop was
        // meant for.
        generation = it->second.generation;
    }
    notify();
    post([this, id, generation, reason] {
        std::shared_ptr<PacketTunnelProviderBase> provider;
        {
            std::lock_guard lock(mutex);
            if (auto it = tunnels.find(id); it != tunnels.end()) provider = it->second.provider;
        }
        // With no provider to wait for, the stop is completed at once, so the tunnel does not stay
        // in disconnecting.
        if (!provider) return stopped(id, generation);
        std::weak_ptr<State> weak = weak_from_this();
        provider->stopTunnel(reason, [weak, id, generation] {
            if (auto state = weak.lock()) state->stopped(id, generation);
        });
    });
}

// A stop that carries an error. If a stop is already under way, the inner call does nothing but
// the error given here still replaces the one noted so far. stop locks the mutex itself, so it
// must come before the lock here.
void State::cancelled(const std::string& id, std::optional<Error> error) {
    stop(id, StopReason::providerFailed);
    std::lock_guard lock(mutex);
    if (auto it = tunnels.find(id); it != tunnels.end() && it->second.status == VPNStatus::disconnecting)
        it->second.endingError = std::move(error);
}

// Completes a stop. The status check makes a second completion for the same session harmless to
// the state: the first one has already moved it to disconnected.
void State::stopped(const std::string& id, std::uint64_t generation) {
    {
        std::lock_guard lock(mutex);
        auto it = tunnels.find(id);
        if (it == tunnels.end() || it->second.generation != generation ||
            it->second.status != VPNStatus::disconnecting)
            return;
        // The provider clears its settings itself; this makes sure of it.
        if (interface.currentSettings()) interface.applySettings(std::nullopt);
        it->second.status = VPNStatus::disconnected;
        // Moves the pending error over and empties it. With none noted, nullopt overwrites the
        // error of an earlier session, so a clean stop after a failed session reports no error.
        it->second.lastDisconnectError = std::exchange(it->second.endingError, std::nullopt);
    }
    notify();
}

// Success means only that the message was queued; the reply comes through the handler. Being
// queued after an accepted start's work, a message sent right after the start finds the provider
// made.
Result<void> State::message(const std::optional<std::string>& id, Bytes bytes, ProviderResponseHandler handler) {
    {
        std::lock_guard lock(mutex);
        auto it = id ? tunnels.find(*id) : tunnels.end();
        // Messages reach a provider that has been started at least once; it
        // keeps answering after its tunnel ended.
        if (it == tunnels.end() || it->second.generation == 0) return std::unexpected(vpnConnectionFailedError());
    }
    post([this, id = *id, bytes = std::move(bytes), handler = std::move(handler)]() mutable {
        std::shared_ptr<PacketTunnelProviderBase> provider;
        {
            std::lock_guard lock(mutex);
            if (auto it = tunnels.find(id); it != tunnels.end()) provider = it->second.provider;
        }
        if (!provider) {
            // The caller was already told the message was accepted, so the handler is still
            // called, with no response.
            if (handler) handler(std::nullopt);
            return;
        }
        provider->handleAppMessage(std::move(bytes), std::move(handler));
    });
    return ok();
}

InProcessVPNFramework::InProcessVPNFramework(Factory factory) : state_(std::make_shared<State>()) {
    state_->factory = std::move(factory);
    // Started last, when the factory is in place. The raw pointer suffices because the destructor
    // joins the thread before giving up State.
    state_->thread = std::thread([state = state_.get()] { state->context.run(); });
}

// Must not run on the framework's own thread: it would wait for work only that thread can do and
// then try to join itself.
InProcessVPNFramework::~InProcessVPNFramework() {
    // Providers (and their transports) are released on the framework's own
    // thread, where their work runs, before the thread stops.
    std::promise<void> released;
    auto done = released.get_future();
    state_->post([state = state_.get(), &released] {
        std::map<std::string, Tunnel> tunnels;
        {
            std::lock_guard lock(state->mutex);
            state->shuttingDown = true;
            // Moved out so that the providers are destroyed after the lock is released; a provider
            // that cancels while being destroyed locks the same mutex.
            tunnels.swap(state->tunnels);
            state->observers.clear();
        }
        tunnels.clear();
        released.set_value();
    });
    // Bounded, so a handler that blocks the thread delays the release by ten seconds at most; the
    // join below still waits for that handler to return.
    done.wait_for(std::chrono::seconds(10));
    state_->work.reset();
    // Makes run() return without working through what is still queued; those handlers are
    // destroyed together with the context.
    state_->context.stop();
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
    Managers managers;
    // A snapshot in the order first saved, taken at the time of the call. Each load makes new
    // managers, so edits on earlier ones are not visible in them.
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
        // Keys only grow and the map is ordered, so handlers are called in the order they were
        // registered.
        key = state_->nextObserver++;
        state_->observers[key] = observer;
    }
    // An observation may outlive the framework; ending it then only clears the flag. While State
    // lives, ending it locks the mutex, so it must not be done with that mutex held.
    std::weak_ptr<State> weak = state_;
    return StatusObservation([weak, key, observer] {
        observer->active = false;
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->observers.erase(key);
        }
    });
}

boost::asio::io_context& InProcessVPNFramework::ioContext() { return state_->context; }

FakeTunnelInterface& InProcessVPNFramework::tunnelInterface() { return state_->interface; }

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
    // Shared with the handler because notify may already have copied it into its list when the
    // wait returns; the signal then has to outlive this call.
    auto signal = std::make_shared<Signal>();
    auto observation = observeStatusChange([signal] {
        std::lock_guard lock(signal->mutex);
        signal->cv.notify_all();
    });
    std::unique_lock lock(signal->mutex);
    // The status is tested before the first wait, so one already reached returns true at once, and
    // the observer is registered earlier so that no change is missed in between. A status held
    // only briefly may be gone when the waiter wakes. Calling this on the framework's thread would
    // block the very work that changes the status.
    return signal->cv.wait_for(lock, timeout, [&] { return connection.status() == status; });
}

}  // namespace tavi::vpn
