#pragma once
// RepeatingTimer on a steady_timer bound to a strand. Deadlines advance by the
// interval from the previous deadline, so ticks do not drift.

#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "platform/network/asio_serial_queue.h"
#include "platform/network/repeating_timer.h"

namespace tavi::platform {

class AsioRepeatingTimer final : public RepeatingTimer,
                                 public std::enable_shared_from_this<AsioRepeatingTimer> {
public:
    explicit AsioRepeatingTimer(std::shared_ptr<AsioSerialQueue> queue);

    void schedule(Seconds firstDeadline, Seconds interval) override;
    void setEventHandler(std::function<void()> handler) override;
    void resume() override;
    void cancel() override;  // safe from any thread

private:
    void arm();

    std::shared_ptr<AsioSerialQueue> queue_;
    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::duration first_{};
    std::chrono::steady_clock::duration interval_{};
    std::chrono::steady_clock::time_point next_{};
    std::function<void()> handler_;
    bool cancelled_ = false;
};

}  // namespace tavi::platform
