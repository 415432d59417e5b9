#pragma once
// The time source of timing rules (keep-alive, silence). Injected so tests
// move time forward by hand instead of sleeping.

#include <chrono>

namespace tavi::platform {

using Seconds = std::chrono::duration<double>;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

// The monotonic clock of the machine.
class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace tavi::platform
