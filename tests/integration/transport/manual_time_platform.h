/*
 * Runs timers on virtual time: advance() steps the clock from one due deadline to the next, posts
 * that timer's handler to its queue and waits for it before looking for another. One mutex guards
 * the clock value, the timer list and the timers' state. It is released while a handler runs, so a
 * handler may read the clock or change timers. A timer takes part once resume() is called, and its
 * first deadline counts from the virtual time of that call.
 */
#pragma once
// The Linux network platform with time under the test's control: queues and
// TLS connections are the real Asio + OpenSSL ones, while the clock and the
// repeating timers move only when the test calls advance(). Each timer event
// runs on its own queue, and advance() returns after it has run.

#include <future>
#include <mutex>
#include <vector>

#include "platform/network/asio_network_platform.h"

namespace tavi::test {

class ManualTimePlatform final : public platform::NetworkPlatform {
public:
    explicit ManualTimePlatform(boost::asio::io_context& io) : real_(io) {}

    std::shared_ptr<platform::SerialQueue> makeSerialQueue(std::string label) override {
        return real_.makeSerialQueue(std::move(label));
    }
    std::shared_ptr<platform::Connection> makeConnection(std::string host, std::uint16_t port,
                                                         std::shared_ptr<platform::SerialQueue> queue) override {
        return real_.makeConnection(std::move(host), port, std::move(queue));
    }
    std::shared_ptr<platform::RepeatingTimer> makeTimer(std::shared_ptr<platform::SerialQueue> queue) override {
        auto timer = std::make_shared<Timer>(*this, std::move(queue));
        std::lock_guard lock(mutex_);
        // Held weakly: the caller owns the timer, and advance() passes over entries whose timer is
        // gone.
        timers_.push_back(timer);
        return timer;
    }
    const platform::Clock& clock() const override { return clock_; }

    // Call this off the timers' queues and with the io_context running, or the wait below never
    // ends. With a timer first due at 15 and repeating every 15, advance(45) from 0 runs it at 15,
    // 30 and 45; its next deadline, 60, is past target and ends the loop.
    void advance(platform::Seconds by) {
        std::unique_lock lock(mutex_);
        const auto target = clock_.now_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
        for (;;) {
            std::shared_ptr<Timer> due;
            for (const auto& weak : timers_) {
                auto timer = weak.lock();
                if (!timer || !timer->resumed || timer->cancelled || timer->next > target) continue;
                // The strict comparison lets the timer created first go first when two share a
                // deadline.
                if (!due || timer->next < due->next) due = timer;
            }
            if (!due) break;
            clock_.now_ = due->next;
            // Moved on before the handler runs, so a resume() inside the handler keeps the
            // deadline it sets.
            due->next += due->interval;
            std::promise<void> ran;
            due->queue->async([this, weak = std::weak_ptr<Timer>(due), &ran] {
                std::function<void()> handler;
                {
                    std::lock_guard inner(mutex_);
                    auto timer = weak.lock();
                    // Checked again on the queue, because work ahead of this block may have
                    // cancelled the timer.
                    if (timer && !timer->cancelled) handler = timer->handler;
                }
                if (handler) handler();
                ran.set_value();
            });
            // The posted block takes this mutex too, so waiting with it held would deadlock.
            lock.unlock();
            ran.get_future().wait();
            lock.lock();
        }
        clock_.now_ = target;
    }

private:
    class ManualClock final : public platform::Clock {
    public:
        explicit ManualClock(std::mutex& mutex) : mutex_(mutex) {}
        platform::TimePoint now() const override {
            std::lock_guard lock(mutex_);
            return now_;
        }
        // Public for code that already holds the mutex: now() would lock it a second time.
        platform::TimePoint now_{};

    private:
        std::mutex& mutex_;
    };

    struct Timer final : platform::RepeatingTimer {
        Timer(ManualTimePlatform& owner, std::shared_ptr<platform::SerialQueue> queue)
            : owner(owner), queue(std::move(queue)) {}
        void schedule(platform::Seconds firstDeadline, platform::Seconds every) override {
            std::lock_guard lock(owner.mutex_);
            first = std::chrono::duration_cast<std::chrono::steady_clock::duration>(firstDeadline);
            interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(every);
        }
        void setEventHandler(std::function<void()> h) override {
            std::lock_guard lock(owner.mutex_);
            handler = std::move(h);
        }
        void resume() override {
            std::lock_guard lock(owner.mutex_);
            resumed = true;
            next = owner.clock_.now_ + first;
        }
        void cancel() override {
            std::lock_guard lock(owner.mutex_);
            cancelled = true;
        }

        ManualTimePlatform& owner;
        std::shared_ptr<platform::SerialQueue> queue;
        std::function<void()> handler;
        std::chrono::steady_clock::duration first{}, interval{};
        platform::TimePoint next{};
        bool resumed = false;
        bool cancelled = false;
    };

    platform::AsioNetworkPlatform real_;
    mutable std::mutex mutex_;
    // Declared after mutex_, which it refers to.
    ManualClock clock_{mutex_};
    std::vector<std::weak_ptr<Timer>> timers_;
};

}  // namespace tavi::test
