/*
 * Serves one canned response over TLS. Each accepted connection gets an encrypted socket and a
 * buffer of its own; complete requests are cut from that buffer, counted and recorded, then
 * announced by a signal, and the answer is written from a timer. Everything runs on the server's
 * event loop, so a test must spin that loop for anything to be answered.
 */
#include "tests/support/qt_https/canned_https_server.h"

#include <QFile>
#include <QPointer>
#include <QSslSocket>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace tavi::test {
namespace {

QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        std::exit(2);
    }
    return f.readAll();
}

QByteArray reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 302: return "Found";
        case 404: return "Not Found";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

CannedHttpsServer::CannedHttpsServer(const TestPKI& pki, const QHostAddress& address, quint16 port)
    : certificate_(readFile(pki.serverCertificate), QSsl::Pem),
      key_(readFile(pki.serverKey), QSsl::Ec, QSsl::Pem) {
    // The port is opened last, so a certificate or key that does not parse stops the process
    // before any client can connect.
    if (certificate_.isNull() || key_.isNull() || !listen(address, port)) {
        std::fprintf(stderr, "https test server on %s:%u: %s\n", qPrintable(address.toString()), port,
                     qPrintable(errorString()));
        std::exit(2);
    }
}

void CannedHttpsServer::incomingConnection(qintptr descriptor) {
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(certificate_);
    socket->setPrivateKey(key_);
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    // The lambda shares ownership of the buffer, so a half-received request survives between
    // readyRead signals for as long as the connection does.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        // One readyRead may bring part of a request or several at once, so the loop runs until the
        // rest is incomplete.
        for (;;) {
            const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
            if (headEnd < 0) return;
            const QByteArray head = buffer->left(headEnd + 4);
            // Without a Content-Length the body counts as empty. With headEnd 96 and a length of
            // 5, the request is complete at 96 + 4 + 5 = 105 bytes.
            qsizetype bodyLength = 0;
            for (const QByteArray& line : head.split('\n')) {
                if (line.toLower().startsWith("content-length:")) bodyLength = line.mid(15).trimmed().toLongLong();
            }
            if (buffer->size() < headEnd + 4 + bodyLength) return;
            const QByteArray request = buffer->left(headEnd + 4 + bodyLength);
            buffer->remove(0, request.size());
            ++hits;
            lastRequest = request;
            heads.append(head);
            // Emitted before `response` is read, so a directly connected slot can still choose the
            // answer to this very request.
            Q_EMIT requestArrived();
            answer(socket, response);
        }
    });
    socket->startServerEncryption();
}

void CannedHttpsServer::answer(QSslSocket* socket, const Response& r) {
    // The client may disconnect during the delay, which deletes the socket and clears the guard.
    // The response is captured by copy, so later changes to it do not reach an answer already
    // waiting.
    QPointer<QSslSocket> guard(socket);
    QTimer::singleShot(r.delayMs, this, [guard, r] {
        if (!guard) return;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + reason(r.status) + "\r\n";
        head += "Content-Type: application/json\r\n";
        if (!r.keepAlive) head += "Connection: close\r\n";
        head += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
        if (!r.location.isEmpty()) head += "Location: " + r.location + "\r\n";
        guard->write(head + "\r\n" + r.body);
        // Closes only after the bytes written above have been sent.
        if (!r.keepAlive) guard->disconnectFromHost();
    });
}

}  // namespace tavi::test
