#pragma once
// The sampling clock of the VPN controller: a repeating tick on the main
// thread. The application uses a QTimer; tests fire ticks by hand.

#include <QTimer>

#include <chrono>
#include <functional>

namespace tavi {

class RepeatingTimer {
public:
    virtual ~RepeatingTimer() = default;
    // Calls `tick` every `interval` on the main thread until destroyed.
    virtual void start(std::chrono::milliseconds interval, std::function<void()> tick) = 0;
};

class QtRepeatingTimer final : public RepeatingTimer {
public:
    void start(std::chrono::milliseconds interval, std::function<void()> tick) override {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, std::move(tick));
        timer_.start(interval);
    }

private:
    QTimer timer_;
};

// For tests: fire() is one tick.
class ManualRepeatingTimer final : public RepeatingTimer {
public:
    void start(std::chrono::milliseconds interval, std::function<void()> tick) override {
        interval_ = interval;
        tick_ = std::move(tick);
    }
    void fire() {
        if (tick_) tick_();
    }
    std::chrono::milliseconds interval() const { return interval_; }

private:
    std::chrono::milliseconds interval_{0};
    std::function<void()> tick_;
};

}  // namespace tavi
