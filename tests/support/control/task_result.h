#pragma once
// Starts a QCoro task at once and keeps its result for the test to inspect.

#include <QCoroTask>

#include <memory>
#include <optional>

namespace tavi::test {

template <typename T>
struct TaskResult {
    std::optional<T> value;
    bool done() const { return value.has_value(); }
};

template <>
struct TaskResult<void> {
    bool finished = false;
    bool done() const { return finished; }
};

template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, std::shared_ptr<TaskResult<T>> out) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        out->finished = true;
    } else {
        out->value = co_await std::move(task);
    }
}

// Runs `task` until its first suspension; the result lands in the returned
// holder when it finishes.
template <typename T>
std::shared_ptr<TaskResult<T>> start(QCoro::Task<T> task) {
    auto out = std::make_shared<TaskResult<T>>();
    capture(std::move(task), out);
    return out;
}

}  // namespace tavi::test
