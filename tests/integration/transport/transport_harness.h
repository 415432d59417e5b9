#pragma once
// A PacketTransport on a real io_context thread, with every callback recorded
// so the test thread can wait for it.

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/network/asio_network_platform.h"
#include "tests/integration/transport/manual_time_platform.h"
#include "tunnel/transport/packet_transport.h"

namespace tavi::test {

inline const std::string kTunnelHost = "tunnel.tavi.test";
inline const std::string kTunnelPath = "/v1/tunnel/de-1";
inline const std::string kAccessKey = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

class TransportHarness {
public:
    enum class Time { real, manual };

    explicit TransportHarness(Time time = Time::real) {
        if (time == Time::manual) {
            manual = std::make_shared<ManualTimePlatform>(io);
            platform = manual;
        } else {
            platform = std::make_shared<platform::AsioNetworkPlatform>(io);
        }
        transport = PacketTransport::make(platform);
        transport->onWelcome = [this](const Welcome& w) { record("welcome " + w.route, std::nullopt); };
        transport->onPackets = [this](PacketTransport::PacketViews packets) {
            for (const auto p : packets) record("packet " + std::string(p.begin(), p.end()), std::nullopt);
        };
        transport->onFailure = [this](const Error& e) { record("failure " + e.localizedDescription, e); };
        thread = std::thread([this] { io.run(); });
    }

    ~TransportHarness() {
        transport->stop();
        transport.reset();
        guard.reset();
        // Everything left completes quickly once cancelled; don't hang on a fault.
        auto done = std::async(std::launch::async, [this] { thread.join(); });
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            io.stop();
            done.wait();
        }
    }

    void start(const std::string& host = kTunnelHost) { transport->start(host, kTunnelPath, kAccessKey); }

    // Waits until at least `count` events were recorded; returns them all.
    std::vector<std::string> waitForEvents(std::size_t count,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, timeout, [&] { return events.size() >= count; });
        return events;
    }
    std::vector<std::string> eventsNow() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::vector<Error> failuresNow() {
        std::lock_guard lock(mutex);
        return failures;
    }
    // Runs `work` on the transport's queue and waits for it: everything
    // queued before it has run.
    template <typename F>
    auto onQueue(F work) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        transport->queue()->async([&task] { task(); });
        return result.get();
    }

    // Waits until the connection has confirmed every write (the bytes may
    // reach the peer a moment before their completion runs); false on timeout.
    bool waitUntilWritesConfirmed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (onQueue([this] { return transport->pendingBytes(); }) > 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::shared_ptr<ManualTimePlatform> manual;
    std::shared_ptr<platform::NetworkPlatform> platform;
    std::shared_ptr<PacketTransport> transport;

private:
    void record(std::string event, std::optional<Error> failure) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
        if (failure) failures.push_back(*failure);
        changed.notify_all();
    }

    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<Error> failures;
};

}  // namespace tavi::test
