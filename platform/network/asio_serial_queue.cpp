/*
 * Runs work on a strand, new or shared; async posts, so work never runs inside the caller's own
 * call, even on the strand.
 */
#include "platform/network/asio_serial_queue.h"

#include <boost/asio/post.hpp>

namespace tavi::platform {

AsioSerialQueue::AsioSerialQueue(boost::asio::io_context& io, std::string label)
    : label_(std::move(label)), strand_(boost::asio::make_strand(io)) {}

AsioSerialQueue::AsioSerialQueue(Strand strand, std::string label)
    : label_(std::move(label)), strand_(std::move(strand)) {}

void AsioSerialQueue::async(std::function<void()> work) {
    boost::asio::post(strand_, std::move(work));
}

}  // namespace tavi::platform
