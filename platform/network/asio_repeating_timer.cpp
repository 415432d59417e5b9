/*
 * Calls a handler at fixed intervals on a queue's strand. schedule and setEventHandler only store
 * values, without a lock, so they belong before resume, which sets the first deadline and arms the
 * timer.
 */
#include "platform/network/asio_repeating_timer.h"

#include <boost/asio/dispatch.hpp>

namespace tavi::platform {

AsioRepeatingTimer::AsioRepeatingTimer(std::shared_ptr<AsioSerialQueue> queue)
    : queue_(std::move(queue)), timer_(queue_->strand()) {}

void AsioRepeatingTimer::schedule(Seconds firstDeadline, Seconds interval) {
    first_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(firstDeadline);
    interval_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
}

void AsioRepeatingTimer::setEventHandler(std::function<void()> handler) { handler_ = std::move(handler); }

void AsioRepeatingTimer::resume() {
    boost::asio::dispatch(queue_->strand(), [self = shared_from_this()] {
        if (self->cancelled_) return;
        self->next_ = std::chrono::steady_clock::now() + self->first_;
        self->arm();
    });
}

void AsioRepeatingTimer::cancel() {
    // The timer may be released right after; the posted work keeps it alive.
    boost::asio::dispatch(queue_->strand(), [self = shared_from_this()] {
        self->cancelled_ = true;
        self->timer_.cancel();
    });
}

void AsioRepeatingTimer::arm() {
    timer_.expires_at(next_);
    // The wait holds only a weak reference, so a pending tick does not keep a released timer
    // alive.
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (!self || ec || self->cancelled_) return;
        self->next_ += self->interval_;
        // Armed before the handler runs, so a handler that calls cancel also stops the next tick.
        // With a first deadline of 1 s and an interval of 5 s, ticks are due 1, 6 and 11 s after
        // resume.
        self->arm();
        if (self->handler_) self->handler_();
    });
}

}  // namespace tavi::platform
