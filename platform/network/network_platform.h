#pragma once
// What the tunnel transport needs from the platform, in one injectable
// object: serial queues, TLS connections on them, repeating timers and the
// clock those timers and the silence rule use.
//
//   AsioNetworkPlatform (asio_network_platform.h)  Linux: Asio + OpenSSL
//   FakeNetworkPlatform (fake_network_platform.h)  tests: manual queue, clock,
//                                                  scripted connections

#include <cstdint>
#include <memory>
#include <string>

#include "platform/network/clock.h"
#include "platform/network/connection.h"
#include "platform/network/repeating_timer.h"
#include "platform/network/serial_queue.h"

namespace tavi::platform {

inline constexpr std::uint16_t kTLSPort = 443;

class NetworkPlatform {
public:
    virtual ~NetworkPlatform() = default;

    virtual std::shared_ptr<SerialQueue> makeSerialQueue(std::string label) = 0;
    // A TLS client connection with the default TLS settings: the system's
    // trust store, `host` as server name (SNI) and checked against the
    // certificate, no pinning, no client certificate. Events run on `queue`.
    virtual std::shared_ptr<Connection> makeConnection(std::string host, std::uint16_t port,
                                                       std::shared_ptr<SerialQueue> queue) = 0;
    // A timer whose events run on `queue`, timed by clock().
    virtual std::shared_ptr<RepeatingTimer> makeTimer(std::shared_ptr<SerialQueue> queue) = 0;
    virtual const Clock& clock() const = 0;
};

}  // namespace tavi::platform
