#include "platform/network/asio_serial_queue.h"

#include <boost/asio/post.hpp>

namespace tavi::platform {

AsioSerialQueue::AsioSerialQueue(boost::asio::io_context& io, std::string label)
    : label_(std::move(label)), strand_(boost::asio::make_strand(io)) {}

void AsioSerialQueue::async(std::function<void()> work) {
    boost::asio::post(strand_, std::move(work));
}

}  // namespace tavi::platform
