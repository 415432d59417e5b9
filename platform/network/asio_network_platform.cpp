/*
 * Makes queues, connections and timers that share one io_context. A queue from makeSerialQueue is
 * passed back into makeConnection or makeTimer, which recover its Asio type so that the new object
 * can work on its strand.
 */
#include "platform/network/asio_network_platform.h"

#include "platform/network/asio_repeating_timer.h"
#include "platform/network/asio_serial_queue.h"
#include "platform/network/asio_tls_connection.h"

namespace tavi::platform {

namespace {

std::shared_ptr<AsioSerialQueue> asAsioQueue(std::shared_ptr<SerialQueue> queue) {
    auto asio = std::dynamic_pointer_cast<AsioSerialQueue>(std::move(queue));
    // The cast gives null for a null queue as well as for another SerialQueue type, so both end
    // here.
    if (!asio) throw std::invalid_argument("AsioNetworkPlatform needs a queue it made");
    return asio;
}

}  // namespace

std::shared_ptr<SerialQueue> AsioNetworkPlatform::makeSerialQueue(std::string label) {
    // Copies of a strand stay one strand, so work on these queues never overlaps.
    if (queueStrand_) return std::make_shared<AsioSerialQueue>(*queueStrand_, std::move(label));
    return std::make_shared<AsioSerialQueue>(io_, std::move(label));
}

std::shared_ptr<Connection> AsioNetworkPlatform::makeConnection(std::string host, std::uint16_t port,
                                                                std::shared_ptr<SerialQueue> queue) {
    return std::make_shared<AsioTlsConnection>(asAsioQueue(std::move(queue)), std::move(host), port);
}

std::shared_ptr<RepeatingTimer> AsioNetworkPlatform::makeTimer(std::shared_ptr<SerialQueue> queue) {
    return std::make_shared<AsioRepeatingTimer>(asAsioQueue(std::move(queue)));
}

}  // namespace tavi::platform
