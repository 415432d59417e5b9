#pragma once
// A repeating timer source whose events run on a serial queue: first event at
// now + `firstDeadline`, then every `interval`, zero leeway.

#include <functional>

#include "platform/network/clock.h"

namespace tavi::platform {

class RepeatingTimer {
public:
    virtual ~RepeatingTimer() = default;

    // Must be called before resume().
    virtual void schedule(Seconds firstDeadline, Seconds interval) = 0;
    virtual void setEventHandler(std::function<void()> handler) = 0;
    // Starts delivering events.
    virtual void resume() = 0;
    // No event handler runs after cancel() returns on the timer's queue.
    virtual void cancel() = 0;
};

}  // namespace tavi::platform
