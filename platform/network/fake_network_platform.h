#pragma once
// A scripted network platform for unit tests: one manually drained queue, a
// clock that moves only when told, timers on that clock, and connections
// whose states, reads and send completions the test delivers by hand.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/network/network_platform.h"

namespace tavi::platform {

class FakeSerialQueue final : public SerialQueue {
public:
    explicit FakeSerialQueue(std::string label) : label_(std::move(label)) {}

    const std::string& label() const override { return label_; }
    void async(std::function<void()> work) override { items_.push_back(std::move(work)); }
    bool isCurrent() const override { return running_; }

    // Runs queued items, including ones they queue, until none is left.
    // Returns how many ran.
    std::size_t runUntilIdle();
    std::size_t queuedCount() const { return items_.size(); }

private:
    std::string label_;
    std::deque<std::function<void()>> items_;
    bool running_ = false;
};

class FakeClock final : public Clock {
public:
    TimePoint now() const override { return now_; }
    void set(TimePoint t) { now_ = t; }

private:
    TimePoint now_{};  // "time 0"
};

class FakeConnection final : public Connection {
public:
    FakeConnection(std::string host, std::uint16_t port, std::shared_ptr<SerialQueue> queue)
        : host(std::move(host)), port(port), queue_(std::move(queue)) {}

    // Connection
    void setStateUpdateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
    void start() override { started = true; }
    void send(std::span<const std::uint8_t> content, SendCompletion completion) override;
    void receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
                 ReceiveCompletion completion) override;
    void cancel() override { cancelled = true; }

    // Script for the test; each delivery runs on the queue (queued, not run).
    void deliverState(ConnectionState state);
    bool hasPendingReceive() const { return static_cast<bool>(pendingReceive_); }
    // Completes the outstanding read. Precondition: hasPendingReceive().
    void deliverReceive(std::span<const std::uint8_t> bytes, bool isComplete = false,
                        std::optional<Error> error = std::nullopt);
    // Completes the oldest `count` sends not yet completed.
    void completeSends(std::size_t count, std::optional<Error> error = std::nullopt);
    std::size_t uncompletedSends() const { return sendCompletions_.size(); }

    const std::string host;
    const std::uint16_t port;
    bool started = false;
    bool cancelled = false;
    std::vector<std::vector<std::uint8_t>> sent;  // every message, in order
    std::size_t lastMinimumLength = 0;
    std::size_t lastMaximumLength = 0;

private:
    std::shared_ptr<SerialQueue> queue_;
    StateHandler stateHandler_;
    ReceiveCompletion pendingReceive_;
    std::deque<SendCompletion> sendCompletions_;
};

class FakeRepeatingTimer;

class FakeNetworkPlatform final : public NetworkPlatform {
public:
    FakeNetworkPlatform();

    std::shared_ptr<SerialQueue> makeSerialQueue(std::string label) override;
    std::shared_ptr<Connection> makeConnection(std::string host, std::uint16_t port,
                                               std::shared_ptr<SerialQueue> queue) override;
    std::shared_ptr<RepeatingTimer> makeTimer(std::shared_ptr<SerialQueue> queue) override;
    const Clock& clock() const override { return clock_; }

    // Moves the clock forward; every timer event falling due on the way runs
    // at its own deadline, and the queues are drained after each one.
    void advance(Seconds by);
    // Drains every queue made by this platform.
    void runUntilIdle();

    FakeClock& fakeClock() { return clock_; }
    const std::vector<std::shared_ptr<FakeSerialQueue>>& queues() const { return queues_; }
    const std::vector<std::shared_ptr<FakeConnection>>& connections() const { return connections_; }
    // The most recent connection, or null.
    std::shared_ptr<FakeConnection> lastConnection() const;
    // Timers made and not cancelled.
    std::size_t activeTimerCount() const;

private:
    FakeClock clock_;
    std::vector<std::shared_ptr<FakeSerialQueue>> queues_;
    std::vector<std::shared_ptr<FakeConnection>> connections_;
    std::vector<std::weak_ptr<FakeRepeatingTimer>> timers_;
};

}  // namespace tavi::platform
