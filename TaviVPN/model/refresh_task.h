#pragma once
// Handle of the running catalog refresh: later callers wait on it instead of
// starting a second download, and are resumed when it finishes.

#include <coroutine>
#include <memory>
#include <vector>

namespace tavi {

class RefreshTask : public std::enable_shared_from_this<RefreshTask> {
public:
    struct Wait {
        std::shared_ptr<RefreshTask> task;
        bool await_ready() const noexcept { return task->finished_; }
        void await_suspend(std::coroutine_handle<> waiter) { task->waiters_.push_back(waiter); }
        void await_resume() const noexcept {}
    };

    // co_await task->wait() returns once finish() has run.
    Wait wait() { return Wait{shared_from_this()}; }

    void finish() {
        finished_ = true;
        for (auto waiter : std::exchange(waiters_, {})) waiter.resume();
    }

private:
    bool finished_ = false;
    std::vector<std::coroutine_handle<>> waiters_;
};

}  // namespace tavi
