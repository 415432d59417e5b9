// Tunnel transport benchmarks.
//
// BM_ProcessBufferReassembly: a stream of 1280-byte packets in frames, fed to
//   PacketTransport in 32 KiB reads (frames straddle reads), through the
//   receive path (handleReceive -> processBuffer -> onPackets). No network.
// BM_RelayUpload / BM_RelayDownload: PacketTransport over the Asio + OpenSSL
//   connection to the loopback TLS test peer on port 443 of a private network
//   namespace (run as root). Upload: the caller hands 1280-byte packets to
//   send() one by one from another thread, and the peer reads
//   (BM_RelayUploadBatched: 32 at a time onto the transport's queue and the
//   span send(), as the provider forwards a TUN read); download: the
//   peer writes frames as fast as it can and onPackets counts them. Reported:
//   MB/s of frame bytes, and CPU seconds per GB of the transport's own thread
//   (TLS, framing, the socket) and of the whole process (peer included).

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/network/asio_network_platform.h"
#include "platform/network/fake_network_platform.h"
#include "tests/support/tls_peer/private_network.h"
#include "tests/support/tls_peer/tls_test_peer.h"
#include "tunnel/transport/frame.h"
#include "tunnel/transport/packet_transport.h"

namespace {

using namespace tavi;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPacket = 1280;
constexpr std::size_t kFrame = kPacket + kFrameHeaderBytes;
const std::string kHost = "tunnel.tavi.test";
const std::string kWelcome =
    R"({"version":1,"ipv4":"10.77.0.2","dnsServer":"10.77.0.1","mtu":1280,"domainRules":[],"route":"198.18.0.0/15"})";

Bytes frames(std::size_t count) {
    Bytes out;
    out.reserve(count * kFrame);
    const auto header = frameHeader(kPacket);
    for (std::size_t i = 0; i < count; ++i) {
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), kPacket, static_cast<std::uint8_t>(0x45 + i));
    }
    return out;
}

// ---- (a) reassembly ---------------------------------------------------------

// A connection whose reads the benchmark completes directly.
class FeedConnection final : public platform::Connection {
public:
    void setStateUpdateHandler(StateHandler h) override { state = std::move(h); }
    void start() override {}
    void send(std::span<const std::uint8_t>, SendCompletion) override {}
    void receive(std::size_t, std::size_t, ReceiveCompletion c) override { pending = std::move(c); }
    void cancel() override {}
    void feed(std::span<const std::uint8_t> bytes) {
        auto c = std::move(pending);
        c(bytes, false, std::nullopt);
    }
    StateHandler state;
    ReceiveCompletion pending;
};

class FeedPlatform final : public platform::NetworkPlatform {
public:
    std::shared_ptr<platform::SerialQueue> makeSerialQueue(std::string label) override {
        return queue = std::make_shared<platform::FakeSerialQueue>(std::move(label));
    }
    std::shared_ptr<platform::Connection> makeConnection(std::string, std::uint16_t,
                                                         std::shared_ptr<platform::SerialQueue>) override {
        return connection = std::make_shared<FeedConnection>();
    }
    std::shared_ptr<platform::RepeatingTimer> makeTimer(std::shared_ptr<platform::SerialQueue>) override {
        struct Idle final : platform::RepeatingTimer {
            void schedule(platform::Seconds, platform::Seconds) override {}
            void setEventHandler(std::function<void()>) override {}
            void resume() override {}
            void cancel() override {}
        };
        return std::make_shared<Idle>();
    }
    const platform::Clock& clock() const override { return clock_; }

    std::shared_ptr<platform::FakeSerialQueue> queue;
    std::shared_ptr<FeedConnection> connection;

private:
    platform::FakeClock clock_;
};

