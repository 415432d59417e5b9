/*
 * Turns JSON requests into actions on one tunnel and one configuration store, and answers each
 * through a callback. Session state belongs to the loop thread: provider and host callbacks
 * capture a generation number and post back to the loop, where the number and the status are
 * checked again before anything changes. Starting goes from the accepted request to a posted
 * provider start and then to its answer; requested stops, removals, provider cancels and shutdown
 * meet in one teardown path. Status changes go through a single setter, which also moves the
 * session's error into place. Saves and removals are written on a separate one-thread pool and
 * answered back on the loop.
 */
#include "tunnel/service/tunnel_service.h"

#include <iostream>

#include <boost/asio/post.hpp>

#include "platform/vpn/socket_protocol/typed_value_json.h"
#include "shared/extension_bundle_id.h"
#include "tavi_build_config.h"
#include "tunnel/service/service_errors.h"

namespace tavi::service {

using vpn::VPNStatus;
using Json = nlohmann::ordered_json;

namespace {

// Disconnecting counts as active because the interface may still be in use: a start is refused
// during that time and a shutdown has to wait. Callers that want a tunnel they can still stop
// exclude disconnecting themselves.
bool isActive(VPNStatus status) {
    return status == VPNStatus::connecting || status == VPNStatus::connected || status == VPNStatus::reasserting ||
           status == VPNStatus::disconnecting;
}

// A missing key and a value of another type both give nullopt, so callers answer them with the
// same error. An empty string is passed on like any other text.
std::optional<std::string> textArgument(const nlohmann::json& request, const char* key) {
    auto it = request.find(key);
    if (it == request.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

TunnelService::TunnelService(boost::asio::io_context& io, ConfigurationStore store, vpn::ProviderFactory factory,
                             std::shared_ptr<vpn::LinuxTunnelProviderHost> host)
    : io_(io), store_(std::move(store)), factory_(std::move(factory)), host_(std::move(host)), stopTimer_(io) {}

// The pool's own destructor would stop it and drop queued work, so the explicit join is what lets
// pending writes finish. The queued tasks use this and store_, which must still exist while they
// run.
TunnelService::~TunnelService() { storeWriter_.join(); }

bool TunnelService::tunnelActive() const { return isActive(status_); }

void TunnelService::handle(const nlohmann::json& request, Reply reply) { dispatch(request, std::move(reply)); }

void TunnelService::dispatch(const nlohmann::json& request, Reply reply) {
    const auto op = textArgument(request, "op");
    if (!op) return reply(std::unexpected(malformedRequestError()));
    if (*op == "hello") return hello(std::move(reply));
    if (*op == "loadAll") return loadAll(std::move(reply));
    if (*op == "save") return save(request, std::move(reply));
    if (*op == "remove") return remove(request, std::move(reply));
    if (*op == "start") return start(request, std::move(reply));
    if (*op == "stop") return stop(request, std::move(reply));
    if (*op == "status") {
        Json result{{"status", static_cast<int>(status_)}};
        // The identifier is not cleared when a session ends, so a disconnected status still names
        // the last configuration started. The field is absent only until the first accepted start.
        if (!activeIdentifier_.empty()) result["identifier"] = activeIdentifier_;
        return reply(result);
    }
    if (*op == "message") return message(request, std::move(reply));
    if (*op == "lastDisconnectError") {
        return reply(Json{{"error", lastDisconnectError_ ? vpn::encodeError(*lastDisconnectError_) : Json(nullptr)}});
    }
    reply(std::unexpected(unknownOperationError()));
}

void TunnelService::hello(Reply reply) {
    reply(Json{{"identifier", extensionBundleID}, {"version", kBuildVersion}, {"tunnelActive", tunnelActive()}});
}

void TunnelService::loadAll(Reply reply) {
    auto all = store_.loadAll();
    if (!all) return reply(std::unexpected(all.error()));
    Json list = Json::array();
    for (const auto& configuration : *all) list.push_back(vpn::encodeConfiguration(configuration));
    reply(Json{{"configurations", std::move(list)}});
}

void TunnelService::save(const nlohmann::json& request, Reply reply) {
    auto it = request.find("configuration");
    if (it == request.end()) return reply(std::unexpected(invalidArgumentsError()));
    auto configuration = vpn::decodeConfiguration(*it);
    if (!configuration) return reply(std::unexpected(invalidArgumentsError()));
    // Decoding is done by now, so a malformed configuration is refused without reaching the
    // writer. The executor is captured so the result returns to the loop and the reply never runs
    // on the pool's thread.
    boost::asio::post(storeWriter_, [this, configuration = std::move(*configuration), reply = std::move(reply),
                                     executor = io_.get_executor()]() mutable {
        auto saved = store_.save(std::move(configuration));
        boost::asio::post(executor, [saved = std::move(saved), reply = std::move(reply)] {
            // The reply carries the configuration the store returned, not the one in the request.
            if (saved)
                reply(Json{{"configuration", vpn::encodeConfiguration(*saved)}});
            else
                reply(std::unexpected(saved.error()));
        });
    });
}

void TunnelService::remove(const nlohmann::json& request, Reply reply) {
    auto identifier = textArgument(request, "identifier");
    if (!identifier) return reply(std::unexpected(invalidArgumentsError()));
    auto found = store_.find(*identifier);
    if (!found) return reply(std::unexpected(found.error()));
    // The lookup has two layers: the outer result fails when the store could not be read, the
    // inner value is empty when no such configuration exists.
    if (!*found) return reply(std::unexpected(configurationInvalidError()));
    // The stop is only begun here; the removal does not wait for the tunnel to go down. A tunnel
    // already disconnecting is left alone, since a second stop would restart the timer and drop
    // the session's ending error.
    if (*identifier == activeIdentifier_ && isActive(status_) && status_ != VPNStatus::disconnecting)
        stopTunnel(vpn::StopReason::configurationRemoved);
    boost::asio::post(storeWriter_, [this, identifier = std::move(*identifier), reply = std::move(reply),
                                     executor = io_.get_executor()]() mutable {
        auto removed = store_.remove(identifier);
        boost::asio::post(executor, [removed = std::move(removed), reply = std::move(reply)] {
            if (removed)
                reply(Json::object());
            else
                reply(std::unexpected(removed.error()));
        });
    });
}

void TunnelService::start(const nlohmann::json& request, Reply reply) {
    auto identifier = textArgument(request, "identifier");
    if (!identifier) return reply(std::unexpected(invalidArgumentsError()));
    // Absent or null options stay nullopt and the start goes on without them; only options that
    // are present and cannot be decoded are refused.
    std::optional<vpn::StartOptions> options;
    if (auto it = request.find("options"); it != request.end() && !it->is_null()) {
        options = vpn::decodeDictionary(*it);
        if (!options) return reply(std::unexpected(invalidArgumentsError()));
    }
    auto found = store_.find(*identifier);
    if (!found) return reply(std::unexpected(found.error()));
    if (!*found) return reply(std::unexpected(configurationInvalidError()));
    if (!(*found)->enabled) return reply(std::unexpected(configurationDisabledError()));
    if (isActive(status_)) {
        // The same tunnel already up or on its way: nothing to do.
        if (activeIdentifier_ == *identifier && status_ != VPNStatus::disconnecting) return reply(Json::object());
        // Reached for another configuration's tunnel, or for the same one while it is still
        // disconnecting. The client has to start again after the disconnected event.
        return reply(std::unexpected(connectionFailedError()));
    }

    // Everything that can refuse the request comes before this point, so a refused start leaves
    // the current session's state untouched.
    activeIdentifier_ = *identifier;
    endingError_.reset();
    const std::uint64_t generation = ++generation_;
    host_->setProtocolConfiguration((*found)->protocol);
    // The handler holds the service weakly because the service owns the host; a strong pointer
    // kept there would keep both alive.
    host_->setCancelHandler([weak = weak_from_this()](std::optional<Error> error) {
        if (auto self = weak.lock()) self->cancelled(std::move(error));
    });
    if (!provider_) provider_ = factory_(host_);
    setStatus(VPNStatus::connecting);
    reply(Json::object());

    // The start entry runs from the loop, after the reply has been queued.
    boost::asio::post(io_, [weak = weak_from_this(), generation, options = std::move(options)]() mutable {
        auto self = weak.lock();
        // A stop handled between the reply and this step has already moved the status to
        // disconnecting, so the provider is not started after being told to stop.
        if (!self || self->generation_ != generation || self->status_ != VPNStatus::connecting) return;
        auto executor = self->io_.get_executor();
        self->provider_->startTunnel(std::move(options), [weak, generation, executor](std::optional<Error> error) {
            // Posting makes the answer safe to give from another thread or from inside startTunnel
            // itself; in both cases it is handled later, on the loop.
            boost::asio::post(executor, [weak, generation, error = std::move(error)] {
                if (auto self = weak.lock()) self->startAnswered(generation, error);
            });
        });
    });
}

void TunnelService::startAnswered(std::uint64_t generation, std::optional<Error> error) {
    // Example: session 1 is stopped and session 2 started, making generation_ 2; a late answer
    // carrying 1 ends here and cannot mark session 2 connected.
    if (generation != generation_) return;
    // A stop that came first owns the rest of this session; the provider
    // answers the start it cut short with why ("Подключение отменено"), which
    // is kept as the session's ending error unless a cancel gave one first.
    if (status_ == VPNStatus::disconnecting) {
        if (error && !endingError_) endingError_ = std::move(error);
        return;
    }
    if (status_ != VPNStatus::connecting) return;
    if (!error) return setStatus(VPNStatus::connected);
    // Why, for the journal: the provider's error never holds the key.
    std::cerr << "tavitunnel: the tunnel did not start: " << *error << '\n';
    endingError_ = std::move(error);
    // The status stays connecting until the interface is cleared, so no new session can begin on
    // it. If a stop arrives meanwhile, the check below fails and finishStop ends the session
    // instead.
    host_->setTunnelNetworkSettings(std::nullopt, [weak = weak_from_this(), generation,
                                                   executor = io_.get_executor()](std::optional<Error>) {
        boost::asio::post(executor, [weak, generation] {
            auto self = weak.lock();
            if (self && self->generation_ == generation && self->status_ == VPNStatus::connecting)
                self->setStatus(VPNStatus::disconnected);
        });
    });
}

void TunnelService::cancelled(std::optional<Error> error) {
    // A cancel that arrives while disconnecting or disconnected is ignored, so it cannot replace
    // the error of a session already ending.
    if (status_ == VPNStatus::connected || status_ == VPNStatus::connecting || status_ == VPNStatus::reasserting) {
        // Why, for the journal: the provider's error never holds the key.
        if (error) std::cerr << "tavitunnel: the tunnel failed: " << *error << '\n';
        // Both ways to finish a stop go through the loop, so disconnected cannot be reached before
        // the next line stores the error.
        stopTunnel(vpn::StopReason::providerFailed);
        endingError_ = std::move(error);
    }
}

void TunnelService::stop(const nlohmann::json& request, Reply reply) {
    auto identifier = textArgument(request, "identifier");
    if (!identifier) return reply(std::unexpected(invalidArgumentsError()));
    // A stop for a tunnel that is not running, or is already going down, still succeeds. The reply
    // means the stop was accepted; the status event tells when the tunnel is down.
    if (*identifier == activeIdentifier_ && isActive(status_) && status_ != VPNStatus::disconnecting)
        stopTunnel(vpn::StopReason::userInitiated);
    reply(Json::object());
}

void TunnelService::stopTunnel(vpn::StopReason reason, std::function<void()> done) {
    if (done) stopWaiters_.push_back(std::move(done));
    endingError_.reset();  // a cancel sets its own after this
    const std::uint64_t generation = generation_;
    setStatus(VPNStatus::disconnecting);
    // The timer and the provider's completion race to finishStop, so a provider that never answers
    // holds the session for kStopTimeout, 10 seconds, at most before clearing begins.
    stopTimer_.expires_after(kStopTimeout);
    stopTimer_.async_wait([weak = weak_from_this(), generation](const boost::system::error_code& ec) {
        // Cancelling the timer completes this wait with an error, which must not count as a
        // timeout.
        if (auto self = weak.lock(); self && !ec) self->finishStop(generation);
    });
    auto executor = io_.get_executor();
    provider_->stopTunnel(reason, [weak = weak_from_this(), generation, executor] {
        boost::asio::post(executor, [weak, generation] {
            if (auto self = weak.lock()) self->finishStop(generation);
        });
    });
}

void TunnelService::finishStop(std::uint64_t generation) {
    // The status stays disconnecting until the interface is cleared, so a provider answering after
    // the timeout can still pass here and clear a second time. The repeated check below lets only
    // the first completion change the status and run the waiters.
    if (generation != generation_ || status_ != VPNStatus::disconnecting) return;
    stopTimer_.cancel();
    // The provider clears its settings itself; this makes sure of it (and
    // covers a provider that never got that far).
    host_->setTunnelNetworkSettings(std::nullopt, [weak = weak_from_this(), generation,
                                                   executor = io_.get_executor()](std::optional<Error>) {
        boost::asio::post(executor, [weak, generation] {
            auto self = weak.lock();
            if (!self || self->generation_ != generation || self->status_ != VPNStatus::disconnecting) return;
            self->setStatus(VPNStatus::disconnected);
            // The list is emptied before the waiters run, so each runs once and one that adds
            // another does not disturb the loop.
            for (auto& waiter : std::exchange(self->stopWaiters_, {})) waiter();
        });
    });
}

void TunnelService::message(const nlohmann::json& request, Reply reply) {
    auto it = request.find("data");
    if (it == request.end()) return reply(std::unexpected(invalidArgumentsError()));
    auto bytes = vpn::decodeBytes(*it);
    if (!bytes) return reply(std::unexpected(invalidArgumentsError()));
    // Before the first start there is no provider, and the answer is null data, the same as from a
    // provider that has no answer.
    if (!provider_) return reply(Json{{"data", nullptr}});
    auto executor = io_.get_executor();
    provider_->handleAppMessage(std::move(*bytes), [reply = std::move(reply), executor](std::optional<vpn::Bytes> answer) {
        boost::asio::post(executor, [reply, answer = std::move(answer)] {
            reply(Json{{"data", answer ? vpn::encodeBytes(*answer) : Json(nullptr)}});
        });
    });
}

void TunnelService::setStatus(VPNStatus status) {
    // Setting the same status again announces nothing and leaves the kept error as it is.
    if (status == status_) return;
    // Kept before the change is announced, so a client that asks on the
    // event reads this session's error.
    if (status == VPNStatus::disconnected) lastDisconnectError_ = std::exchange(endingError_, std::nullopt);
    status_ = status;
    if (listener_) listener_(status_, activeIdentifier_);
}

void TunnelService::shutdown(std::function<void()> done) {
    // Joins the stop under way instead of beginning another. With no active tunnel, done runs at
    // once, inside this call; otherwise it runs later from the loop.
    if (status_ == VPNStatus::disconnecting) {
        stopWaiters_.push_back(std::move(done));
        return;
    }
    if (!isActive(status_)) return done();
    stopTunnel(vpn::StopReason::none, std::move(done));
}

}  // namespace tavi::service
