/*
 * Asks the service behind a local socket to identify itself: connects, sends one hello request,
 * then reads length-prefixed JSON frames until the reply carrying the same id arrives or time runs
 * out. Waiting is done by suspending on a short-lived SocketWaker, whose single signal does not
 * tell what happened, so socket state and buffer are examined again after each wake. The result is
 * either a ServiceHello or a HandshakeFailure. It needs a running Qt event loop, which delivers
 * the signals and the time-out.
 */
#include "platform/sysext/linux/service_handshake.h"

#include <QLocalSocket>
#include <QTimer>
#include <QtEndian>
#include <QCoroSignal>

#include <nlohmann/json.hpp>

#include "platform/sysext/extension_manager.h"

namespace tavi::sysext {
namespace {

// Limits the length field alone, without the 4 bytes of prefix.
constexpr std::uint32_t kMaxMessage = 1u << 20;  // 1 MiB of JSON
constexpr std::int64_t kHelloID = 1;

// Wakes a waiting coroutine on the first of: data, close, error, time-out.
class SocketWaker : public QObject {
    Q_OBJECT
public:
    SocketWaker(QLocalSocket* socket, std::chrono::milliseconds timeout) {
        timer_.setSingleShot(true);
        // The waker is the receiver of these connections, so they end when it is destroyed and a
        // later wait starts fresh.
        connect(&timer_, &QTimer::timeout, this, &SocketWaker::woken);
        connect(socket, &QLocalSocket::readyRead, this, &SocketWaker::woken);
        connect(socket, &QLocalSocket::disconnected, this, &SocketWaker::woken);
        connect(socket, &QLocalSocket::errorOccurred, this, &SocketWaker::woken);
        timer_.start(timeout);
    }
    bool timedOut() const { return !timer_.isActive(); }
Q_SIGNALS:
    void woken();

private:
    QTimer timer_;
};

Error socketError(const QLocalSocket& socket) {
    return Error{"QLocalSocket", static_cast<int>(socket.error()),
                 "Нет связи со службой туннеля: " + socket.errorString().toStdString()};
}

HandshakeFailure protocolFailure(std::string what) {
    // The flag is false because the service was reached; only a failed connect can set it.
    return HandshakeFailure{false, extensionError(1, "Служба туннеля ответила на приветствие не так, как ожидалось: " + what)};
}

QByteArray frame(const nlohmann::json& message) {
    const std::string body = message.dump();
    QByteArray out(4, '\0');
    // Big-endian length of the body, then the body. The hello request is 21 bytes of JSON, so its
    // prefix is 00 00 00 15 and the frame takes 25 bytes.
    qToBigEndian(static_cast<std::uint32_t>(body.size()), out.data());
    out.append(body.data(), static_cast<qsizetype>(body.size()));
    return out;
}

}  // namespace

QCoro::Task<std::expected<ServiceHello, HandshakeFailure>> helloTunnelService(QString socketPath,
                                                                             std::chrono::milliseconds timeout) {
    // Deleted later: this coroutine may be resumed from one of its signals.
    std::unique_ptr<QLocalSocket, void (*)(QLocalSocket*)> socket(new QLocalSocket,
                                                                 [](QLocalSocket* s) { s->deleteLater(); });
    socket->connectToServer(socketPath);
    // The connect may already have succeeded or failed here; waiting then could miss the signal
    // and last the whole time-out.
    if (socket->state() == QLocalSocket::ConnectingState) {
        SocketWaker waker(socket.get(), timeout);
        // The waker's constructor does not watch this signal; without it a successful connect
        // would be noticed only at the time-out.
        QObject::connect(socket.get(), &QLocalSocket::connected, &waker, &SocketWaker::woken);
        co_await qCoro(&waker, &SocketWaker::woken);
    }
    if (socket->state() != QLocalSocket::ConnectedState) {
        const auto e = socket->error();
        // True just for a missing or refusing server. A time-out while connecting also ends here,
        // as the state is still not connected.
        const bool unreachable =
            e == QLocalSocket::ServerNotFoundError || e == QLocalSocket::ConnectionRefusedError;
        co_return std::unexpected(HandshakeFailure{unreachable, socketError(*socket)});
    }

    socket->write(frame({{"id", kHelloID}, {"op", "hello"}}));

    QByteArray buffer;
    // Counted afresh after connecting, so the whole call can take about twice `timeout`.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Reading comes before the state and deadline checks below, so a reply that arrived just
        // before the peer closed still counts.
        buffer.append(socket->readAll());
        while (buffer.size() >= 4) {
            const auto length = qFromBigEndian<std::uint32_t>(buffer.constData());
            // Checked before waiting for the body, so an oversized frame is refused without being
            // collected.
            if (length > kMaxMessage) co_return std::unexpected(protocolFailure("слишком длинное сообщение"));
            // The frame is incomplete: with a length of 21 and 20 bytes buffered, 5 more are
            // needed. The bytes stay for the next round.
            if (buffer.size() < 4 + static_cast<qsizetype>(length)) break;
            // With exceptions turned off, bad JSON comes back as a discarded value, tested below.
            const auto message = nlohmann::json::parse(buffer.constData() + 4, buffer.constData() + 4 + length,
                                                       nullptr, false);
            // The parsed message holds its own copy of the data, so the frame can go now, before
            // `continue` moves on to the next one.
            buffer.remove(0, 4 + static_cast<qsizetype>(length));
            if (message.is_discarded() || !message.is_object())
                co_return std::unexpected(protocolFailure("некорректный JSON"));
            // Status events may arrive before the reply; only our id counts.
            const auto id = message.find("id");
            if (id == message.end() || !id->is_number_integer() || id->get<std::int64_t>() != kHelloID) continue;
            // The service's own error is passed on; missing fields become empty strings or 0.
            if (const auto error = message.find("error"); error != message.end() && error->is_object()) {
                co_return std::unexpected(HandshakeFailure{
                    false, Error{error->value("domain", std::string{}), error->value("code", std::int64_t{0}),
                                 error->value("description", std::string{})}});
            }
            const auto result = message.find("result");
            if (result == message.end() || !result->is_object()) co_return std::unexpected(protocolFailure("нет результата"));
            const auto identifier = result->find("identifier");
            const auto version = result->find("version");
            const auto active = result->find("tunnelActive");
            if (identifier == result->end() || !identifier->is_string() || version == result->end() ||
                !version->is_string() || active == result->end() || !active->is_boolean())
                co_return std::unexpected(protocolFailure("неполное приветствие"));
            co_return ServiceHello{identifier->get<std::string>(), version->get<std::string>(), active->get<bool>()};
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Less than a millisecond left rounds down to 0 and counts as expired.
        if (socket->state() != QLocalSocket::ConnectedState || left.count() <= 0) {
            if (socket->state() != QLocalSocket::ConnectedState)
                co_return std::unexpected(HandshakeFailure{false, socketError(*socket)});
            co_return std::unexpected(protocolFailure("ничего до истечения времени ожидания"));
        }
        // Wait only when nothing is unread, as bytes already there may not raise readyRead again.
        if (socket->bytesAvailable() == 0) {
            SocketWaker waker(socket.get(), left);
            co_await qCoro(&waker, &SocketWaker::woken);
        }
    }
}

}  // namespace tavi::sysext

#include "service_handshake.moc"
