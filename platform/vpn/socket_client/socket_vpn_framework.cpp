/*
 * Turns calls on configurations, managers and sessions into named JSON requests over one
 * SocketConnection, and turns the replies back into typed results. The framework owns that
 * connection; managers and sessions hold weak pointers to it, so they do not keep it alive. A
 * manager and its session share one Identity, so an identifier learned from a save or a load
 * reaches the session at once, and a start needs that identifier first. Status takes another path:
 * the connection's signal runs the registered observers, then goes out again as the framework's
 * own signal.
 */
#include "platform/vpn/socket_client/socket_vpn_framework.h"

#include <QTimer>

#include "platform/vpn/socket_client/socket_connection.h"
#include "platform/vpn/socket_protocol/saved_configuration.h"
#include "platform/vpn/socket_protocol/typed_value_json.h"
#include "platform/vpn/vpn_errors.h"

namespace tavi::vpn {

namespace {

// For a reply that arrived without an error but lacks the expected shape. Errors that come with
// the reply itself are passed on unchanged.
Error unreadableReply() { return Error{"QLocalSocket", 0, "Непонятный ответ службы туннеля."}; }

// The configuration's identity, shared by its manager and session.
struct Identity {
    std::string identifier;  // empty until saved
};

class SocketSession final : public TunnelProviderSession {
public:
    SocketSession(std::weak_ptr<SocketConnection> connection, std::shared_ptr<Identity> identity)
        : connection_(std::move(connection)), identity_(std::move(identity)) {}

    // Until the configuration has an identifier the session is invalid, whatever the service
    // reports. With the service reporting a connected tunnel for A, the session of A returns
    // connected and the session of B returns disconnected. A status that is not active is returned
    // as it is, whichever configuration it concerns.
    VPNStatus status() const override {
        auto connection = connection_.lock();
        if (!connection || identity_->identifier.empty()) return VPNStatus::invalid;
        // Another configuration's tunnel says nothing about this one.
        if (connection->statusIdentifier() != identity_->identifier && isActive(connection->status()))
            return VPNStatus::disconnected;
        return connection->status();
    }

    void startVPNTunnel(StartOptions options, ResultCompletion completion) override {
        auto connection = connection_.lock();
        if (!connection) return;
        if (identity_->identifier.empty()) {
            // Deferred to the event loop so that the completion does not run inside this call. The
            // connection is the timer's context object, so the callback is dropped if the
            // connection is destroyed first.
            QTimer::singleShot(0, connection.get(), [completion] {
                if (completion) completion(std::unexpected(vpnConfigurationInvalidError()));
            });
            return;
        }
        connection->request("start", {{"identifier", identity_->identifier}, {"options", encodeDictionary(options)}},
                            [completion](Result<nlohmann::json> result) {
                                // The content of the reply is not read: success means the request
                                // was answered without an error. The tunnel's progress is followed
                                // through the status.
                                if (!completion) return;
                                if (!result) return completion(std::unexpected(result.error()));
                                completion(ok());
                            });
    }

    void stopVPNTunnel() override {
        auto connection = connection_.lock();
        if (!connection || identity_->identifier.empty()) return;
        // The reply is ignored, an error included, because this method has no completion to hand
        // it to.
        connection->request("stop", {{"identifier", identity_->identifier}}, [](Result<nlohmann::json>) {});
    }

    void fetchLastDisconnectError(LastDisconnectErrorCompletion completion) override {
        auto connection = connection_.lock();
        if (!connection) return;
        // The request carries no identifier, so unlike start and stop it is also sent for a
        // configuration that has not been saved.
        connection->request("lastDisconnectError", nlohmann::json::object(), [completion](Result<nlohmann::json> result) {
            if (!completion) return;
            if (!result) return completion(std::unexpected(result.error()));
            auto error = result->find("error");
            if (error == result->end()) return completion(std::unexpected(unreadableReply()));
            // A null member is a valid answer meaning there is no error, and gives a successful
            // empty optional. A missing member is an unreadable reply instead.
            if (error->is_null()) return completion(std::optional<Error>());
            auto decoded = decodeError(*error);
            if (!decoded) return completion(std::unexpected(unreadableReply()));
            completion(std::optional<Error>(std::move(*decoded)));
        });
    }

    // The returned Result covers only whether there was a connection object to take the message.
    // What happens after that reaches the response handler alone.
    Result<void> sendProviderMessage(Bytes message, ProviderResponseHandler responseHandler) override {
        auto connection = connection_.lock();
        if (!connection) return std::unexpected(Error{"QLocalSocket", 0, "Служба туннеля недоступна."});
        connection->request("message", {{"data", encodeBytes(message)}},
                            [responseHandler](Result<nlohmann::json> result) {
                                if (!responseHandler) return;
                                // A refusal or a lost connection: no reply, as from a provider that has none.
                                if (!result || !result->contains("data")) return responseHandler(std::nullopt);
                                // Data that is not a well-formed bytes object decodes to none, so
                                // the handler sees it as no reply too.
                                responseHandler(decodeBytes((*result)["data"]));
                            });
        return ok();
    }

private:
    std::weak_ptr<SocketConnection> connection_;
    std::shared_ptr<Identity> identity_;
};

class SocketManager final : public TunnelProviderManager {
public:
    explicit SocketManager(std::weak_ptr<SocketConnection> connection)
        : connection_(std::move(connection)), identity_(std::make_shared<Identity>()) {}

