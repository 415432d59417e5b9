#pragma once
// SerialQueue on a Boost.Asio strand of an io_context. The strand is exposed
// so other Asio objects (a TUN descriptor, a socket) can deliver their
// completions on the same queue.

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "platform/network/serial_queue.h"

namespace tavi::platform {

class AsioSerialQueue final : public SerialQueue {
public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    AsioSerialQueue(boost::asio::io_context& io, std::string label);
    // A queue on an existing strand (shared with other queues or objects).
    AsioSerialQueue(Strand strand, std::string label);

    const std::string& label() const override { return label_; }
    void async(std::function<void()> work) override;
    bool isCurrent() const override { return strand_.running_in_this_thread(); }

    const Strand& strand() const { return strand_; }

private:
    std::string label_;
    Strand strand_;
};

}  // namespace tavi::platform
