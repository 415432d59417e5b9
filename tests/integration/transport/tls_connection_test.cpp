// The Asio + OpenSSL connection itself: states, and the send path that packs
// queued messages into shared writes while completing each message once, in
// order. Runs in the namespace set up by tls_transport_test.cpp.

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/network/asio_network_platform.h"
#include "tests/integration/transport/transport_harness.h"
#include "tests/support/tls_peer/tls_test_peer.h"

namespace tavi::test {

// Declared outside the unnamed namespace so that it links to the shared definition. Peers here
// need certificates from this CA, as it is the one the process trusts.
const TestCertificateAuthority& transportTestCA();

namespace {

using platform::ConnectionState;
using Kind = ConnectionState::Kind;

// A connection on a real io_context thread; everything it reports is
// collected on its queue and read back through onQueue().
struct ConnectionRig {
    ConnectionRig() {
        queue = platform.makeSerialQueue("ru.tavivpn.transport");
        connection = platform.makeConnection(kTunnelHost, 443, queue);
        // Installed before start(), so the first state is recorded too.
        connection->setStateUpdateHandler([this](const ConnectionState& s) {
            states.push_back(s.kind);
            // A promise can be set once, so a second ready state would throw here.
            if (s.kind == Kind::ready) ready.set_value();
        });
        thread = std::thread([this] { io.run(); });
        connection->start();
    }
    // Dropping the guard lets io.run() return once the cancelled work has drained; join() waits
    // for that, while the members the handlers use still exist.
    ~ConnectionRig() {
        connection->cancel();
        connection.reset();
        guard.reset();
        thread.join();
    }
    // Runs work on the queue and hands back its result or exception. The task stays on this stack
    // frame, which is sound because get() blocks until it has run; called from the queue itself,
    // it would wait forever.
    template <typename F>
    auto onQueue(F work) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        queue->async([&task] { task(); });
        return result.get();
    }

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    platform::AsioNetworkPlatform platform{io};
    std::shared_ptr<platform::SerialQueue> queue;
    std::shared_ptr<platform::Connection> connection;
    std::vector<Kind> states;
    std::promise<void> ready;
    std::thread thread;
};

// Sizes range from 1 to 2000 bytes, never empty: message 0 has 1 byte, message 1 has 1920 and
// message 2 has 1839. The fill byte is i modulo 256, so swapped neighbours show up in the byte
// comparison.
std::vector<std::uint8_t> message(std::size_t i) {
    return std::vector<std::uint8_t>(1 + (i * 7919) % 2000, static_cast<std::uint8_t>(i));
}

TEST(TlsConnection, QueuedSendsShareWritesButCompleteOnceEachInOrder) {
    TlsTestPeer peer(transportTestCA().issue({kTunnelHost}));
    ConnectionRig rig;
    auto session = peer.accept();
    ASSERT_TRUE(session.has_value()) << session.error();
    rig.ready.get_future().wait();

    constexpr std::size_t kCount = 3000;
    std::vector<std::size_t> completed;
    std::size_t errors = 0;
    std::vector<std::uint8_t> expected;
    // One block queues all the sends, so messages pile up behind the first write and can be packed
    // together.
    rig.onQueue([&] {
        for (std::size_t i = 0; i < kCount; ++i) {
            const auto m = message(i);
            expected.insert(expected.end(), m.begin(), m.end());
            rig.connection->send(m, [&, i](std::optional<Error> e) {
                completed.push_back(i);
                if (e) ++errors;
            });
        }
        return 0;
    });
    // The peer has to drain about 3 MB before the completions are awaited, since unread data could
    // hold the writes back.
    EXPECT_EQ((*session)->readExactly(expected.size()), expected);
    // Completions run on the queue once each write returns.
    for (int spin = 0; spin < 200 && rig.onQueue([&] { return completed.size(); }) < kCount; ++spin) {
        // At most 200 rounds, about a second of sleep; the size check below then reports any
        // shortfall.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    rig.onQueue([&] {
        ASSERT_EQ(completed.size(), kCount);
        // With the size already checked, equal indexes rule out lost, repeated and reordered
        // completions.
        for (std::size_t i = 0; i < kCount; ++i) ASSERT_EQ(completed[i], i);
        EXPECT_EQ(errors, 0u);
        EXPECT_THAT(rig.states, testing::ElementsAre(Kind::preparing, Kind::ready));
    });
}

TEST(TlsConnection, CancelCompletesEveryOutstandingSendOnce) {
    TlsTestPeer peer(transportTestCA().issue({kTunnelHost}));
    ConnectionRig rig;
    auto session = peer.accept();  // and never read: the sends back up
    ASSERT_TRUE(session.has_value()) << session.error();
    rig.ready.get_future().wait();

    constexpr std::size_t kCount = 16384;  // 21 MB, far beyond the socket buffers
    // One counter for each send, so that a missing call and a doubled one cannot cancel out in a
    // total.
    std::vector<int> calls(kCount, 0);
    std::size_t failed = 0;
    rig.onQueue([&] {
        const std::vector<std::uint8_t> m(1284, 0x45);
        for (std::size_t i = 0; i < kCount; ++i) {
            rig.connection->send(m, [&, i](std::optional<Error> e) {
                ++calls[i];
                if (e) ++failed;
            });
        }
        return 0;
    });
    // Every send is already queued here, because onQueue() returned after the whole loop had run.
    rig.connection->cancel();
    for (int spin = 0; spin < 200 && rig.onQueue([&] { return std::count(calls.begin(), calls.end(), 0); }) > 0;
         ++spin) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    rig.onQueue([&] {
        EXPECT_EQ(std::count(calls.begin(), calls.end(), 1), static_cast<std::ptrdiff_t>(kCount));
        // Not an exact count: sends written before the cancel may complete without an error.
        EXPECT_GT(failed, 0u);
        EXPECT_EQ(rig.states.back(), Kind::cancelled);
    });
}

}  // namespace
}  // namespace tavi::test