void BM_ProcessBufferReassembly(benchmark::State& state) {
    auto platform = std::make_shared<FeedPlatform>();
    auto transport = PacketTransport::make(platform);
    std::uint64_t delivered = 0;
    transport->onPackets = [&](PacketTransport::PacketViews packets) {
        for (const auto p : packets) delivered += p.size();
    };
    transport->start(kHost, "/v1/tunnel/de-1", std::string(64, 'a'));
    platform->queue->runUntilIdle();
    platform->connection->state(platform::ConnectionState::ready());
    const std::string accepted = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
    platform->connection->feed({reinterpret_cast<const std::uint8_t*>(accepted.data()), accepted.size()});
    platform->connection->feed(tavi::test::tunnelFrame(kWelcome));

    // 4 MiB of frames; 32768 is not a multiple of 1284, so frames straddle reads.
    const Bytes stream = frames(4 * 1024 * 1024 / kFrame);
    constexpr std::size_t kRead = 32768;
    std::uint64_t frameCount = 0;
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += kRead) {
            platform->connection->feed(std::span(stream).subspan(at, std::min(kRead, stream.size() - at)));
        }
        frameCount += stream.size() / kFrame;
    }
    if (transport->stopped()) state.SkipWithError("transport failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frameCount), benchmark::Counter::kIsRate);
    benchmark::DoNotOptimize(delivered);
}

// ---- (b) relay --------------------------------------------------------------

double threadCPUSeconds(pthread_t thread) {
    clockid_t id;
    pthread_getcpuclockid(thread, &id);
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double processCPUSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// One welcomed session: the transport on its own io_context thread, the peer
// session in the benchmark.
struct Relay {
    Relay() {
        transport = PacketTransport::make(platform);
        transport->onWelcome = [this](const Welcome&) { signal(welcomed); };
        transport->onPackets = [this](PacketTransport::PacketViews packets) {
            std::uint64_t bytes = 0;
            for (const auto p : packets) bytes += p.size() + kFrameHeaderBytes;
            const auto total = received.fetch_add(bytes, std::memory_order_relaxed) + bytes;
            if (total >= receiveTarget.load(std::memory_order_relaxed)) signal(reached);
        };
        transport->onFailure = [this](const Error& e) {
            std::cerr << "relay failed: " << e << "\n";
            failed = true;
            signal(reached);
        };
        ioThread = std::thread([this] {
            pthread_setname_np(pthread_self(), "transport-io");  // for profiles
            io.run();
        });
        transport->start(kHost, "/v1/tunnel/de-1", std::string(64, 'a'));
        auto accepted = peer.accept();
        if (!accepted) throw std::runtime_error(accepted.error());
        session = std::move(*accepted);
        session->readRequest();
        const Bytes welcome = tavi::test::tunnelFrame(kWelcome);
        session->write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
        session->write(welcome);
        wait(welcomed);
        std::cerr << "relay: " << session->protocolAndCipher() << "\n";
    }
    ~Relay() {
        transport->stop();
        transport.reset();
        guard.reset();
        ioThread.join();
    }

    void signal(bool& flag) {
        std::lock_guard lock(mutex);
        flag = true;
        changed.notify_all();
    }
    void wait(bool& flag) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return flag; });
        flag = false;
    }

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::shared_ptr<platform::AsioNetworkPlatform> platform = std::make_shared<platform::AsioNetworkPlatform>(io);
    std::shared_ptr<PacketTransport> transport;
    std::thread ioThread;
    tavi::test::TlsTestPeer peer{ca().issue({kHost})};
    std::unique_ptr<tavi::test::TlsPeerSession> session;

    std::mutex mutex;
    std::condition_variable changed;
    bool welcomed = false;
    bool reached = false;
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> receiveTarget{~0ull};

    static const tavi::test::TestCertificateAuthority& ca() {
        static const tavi::test::TestCertificateAuthority authority("TaviVPN Bench CA");
        return authority;
    }
};

void report(benchmark::State& state, std::uint64_t bytes, double ioCPU, double processCPU) {
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    const double gb = static_cast<double>(bytes) / 1e9;
    state.counters["transport_cpu_s/GB"] = ioCPU / gb;
    state.counters["process_cpu_s/GB"] = processCPU / gb;
}

constexpr std::uint64_t kBytesPerIteration = 256ull << 20;

