#pragma once
// Platform completions may run on any thread; these bring them back to the
// Qt main thread, as a later turn of its event loop.

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tavi {

// Runs `work` on the main thread's event loop (safe from any thread).
inline void postToMainThread(std::function<void()> work) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

// co_await MainThreadCompletion<T>{start}: `start` receives a completion that
// the platform calls once, on any thread; the awaiting coroutine resumes with
// its value on the main thread. A second call of the completion is ignored.
template <typename T>
struct MainThreadCompletion {
    struct State {
        std::optional<T> value;
        std::coroutine_handle<> handle;
    };

    std::function<void(std::function<void(T)>)> start;
    std::shared_ptr<State> state = std::make_shared<State>();

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        state->handle = handle;
        start([state = state](T value) {
            postToMainThread([state, value = std::move(value)]() mutable {
                if (!state->handle) return;
                state->value = std::move(value);
                std::exchange(state->handle, {}).resume();
            });
        });
    }
    T await_resume() { return std::move(*state->value); }
};

}  // namespace tavi
