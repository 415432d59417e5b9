/*
 * Carries JSON requests and status events over one local socket. A request gets an id, is
 * remembered in pending_ with its deadline, and is written at once or held in unsent_ until the
 * connection is up. Incoming bytes gather in buffer_, are cut into frames and matched by id to the
 * waiting reply, while events go to updateStatus. Timeouts, socket errors and a closed connection
 * also take entries out of pending_ before calling their replies, so a reply may itself issue a
 * new request.
 */
#include "platform/vpn/socket_client/socket_connection.h"

#include <QLocalSocket>

#include <algorithm>

#include "platform/vpn/socket_protocol/message_frame.h"
#include "platform/vpn/socket_protocol/saved_configuration.h"

namespace tavi::vpn {

namespace {

// Marks errors made on this side; errors sent by the service keep the domain they arrive with.
constexpr const char* kSocketErrorDomain = "QLocalSocket";

Error socketError(const QLocalSocket& socket) {
    return Error{kSocketErrorDomain, static_cast<std::int64_t>(socket.error()),
                 "Нет связи со службой туннеля: " + socket.errorString().toStdString()};
}

}  // namespace

SocketConnection::SocketConnection(QString socketPath, std::chrono::milliseconds requestTimeout, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)), requestTimeout_(requestTimeout), socket_(new QLocalSocket(this)) {
    connect(socket_, &QLocalSocket::connected, this, &SocketConnection::onConnected);
    connect(socket_, &QLocalSocket::disconnected, this, &SocketConnection::onDisconnected);
    connect(socket_, &QLocalSocket::readyRead, this, &SocketConnection::onReadyRead);
    connect(socket_, &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError) {
        // A failed connect attempt ends here without disconnected(); errors
        // of an established connection are followed by disconnected().
        if (socket_->state() != QLocalSocket::ConnectedState) {
            // What the service said before closing (its refusal of this
            // user) explains the close better than the close itself.
            onReadyRead();
            // Cleared before failAll: these frames belong to requests about to be reported as
            // failed, and a reply may queue a new one that has to survive.
            unsent_.clear();
            failAll(socketError(*socket_));
            // Starting a running single-shot timer only restarts it, so several failure signals in
            // a row still lead to one attempt.
            if (keepConnected_) reconnectTimer_.start();
        }
    });
    reconnectTimer_.setInterval(1000);
    reconnectTimer_.setSingleShot(true);
    connect(&reconnectTimer_, &QTimer::timeout, this, [this] {
        // Checked again because the watcher may have gone during the second of waiting.
        if (keepConnected_) ensureConnected();
    });
    // Precise: a coarse timer may fire before the deadline it waits for.
    deadlineTimer_.setSingleShot(true);
    deadlineTimer_.setTimerType(Qt::PreciseTimer);
    connect(&deadlineTimer_, &QTimer::timeout, this, &SocketConnection::expireRequests);
}

SocketConnection::~SocketConnection() {
    // Nobody is left to answer.
    pending_.clear();
    // The socket is a child object, deleted by the QObject base after this class's members are
    // gone; a signal from its closing would otherwise reach handlers that use them.
    socket_->disconnect(this);
}

void SocketConnection::setKeepConnected(bool keep) {
    // Turning this off leaves an open connection open; it only ends the reconnecting.
    keepConnected_ = keep;
    if (keep) ensureConnected();
}

void SocketConnection::ensureConnected() {
    if (socket_->state() == QLocalSocket::UnconnectedState) {
        // Half a frame left from the previous connection would be read as the start of the new
        // stream.
        buffer_.clear();
        socket_->connectToServer(socketPath_);
    }
}