    // Writes into the shared Identity instead of replacing it; a session handed out earlier would
    // otherwise keep the old identifier.
    void fill(const SavedConfiguration& saved) {
        std::lock_guard lock(mutex_);
        identity_->identifier = saved.identifier;
        protocol_ = saved.protocol;
        description_ = saved.localizedDescription;
        enabled_ = saved.enabled;
    }

    void saveToPreferences(ResultCompletion completion) override {
        auto connection = connection_.lock();
        if (!connection) return;
        // A snapshot in the field order of SavedConfiguration. Edits made after this point are not
        // part of the request. An empty identifier is left out of the JSON, and the reply must
        // then supply one.
        SavedConfiguration configuration{identity_->identifier, localizedDescription(), isEnabled(), protocolConfiguration()};
        connection->request("save", {{"configuration", encodeConfiguration(configuration)}},
                            [this, weak = weakSelf(), completion](Result<nlohmann::json> result) {
                                // Holds the manager for the length of the callback, if it still
                                // exists. Members may be touched only when this lock succeeded;
                                // the completion runs either way.
                                auto self = weak.lock();
                                if (!result) {
                                    if (completion) completion(std::unexpected(result.error()));
                                    return;
                                }
                                // A missing member becomes null, which decodeConfiguration
                                // refuses, so both cases end in the same unreadable-reply error.
                                auto saved = decodeConfiguration(result->value("configuration", nlohmann::json()));
                                if (!saved || saved->identifier.empty()) {
                                    if (completion) completion(std::unexpected(unreadableReply()));
                                    return;
                                }
                                // Only the identifier is taken from the reply, so settings changed
                                // while the save was under way are not overwritten.
                                if (self) identity_->identifier = saved->identifier;
                                if (completion) completion(ok());
                            });
    }

    void loadFromPreferences(ResultCompletion completion) override {
        auto connection = connection_.lock();
        if (!connection) return;
        // Copied now, so the reply is matched against the configuration this call was made for,
        // even if the identity changes meanwhile.
        const std::string identifier = identity_->identifier;
        connection->request("loadAll", nlohmann::json::object(),
                            [this, weak = weakSelf(), identifier, completion](Result<nlohmann::json> result) {
                                auto self = weak.lock();
                                if (!result) {
                                    if (completion) completion(std::unexpected(result.error()));
                                    return;
                                }
                                // Checked after the reply, so a connection error takes precedence
                                // over the invalid-configuration error and the completion is not
                                // called directly from this method.
                                if (identifier.empty()) {
                                    if (completion) completion(std::unexpected(vpnConfigurationInvalidError()));
                                    return;
                                }
                                // The whole list is fetched and searched for the one identifier.
                                // An entry that cannot be decoded is skipped here, since it need
                                // not be the one wanted; loadAllFromPreferences refuses the whole
                                // list instead.
                                for (const auto& item : result->value("configurations", nlohmann::json::array())) {
                                    auto saved = decodeConfiguration(item);
                                    if (saved && saved->identifier == identifier) {
                                        if (self) fill(*saved);
                                        if (completion) completion(ok());
                                        return;
                                    }
                                }
                                // The service answered, but no readable entry has this identifier.
                                if (completion) completion(std::unexpected(vpnConfigurationStaleError()));
                            });
    }

    // Success leaves the manager's own identifier and settings as they were; nothing local is
    // cleared.
    void removeFromPreferences(ResultCompletion completion) override {
        auto connection = connection_.lock();
        if (!connection) return;
        connection->request("remove", {{"identifier", identity_->identifier}}, [completion](Result<nlohmann::json> result) {
            if (!completion) return;
            if (!result) return completion(std::unexpected(result.error()));
            completion(ok());
        });
    }

    std::shared_ptr<VPNConnection> connection() override {
        std::lock_guard lock(mutex_);
        // Made on first use and then kept, so repeated calls return the same session. The lock
        // keeps two simultaneous first calls from making two.
        if (!session_) session_ = std::make_shared<SocketSession>(connection_, identity_);
        return session_;
    }

    void setSelf(std::weak_ptr<SocketManager> self) { self_ = std::move(self); }

private:
    std::weak_ptr<SocketManager> weakSelf() const { return self_; }

