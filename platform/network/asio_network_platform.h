#pragma once
// The Linux network platform: strands of one io_context as serial queues,
// steady timers, and TLS connections made of a TCP socket and OpenSSL with
// the default verify paths and host-name verification.

#include <optional>

#include <boost/asio/io_context.hpp>

#include "platform/network/asio_serial_queue.h"

#include "platform/network/network_platform.h"

namespace tavi::platform {

class AsioNetworkPlatform final : public NetworkPlatform {
public:
    // `io` must outlive the platform and everything made by it. With
    // `queueStrand`, every queue made runs on that one strand, so other Asio
    // objects on it (the TUN device) complete on the queues' strand and hand
    // their buffers over without a copy.
    explicit AsioNetworkPlatform(boost::asio::io_context& io,
                                 std::optional<AsioSerialQueue::Strand> queueStrand = std::nullopt)
        : io_(io), queueStrand_(std::move(queueStrand)) {}

    std::shared_ptr<SerialQueue> makeSerialQueue(std::string label) override;
    // `queue` must be an AsioSerialQueue of the same io_context.
    std::shared_ptr<Connection> makeConnection(std::string host, std::uint16_t port,
                                               std::shared_ptr<SerialQueue> queue) override;
    std::shared_ptr<RepeatingTimer> makeTimer(std::shared_ptr<SerialQueue> queue) override;
    const Clock& clock() const override { return clock_; }

    boost::asio::io_context& ioContext() { return io_; }

private:
    boost::asio::io_context& io_;
    std::optional<AsioSerialQueue::Strand> queueStrand_;
    SteadyClock clock_;
};

}  // namespace tavi::platform