void SocketConnection::request(const std::string& op, nlohmann::json arguments, Reply reply) {
    if (!arguments.is_object()) arguments = nlohmann::json::object();
    // Ids start at 1, because 0 marks an error about the connection itself in handleMessage.
    const std::int64_t id = ++lastID_;
    // Set after the caller's arguments, so members of the same name in them are overwritten.
    arguments["id"] = id;
    arguments["op"] = op;
    const std::string body = arguments.dump();
    if (body.size() > kMaxMessageSize) {
        // Answered from the event loop, not from inside request(), and dropped if this object is
        // destroyed first.
        QTimer::singleShot(0, this, [reply = std::move(reply)] {
            reply(std::unexpected(Error{kSocketErrorDomain, 0, "Запрос к службе туннеля больше 1 МиБ."}));
        });
        return;
    }
    // The length counts the body alone: 300 bytes give the header 00 00 01 2C and a frame of 304
    // bytes.
    auto header = encodeFrameHeader(static_cast<std::uint32_t>(body.size()));
    QByteArray frame(reinterpret_cast<const char*>(header.data()), static_cast<qsizetype>(header.size()));
    frame.append(body.data(), static_cast<qsizetype>(body.size()));
    pending_.emplace(id, Pending{std::move(reply), QDeadlineTimer(requestTimeout_, Qt::PreciseTimer)});
    // A running timer already waits for an older request, which expires sooner.
    if (!deadlineTimer_.isActive()) armDeadline();
    if (socket_->state() == QLocalSocket::ConnectedState) {
        socket_->write(frame);
    } else {
        // Queued before connecting, since the attempt may report its outcome from within the call.
        unsent_.emplace_back(id, std::move(frame));
        ensureConnected();
    }
}