// `batch` 0: each packet goes to send() on its own from the caller's thread
// (copied and posted). Otherwise: `batch` packets at a time are laid into one
// buffer and posted to the transport's queue, where each goes to the span
// send(), as the provider forwards one read of the TUN.
void relayUpload(benchmark::State& state, std::size_t batch) {
    Relay relay;
    // The peer reads everything; the sender keeps at most 2 MiB in flight,
    // well under the transport's 4 MiB ceiling.
    std::atomic<std::uint64_t> peerReceived{0};
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::condition_variable progressed;
    std::thread reader([&] {
        pthread_setname_np(pthread_self(), "peer");
        std::vector<std::uint8_t> buf(65536);
        try {
            while (!done.load()) {
                const std::size_t n = relay.session->readSome(buf);
                if (n == 0) break;
                peerReceived.fetch_add(n);
                progressed.notify_one();
            }
        } catch (const std::exception&) {  // the client went away at the end
        }
    });
    const Bytes packet(kPacket, 0x45);
    constexpr std::uint64_t kWindow = 2u << 20;
    std::uint64_t sent = 0;
    std::uint64_t total = 0;
    const double io0 = threadCPUSeconds(relay.ioThread.native_handle());
    const double p0 = processCPUSeconds();
    for (auto _ : state) {
        const std::uint64_t target = sent + kBytesPerIteration;
        while (sent < target) {
            if (relay.failed) break;
            if (sent - peerReceived.load(std::memory_order_relaxed) > kWindow) {
                std::unique_lock lock(mutex);
                progressed.wait_for(lock, std::chrono::milliseconds(1));
                continue;
            }
            if (batch == 0) {
                relay.transport->send(packet);
                sent += kFrame;
                continue;
            }
            Bytes bytes;
            bytes.reserve(batch * kPacket);
            for (std::size_t i = 0; i < batch; ++i) bytes.insert(bytes.end(), packet.begin(), packet.end());
            relay.transport->queue()->async([transport = relay.transport, bytes = std::move(bytes), batch] {
                for (std::size_t i = 0; i < batch; ++i)
                    transport->send(std::span<const std::uint8_t>(bytes).subspan(i * kPacket, kPacket));
            });
            sent += batch * kFrame;
        }
        while (peerReceived.load() < sent && !relay.failed) {
            std::unique_lock lock(mutex);
            progressed.wait_for(lock, std::chrono::milliseconds(1));
        }
        if (relay.failed) {
            state.SkipWithError("transport failed");
            break;
        }
        total += kBytesPerIteration;
    }
    report(state, total, threadCPUSeconds(relay.ioThread.native_handle()) - io0, processCPUSeconds() - p0);
    done = true;
    relay.transport->stop();  // the peer's read ends
    reader.join();
}

void BM_RelayUpload(benchmark::State& state) { relayUpload(state, 0); }
void BM_RelayUploadBatched(benchmark::State& state) { relayUpload(state, 32); }

void BM_RelayDownload(benchmark::State& state) {
    Relay relay;
    // 12 frames per write: 15408 bytes, one TLS record.
    const Bytes burst = frames(12);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        pthread_setname_np(pthread_self(), "peer");
        try {
            while (!done.load(std::memory_order_relaxed)) relay.session->write(burst);
        } catch (const std::exception&) {  // the client went away at the end
        }
    });
    std::uint64_t total = 0;
    const double io0 = threadCPUSeconds(relay.ioThread.native_handle());
    const double p0 = processCPUSeconds();
    for (auto _ : state) {
        relay.receiveTarget = relay.received.load() + kBytesPerIteration;
        relay.wait(relay.reached);
        if (relay.failed) {
            state.SkipWithError("transport failed");
            break;
        }
        total += kBytesPerIteration;
    }
    report(state, total, threadCPUSeconds(relay.ioThread.native_handle()) - io0, processCPUSeconds() - p0);
    done = true;
    relay.transport->stop();
    writer.join();
}

}  // namespace

BENCHMARK(BM_ProcessBufferReassembly);
BENCHMARK(BM_RelayUpload)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_RelayUploadBatched)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_RelayDownload)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

int main(int argc, char** argv) {
    // Own loopback, port 443 and trust store, as in the integration tests.
    auto entered = tavi::test::enterPrivateNetwork({.hosts = {{kHost, "127.0.0.1"}},
                                                    .trustedCertificatesPem = Relay::ca().certificatePem()});
    if (!entered) {
        std::cerr << "transport_bench: " << entered.error() << "\n";
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
