#pragma once
// A small HTTPS/1.1 server for tests: one host name on its own loopback
// address and port 443, one canned answer, a request counter. Every request
// on a connection is counted, also one sent again on a kept-alive connection.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>

#include "tests/support/qt_https/trusted_hosts.h"

namespace tavi::test {

class CannedHttpsServer : public QTcpServer {
    Q_OBJECT
public:
    struct Response {
        int status = 503;
        QByteArray body;
        QByteArray location;  // sent as Location when not empty
        int delayMs = 0;      // wait before answering
        bool keepAlive = false;  // keep the connection open for more requests
    };

    CannedHttpsServer(const TestPKI& pki, const QHostAddress& address, quint16 port = 443);

    Response response;
    int hits = 0;
    QByteArray lastRequest;  // head and body
    QList<QByteArray> heads;  // every request's head, in order

Q_SIGNALS:
    void requestArrived();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void answer(QSslSocket* socket, const Response& response);

    QSslCertificate certificate_;
    QSslKey key_;
};

}  // namespace tavi::test