void SocketConnection::armDeadline() {
    if (pending_.empty()) {
        deadlineTimer_.stop();
        return;
    }
    // Rounded up: a timer that fires before the deadline would find nothing
    // expired.
    const qint64 nanoseconds = std::max<qint64>(0, pending_.begin()->second.deadline.remainingTimeNSecs());
    // 1,500,000 ns left gives 2 ms; a deadline already passed gives 0, which fires on the next
    // pass of the event loop.
    deadlineTimer_.start(static_cast<int>((nanoseconds + 999'999) / 1'000'000));
}

void SocketConnection::expireRequests() {
    while (!pending_.empty() && pending_.begin()->second.deadline.hasExpired()) timeOut(pending_.begin()->first);
    armDeadline();
}

void SocketConnection::timeOut(std::int64_t id) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    Reply reply = std::move(it->second.reply);
    pending_.erase(it);
    // Not sent yet (the connect itself stalls): it must not act later, after
    // its caller was told it failed.
    std::erase_if(unsent_, [id](const auto& entry) { return entry.first == id; });
    const auto seconds = std::chrono::duration<double>(requestTimeout_).count();
    reply(std::unexpected(Error{kSocketErrorDomain, static_cast<std::int64_t>(QLocalSocket::SocketTimeoutError),
                                "Служба туннеля не ответила за " + QString::number(seconds).toStdString() +
                                    " с."}));
}

void SocketConnection::onConnected() {
    // The queue is emptied as it is taken, and the frames go out in id order ahead of the status
    // request.
    for (auto& [id, frame] : std::exchange(unsent_, {})) socket_->write(frame);
    refreshStatus();
}

// Catches up on status changes missed while there was no connection; a failed request leaves the
// last known status standing.
void SocketConnection::refreshStatus() {
    request("status", nlohmann::json::object(), [this](Result<nlohmann::json> result) {
        if (result && result->contains("status") && (*result)["status"].is_number_integer())
            updateStatus((*result)["status"].get<int>(),
                         result->value("identifier", std::string()));
    });
}

void SocketConnection::onDisconnected() {
    // Replies that arrived just before the close are delivered first, so only requests without an
    // answer fail below.
    onReadyRead();
    unsent_.clear();
    failAll(Error{kSocketErrorDomain, static_cast<std::int64_t>(QLocalSocket::PeerClosedError),
                  "Соединение со службой туннеля закрыто."});
    // The tunnel does not outlive the service (its device goes with the
    // process), so a lost service means no tunnel.
    if (status_ != VPNStatus::disconnected && status_ != VPNStatus::invalid) updateStatus(static_cast<int>(VPNStatus::disconnected), {});
    if (keepConnected_) reconnectTimer_.start();
}

void SocketConnection::failAll(const Error& error) {
    // The map is moved out first, so a request made by one of these replies lands in the new,
    // empty map and is not failed along with the old ones.
    auto failed = std::exchange(pending_, {});
    armDeadline();
    for (auto& [id, pending] : failed) pending.reply(std::unexpected(error));
}

void SocketConnection::onReadyRead() {
    if (socket_->bytesAvailable() > 0) buffer_.append(socket_->readAll());
    // One read may bring part of a frame or several frames; an incomplete one stays in the buffer,
    // header included, until more arrives.
    while (buffer_.size() >= static_cast<qsizetype>(kFrameHeaderSize)) {
        const auto length = decodeFrameHeader(reinterpret_cast<const std::uint8_t*>(buffer_.constData()));
        if (length > kMaxMessageSize) {
            socket_->abort();  // not the service we know: drop the connection
            return;
        }
        if (buffer_.size() < static_cast<qsizetype>(kFrameHeaderSize + length)) return;
        // With exceptions off, malformed text yields a discarded value that is not an object; it
        // is skipped, and the next frame still starts at the right byte.
        auto message = nlohmann::json::parse(buffer_.constData() + kFrameHeaderSize,
                                             buffer_.constData() + kFrameHeaderSize + length, nullptr, false);
        // Removed before handling, because a reply may re-enter this class and change the buffer.
        buffer_.remove(0, static_cast<qsizetype>(kFrameHeaderSize + length));
        if (message.is_object()) handleMessage(message);
    }
}

void SocketConnection::handleMessage(const nlohmann::json& message) {
    if (auto event = message.find("event"); event != message.end()) {
        if (*event == "status" && message.contains("status") && message["status"].is_number_integer())
            updateStatus(message["status"].get<int>(), message.value("identifier", std::string()));
        return;
    }
    auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer()) return;
    if (id->get<std::int64_t>() == 0) {
        // An error about the connection itself (the service refuses this
        // user, or could not read a request): it answers whatever waits, so
        // the cause is not lost behind the close that follows.
        if (auto error = message.find("error"); error != message.end())
            if (auto decoded = decodeError(*error)) failAll(*decoded);
        return;
    }
    auto it = pending_.find(id->get<std::int64_t>());
    // The request has already timed out or failed, so its caller has had an answer.
    if (it == pending_.end()) return;
    Reply reply = std::move(it->second.reply);
    pending_.erase(it);
    // The answered request may have been the oldest, so the timer moves to the next one, or stops
    // when none is left.
    armDeadline();
    if (auto error = message.find("error"); error != message.end()) {
        auto decoded = decodeError(*error);
        reply(std::unexpected(decoded ? *decoded : Error{kSocketErrorDomain, 0, "Непонятная ошибка от службы туннеля."}));
        return;
    }
    auto result = message.find("result");
    if (result == message.end() || !result->is_object()) {
        reply(std::unexpected(Error{kSocketErrorDomain, 0, "Непонятный ответ службы туннеля."}));
        return;
    }
    reply(*result);
}

void SocketConnection::updateStatus(int status, std::string identifier) {
    // The number comes from the socket; one outside the range is ignored instead of being cast.
    if (status < 0 || status > static_cast<int>(VPNStatus::disconnecting)) return;
    const auto value = static_cast<VPNStatus>(status);
    // A re-read after reconnecting often repeats what is known, and listeners hear only of
    // changes.
    if (value == status_ && identifier == statusIdentifier_) return;
    status_ = value;
    statusIdentifier_ = std::move(identifier);
    // Emitted once both fields are set, so a listener reads a matching status and identifier.
    Q_EMIT statusChanged();
}

}  // namespace tavi::vpn