    std::weak_ptr<SocketConnection> connection_;
    std::shared_ptr<Identity> identity_;
    std::shared_ptr<SocketSession> session_;
    // Weak, because a manager that owned itself would never be freed.
    std::weak_ptr<SocketManager> self_;
};

// Managers must be made here: the weak self pointer can be set only once a shared_ptr owns the
// object. Without it a save would still report success, but the new identifier would not be
// stored.
std::shared_ptr<SocketManager> makeManager(std::weak_ptr<SocketConnection> connection) {
    auto manager = std::make_shared<SocketManager>(std::move(connection));
    manager->setSelf(manager);
    return manager;
}

}  // namespace

SocketVPNFramework::SocketVPNFramework(QString socketPath, QObject* parent)
    : SocketVPNFramework(std::move(socketPath), SocketConnection::kDefaultRequestTimeout, parent) {}

// The path is copied into socketPath_ before it is moved into the connection; this relies on
// socketPath_ being declared first. The connection gets no QObject parent because the shared_ptr
// already owns it, and a parent would delete it a second time.
SocketVPNFramework::SocketVPNFramework(QString socketPath, std::chrono::milliseconds requestTimeout, QObject* parent)
    : QObject(parent),
      socketPath_(socketPath),
      connection_(std::make_shared<SocketConnection>(std::move(socketPath), requestTimeout)),
      observers_(std::make_shared<std::vector<std::pair<std::uint64_t, std::function<void()>>>>()) {
    connect(connection_.get(), &SocketConnection::statusChanged, this, [observers = observers_, this] {
        // Copy: a handler may remove itself or others.
        auto handlers = *observers;
        for (auto& [id, handler] : handlers) {
            // Looks in the live list, not the copy. If handler 1 removes handler 2 during a round
            // of 1, 2 and 3, only 1 and 3 run. A handler added during the round waits for the next
            // one.
            const bool stillRegistered = std::any_of(observers->begin(), observers->end(),
                                                     [id = id](const auto& entry) { return entry.first == id; });
            if (stillRegistered) handler();
        }
        Q_EMIT statusChanged();
    });
}

SocketVPNFramework::~SocketVPNFramework() = default;

void SocketVPNFramework::loadAllFromPreferences(LoadAllCompletion completion) {
    connection_->request("loadAll", nlohmann::json::object(),
                         [weak = std::weak_ptr(connection_), completion](Result<nlohmann::json> result) {
                             if (!completion) return;
                             if (!result) return completion(std::unexpected(result.error()));
                             auto list = result->find("configurations");
                             if (list == result->end() || !list->is_array())
                                 return completion(std::unexpected(unreadableReply()));
                             Managers managers;
                             for (const auto& item : *list) {
                                 auto saved = decodeConfiguration(item);
                                 // One unreadable entry fails the whole call, so the caller does
                                 // not take a partial list for the complete one.
                                 if (!saved) return completion(std::unexpected(unreadableReply()));
                                 // Each load makes new managers; those from an earlier load are
                                 // neither reused nor updated.
                                 auto manager = makeManager(weak);
                                 manager->fill(*saved);
                                 managers.push_back(std::move(manager));
                             }
                             completion(std::move(managers));
                         });
}

std::shared_ptr<TunnelProviderManager> SocketVPNFramework::makeTunnelProviderManager() { return makeManager(connection_); }

StatusObservation SocketVPNFramework::observeStatusChange(std::function<void()> handler) {
    // Ids start at 1 and are not reused, so ending an observation removes just its own handler.
    const std::uint64_t id = ++nextObserver_;
    observers_->emplace_back(id, std::move(handler));
    // Status events need an open connection, so observing turns reconnection on. Ending the
    // observation does not turn it off.
    connection_->setKeepConnected(true);
    // The weak pointer lets the observation outlive the framework: ending it then does nothing.
    return StatusObservation([weak = std::weak_ptr(observers_), id] {
        if (auto observers = weak.lock())
            std::erase_if(*observers, [id](const auto& entry) { return entry.first == id; });
    });
}

void SocketVPNFramework::hello(std::function<void(Result<HelloReply>)> completion) {
    connection_->request("hello", nlohmann::json::object(), [completion](Result<nlohmann::json> result) {
        if (!completion) return;
        if (!result) return completion(std::unexpected(result.error()));
        auto identifier = result->find("identifier");
        auto version = result->find("version");
        auto active = result->find("tunnelActive");
        // All three members must be present with the right type before any is read, since get
        // throws on a type mismatch.
        if (identifier == result->end() || !identifier->is_string() || version == result->end() || !version->is_string() ||
            active == result->end() || !active->is_boolean())
            return completion(std::unexpected(unreadableReply()));
        completion(HelloReply{identifier->get<std::string>(), version->get<std::string>(), active->get<bool>()});
    });
}

VPNStatus SocketVPNFramework::status() const { return connection_->status(); }

}  // namespace tavi::vpn
