#pragma once
// A serial queue: work posted to it runs one item at a time, in order, never
// inline in the caller. The Linux form is a Boost.Asio strand
// (asio_serial_queue.h); tests use a manually drained fake.

#include <functional>
#include <string>

namespace tavi::platform {

class SerialQueue {
public:
    virtual ~SerialQueue() = default;

    // The label given at creation, e.g. "ru.tavivpn.transport".
    virtual const std::string& label() const = 0;
    // Runs `work` later on the queue; never runs it before returning.
    virtual void async(std::function<void()> work) = 0;
    // True while the calling thread is running an item of this queue.
    virtual bool isCurrent() const = 0;
};

}  // namespace tavi::platform
