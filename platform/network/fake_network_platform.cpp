#include "platform/network/fake_network_platform.h"

#include <algorithm>

namespace tavi::platform {

std::size_t FakeSerialQueue::runUntilIdle() {
    std::size_t ran = 0;
    while (!items_.empty()) {
        // Taken off the queue before it runs, because the work may post more items and so change
        // the deque.
        auto work = std::move(items_.front());
        items_.pop_front();
        running_ = true;
        work();
        running_ = false;
        ++ran;
    }
    return ran;
}

void FakeConnection::send(std::span<const std::uint8_t> content, SendCompletion completion) {
    // Copied, since the span need only be valid during the call. The completion waits until the
    // test calls completeSends().
    sent.emplace_back(content.begin(), content.end());
    sendCompletions_.push_back(std::move(completion));
}

void FakeConnection::receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
                             ReceiveCompletion completion) {
    lastMinimumLength = minimumIncompleteLength;
    lastMaximumLength = maximumLength;
    // There is one slot: a second receive before delivery replaces the first completion, which
    // then never runs.
    pendingReceive_ = std::move(completion);
}

void FakeConnection::deliverState(ConnectionState state) {
    queue_->async([this, state = std::move(state)] {
        if (stateHandler_) stateHandler_(state);
    });
}

void FakeConnection::deliverReceive(std::span<const std::uint8_t> bytes, bool isComplete,
                                    std::optional<Error> error) {
    // The queue's items must be copyable; the completion is not, so it moves
    // through a shared holder.
    auto completion = std::make_shared<ReceiveCompletion>(std::move(pendingReceive_));
    // Emptied at once, so hasPendingReceive() is false before the item runs and the completion can
    // itself ask for the next read.
    pendingReceive_ = nullptr;
    queue_->async([completion, data = std::vector<std::uint8_t>(bytes.begin(), bytes.end()), isComplete,
                   error = std::move(error)]() mutable {
        (*completion)(data, isComplete, std::move(error));
    });
}

void FakeConnection::completeSends(std::size_t count, std::optional<Error> error) {
    // Asking for more than is pending completes what there is: a count of 5 with 2 sends waiting
    // posts 2 items.
    for (std::size_t i = 0; i < count && !sendCompletions_.empty(); ++i) {
        auto completion = std::make_shared<SendCompletion>(std::move(sendCompletions_.front()));
        sendCompletions_.pop_front();
        queue_->async([completion, error] { (*completion)(error); });
    }
}

class FakeRepeatingTimer final : public RepeatingTimer {
public:
    FakeRepeatingTimer(std::shared_ptr<SerialQueue> queue, const FakeClock& clock)
        : queue(std::move(queue)), clock_(clock) {}

    void schedule(Seconds firstDeadline, Seconds every) override {
        first_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(firstDeadline);
        interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(every);
    }
    void setEventHandler(std::function<void()> h) override { handler = std::move(h); }
    void resume() override {
        resumed = true;
        // The first deadline counts from this moment, not from schedule().
        next = clock_.now() + first_;
    }
    void cancel() override { cancelled = true; }

    std::shared_ptr<SerialQueue> queue;
    std::function<void()> handler;
    std::chrono::steady_clock::duration interval{};
    TimePoint next{};
    bool resumed = false;
    bool cancelled = false;

private:
    const FakeClock& clock_;
    std::chrono::steady_clock::duration first_{};
};

FakeNetworkPlatform::FakeNetworkPlatform() = default;

std::shared_ptr<SerialQueue> FakeNetworkPlatform::makeSerialQueue(std::string label) {
    auto queue = std::make_shared<FakeSerialQueue>(std::move(label));
    queues_.push_back(queue);
    return queue;
}

std::shared_ptr<Connection> FakeNetworkPlatform::makeConnection(std::string host, std::uint16_t port,
                                                                std::shared_ptr<SerialQueue> queue) {
    auto connection = std::make_shared<FakeConnection>(std::move(host), port, std::move(queue));
    connections_.push_back(connection);
    return connection;
}

std::shared_ptr<RepeatingTimer> FakeNetworkPlatform::makeTimer(std::shared_ptr<SerialQueue> queue) {
    auto timer = std::make_shared<FakeRepeatingTimer>(std::move(queue), clock_);
    timers_.push_back(timer);
    return timer;
}

void FakeNetworkPlatform::runUntilIdle() {
    bool ran = true;
    while (ran) {
        ran = false;
        // By index, because work may create a queue and grow the vector. Passes repeat until one
        // runs nothing, as a later queue may have posted to an earlier one.
        for (std::size_t i = 0; i < queues_.size(); ++i) ran |= queues_[i]->runUntilIdle() > 0;
    }
}

void FakeNetworkPlatform::advance(Seconds by) {
    const TimePoint target = clock_.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
    // Work already queued runs at the old time, so timers it resumes count from there.
    runUntilIdle();
    for (;;) {
        std::shared_ptr<FakeRepeatingTimer> due;
        for (const auto& weak : timers_) {
            auto timer = weak.lock();
            if (!timer || !timer->resumed || timer->cancelled || timer->next > target) continue;
            // The earliest deadline wins; on a tie, the timer made first.
            if (!due || timer->next < due->next) due = timer;
        }
        if (!due) break;
        clock_.set(due->next);
        // Moved on before the handler runs. With a first deadline of 5 s and an interval of 10 s,
        // advance(30 s) from 0 fires at 5, 15 and 25, leaving 35 for later. The interval must be
        // above zero, or the timer would stay due and the loop would not end.
        due->next += due->interval;
        due->queue->async([weak = std::weak_ptr<FakeRepeatingTimer>(due)] {
            auto timer = weak.lock();
            if (timer && !timer->cancelled && timer->handler) timer->handler();
        });
        runUntilIdle();
    }
    clock_.set(target);
}

std::shared_ptr<FakeConnection> FakeNetworkPlatform::lastConnection() const {
    return connections_.empty() ? nullptr : connections_.back();
}

std::size_t FakeNetworkPlatform::activeTimerCount() const {
    return static_cast<std::size_t>(std::count_if(timers_.begin(), timers_.end(), [](const auto& weak) {
        auto timer = weak.lock();
        // Timers not yet resumed count too.
        return timer && !timer->cancelled;
    }));
}

}  // namespace tavi::platform
