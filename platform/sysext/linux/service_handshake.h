#pragma once
// The activation handshake with the tunnel service: one "hello" request on
// its socket, answered with the service's identifier, version and whether a
// tunnel is running. Framing: 4-byte big-endian length + one JSON object.

#include <QString>
#include <QCoroTask>

#include <chrono>
#include <expected>
#include <string>

#include "shared/error.h"

namespace tavi::sysext {

struct ServiceHello {
    std::string identifier;
    std::string version;
    bool tunnelActive = false;
};

struct HandshakeFailure {
    bool unreachable = false;  // nothing listens on the socket (absent or refused)
    Error error;
};

QCoro::Task<std::expected<ServiceHello, HandshakeFailure>> helloTunnelService(QString socketPath,
                                                                             std::chrono::milliseconds timeout);

}  // namespace tavi::sysext
