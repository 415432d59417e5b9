#pragma once
// The application's connection to tavitunnel's socket (QLocalSocket on the
// thread that made it, normally the main thread): requests with ids and their
// replies, and the status events the service pushes. Connects on demand;
// while someone watches the status it reconnects after a lost connection and
// re-reads the status. Framing: 4-byte big-endian length + one JSON object
// of at most 1 MiB.
//
// Every request is answered within requestTimeout: the system framework this
// stands in for always answers, so a service that accepts and then stalls
// must not leave a caller waiting for ever. A request that times out fails
// with a socket timeout error and is never sent later; a late reply to it is
// dropped. One timer waits for the oldest unanswered request only, and none
// runs while nothing is pending: an answered request leaves nothing behind
// that would wake the application later.

#include <QDeadlineTimer>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/vpn/vpn_status.h"
#include "shared/error.h"

class QLocalSocket;

namespace tavi::vpn {

class SocketConnection : public QObject {
    Q_OBJECT

public:
    using Reply = std::function<void(Result<nlohmann::json>)>;

    static constexpr std::chrono::milliseconds kDefaultRequestTimeout{5000};

    explicit SocketConnection(QString socketPath, std::chrono::milliseconds requestTimeout = kDefaultRequestTimeout,
                              QObject* parent = nullptr);
    ~SocketConnection() override;

    // Sends {"op": op, ...arguments}; `reply` gets the "result" object or the
    // error (the service's, or the socket's when it cannot be reached or the
    // connection drops first). Called once, on this object's thread.
    void request(const std::string& op, nlohmann::json arguments, Reply reply);

    // The last status the service reported, and the configuration it concerns.
    VPNStatus status() const { return status_; }
    const std::string& statusIdentifier() const { return statusIdentifier_; }

    // While true, a lost connection is re-established (every second).
    void setKeepConnected(bool keep);

    static constexpr std::uint32_t kMaxMessageSize = 1024 * 1024;

Q_SIGNALS:
    // After every status event that changed status() or statusIdentifier().
    void statusChanged();

private:
    void ensureConnected();
    void onConnected();
    void onDisconnected();
    void onReadyRead();
    void failAll(const Error& error);
    void handleMessage(const nlohmann::json& message);
    void updateStatus(int status, std::string identifier);
    void refreshStatus();
    void timeOut(std::int64_t id);
    void expireRequests();
    void armDeadline();

    struct Pending {
        Reply reply;
        QDeadlineTimer deadline;
    };

    QString socketPath_;
    std::chrono::milliseconds requestTimeout_;
    QLocalSocket* socket_;
    QTimer reconnectTimer_;
    // Ids grow and every request has the same time-out, so the oldest
    // pending request (the first in pending_) is the next to expire.
    QTimer deadlineTimer_;
    QByteArray buffer_;
    std::int64_t lastID_ = 0;
    std::map<std::int64_t, Pending> pending_;
    std::vector<std::pair<std::int64_t, QByteArray>> unsent_;  // queued while connecting, by request id
    VPNStatus status_ = VPNStatus::disconnected;
    std::string statusIdentifier_;
    bool keepConnected_ = false;
};

}  // namespace tavi::vpn
