// TLS straight on the socket, with the byte stream cut everywhere: both the
// client's connection and the server's stream (TlsSocketStream, as the
// devserver runs it) talk through a loopback relay that forwards one byte
// per send, or drains one byte at a time from a tiny receive buffer (the
// writer's socket fills and its writes stop mid-record), or cuts at odd
// places far beyond the socket buffers. Both directions carry data at once
// (and the server's stream meets a key update meanwhile); every byte must
// arrive intact and in order. The client's end of the stream, close_notify
// or TCP's FIN alone, comes after the last byte and is no error. Runs in a network and mount
// namespace of its own (root), trusting a private CA.

#include <condition_variable>
#include <future>
#include <mutex>
#include <random>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "platform/network/asio_network_platform.h"
#include "platform/network/tls_socket_stream.h"
#include "tests/integration/transport/cutting_relay.h"
#include "tests/support/tls_peer/private_network.h"
#include "tests/support/tls_peer/tls_test_peer.h"

namespace tavi::test {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using platform::ConnectionState;

const std::string kHost = "tunnel.tavi.test";
constexpr auto kBound = std::chrono::seconds(90);  // a busy 2-core machine, one byte per syscall

const TestCertificateAuthority& testCA() {
    static const TestCertificateAuthority ca("TaviVPN Cut Stream Test CA");
    return ca;
}

const auto* const kNetwork = testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment({
    .hosts = {{kHost, "127.0.0.1"}},
    .trustedCertificatesPem = testCA().certificatePem(),
}));

Bytes randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
    return bytes;
}

// Where a mismatch starts, for a readable failure instead of megabytes of bytes.
std::string firstDifference(const Bytes& got, const Bytes& expected) {
    const auto [a, b] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    if (a == got.end() && b == expected.end()) return "equal";
    return "differs at byte " + std::to_string(a - got.begin()) + " of " + std::to_string(got.size()) + " (expected " +
           std::to_string(expected.size()) + ")";
}

struct CutCase {
    const char* name;
    CutPattern pattern;
    std::size_t bytes;            // each way
    bool serverReleasesBuffers;   // as the devserver's API connections do
};

const CutCase kCuts[] = {
    {"OneBytePerSend", {.readSize = 65536, .piece = 1, .receiveBuffer = 0}, 256 * 1024, true},
    {"SlowReaderOneByteAtATime", {.readSize = 1, .piece = 1, .receiveBuffer = 2048}, 192 * 1024, false},
    {"OddCutsBeyondTheSocketBuffers", {.readSize = 4093, .piece = 1021, .receiveBuffer = 4096}, 12 * 1024 * 1024,
     false},
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutStream : public testing::TestWithParam<CutCase> {};

// ---------------------------------------------------------------------------
// The client's connection against the blocking OpenSSL test peer.

// Collects what the connection receives, on its queue.
struct Downloaded {
    std::mutex mutex;
    std::condition_variable changed;
    Bytes bytes;
    bool ended = false;
    std::optional<Error> error;

    bool waitFor(std::size_t size) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kBound, [&] { return bytes.size() >= size || ended || error; });
    }
};

void receiveAll(const std::shared_ptr<platform::Connection>& connection, std::size_t total, Downloaded& into) {
    connection->receive(1, 32768, [connection, total, &into](std::span<const std::uint8_t> bytes, bool complete,
                                                               std::optional<Error> error) {
        bool more;
        {
            std::lock_guard lock(into.mutex);
            into.bytes.insert(into.bytes.end(), bytes.begin(), bytes.end());
            into.ended = complete;
            into.error = error;
            more = !complete && !error && into.bytes.size() < total;
        }
        into.changed.notify_all();
        if (more) receiveAll(connection, total, into);
    });
}

// The connection on an io_context thread, through the relay on port 443 to
// the test peer on a port of its own.
struct ClientRig {
    explicit ClientRig(CutPattern pattern) : relay(peer.port(), pattern, 443) {}
    ~ClientRig() {
        connection->cancel();
        connection.reset();
        guard.reset();
        if (thread.joinable()) thread.join();
    }

    // Started, TLS established at both ends.
    void connect() {
        connection->setStateUpdateHandler([&, once = false](const ConnectionState& s) mutable {
            if (s.kind != ConnectionState::Kind::preparing && !std::exchange(once, true)) settled.set_value(s);
        });
        thread = std::thread([this] { io.run(); });
        connection->start();
        auto accepted = peer.accept(kBound);
        ASSERT_TRUE(accepted.has_value()) << accepted.error();
        session = std::move(*accepted);
        session->setTimeout(kBound);
        auto state = settled.get_future();
        ASSERT_EQ(state.wait_for(kBound), std::future_status::ready);
        ASSERT_EQ(state.get().kind, ConnectionState::Kind::ready);
    }
    // Runs `work` on the connection's queue and waits for it.
    void onQueue(std::function<void()> work) {
        std::promise<void> done;
        queue->async([&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    TlsTestPeer peer{testCA().issue({kHost}), 0};
    CuttingRelay relay;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    platform::AsioNetworkPlatform platform{io};
    std::shared_ptr<platform::SerialQueue> queue = platform.makeSerialQueue("ru.tavivpn.cuts");
    std::shared_ptr<platform::Connection> connection = platform.makeConnection(kHost, 443, queue);
    std::promise<ConnectionState> settled;  // the first state after preparing
    std::unique_ptr<TlsPeerSession> session;
    std::thread thread;
};

TEST_P(CutStream, ClientConnectionGetsAndSendsEveryByteInOrder) {
    const CutCase& c = GetParam();
    const Bytes upload = randomBytes(c.bytes, 1);
    const Bytes download = randomBytes(c.bytes, 2);
    ClientRig rig(c.pattern);
    ASSERT_NO_FATAL_FAILURE(rig.connect());

    // Everything is queued at once, so the connection writes while it reads.
    std::mutex mutex;
    std::vector<std::size_t> completed;
    std::size_t errors = 0;
    std::size_t messages = 0;
    Downloaded downloaded;
    rig.onQueue([&] {
        std::size_t offset = 0;
        for (std::size_t i = 0; offset < upload.size(); ++i) {
            ++messages;
            const std::size_t size = std::min<std::size_t>(1 + (i * 7919) % 20000, upload.size() - offset);
            rig.connection->send(std::span(upload).subspan(offset, size), [&, i](std::optional<Error> e) {
                std::lock_guard lock(mutex);
                completed.push_back(i);
                if (e) ++errors;
            });
            offset += size;
        }
        receiveAll(rig.connection, download.size(), downloaded);
    });

    rig.session->write(download);
    const Bytes uploaded = rig.session->readExactly(upload.size());
    EXPECT_EQ(firstDifference(uploaded, upload), "equal");
    ASSERT_TRUE(downloaded.waitFor(download.size()));
    {
        std::lock_guard lock(downloaded.mutex);
        EXPECT_EQ(firstDifference(downloaded.bytes, download), "equal");
        EXPECT_FALSE(downloaded.error) << *downloaded.error;
    }
    // The peer has every byte, so every write has returned and its
    // completions are queued before this.
    rig.onQueue([] {});
    std::lock_guard lock(mutex);
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(completed.size(), messages);
    for (std::size_t i = 0; i < completed.size(); ++i) ASSERT_EQ(completed[i], i);
}

// The end of the stream, cut into single bytes as well, comes after the last
// byte and is no error, with close_notify or with TCP's FIN alone.
struct EndCase {
    const char* name;
    bool closeNotify;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class CutStreamEnd : public testing::TestWithParam<EndCase> {};

TEST_P(CutStreamEnd, ClientConnectionSeesTheEndAfterTheLastByte) {
    ClientRig rig({.readSize = 65536, .piece = 1, .receiveBuffer = 0});
    ASSERT_NO_FATAL_FAILURE(rig.connect());
    const Bytes last = randomBytes(40000, 5);
    rig.session->write(last);
    if (GetParam().closeNotify) {
        rig.session->close();
    } else {
        rig.session.reset();  // the socket closes, nothing more is said
    }
    Downloaded downloaded;
    rig.onQueue([&] { receiveAll(rig.connection, SIZE_MAX, downloaded); });
    ASSERT_TRUE(downloaded.waitFor(SIZE_MAX));
    std::lock_guard lock(downloaded.mutex);
    EXPECT_EQ(firstDifference(downloaded.bytes, last), "equal");
    EXPECT_TRUE(downloaded.ended);
    EXPECT_FALSE(downloaded.error) << *downloaded.error;
}

INSTANTIATE_TEST_SUITE_P(Ends, CutStreamEnd,
                         testing::Values(EndCase{"CloseNotify", true}, EndCase{"TcpCloseAlone", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The server's stream (the devserver's TLS) against Asio's OpenSSL stream as
// the client.

ssl::context serverContext() {
    const TestCertificate certificate = testCA().issue({kHost});
    ssl::context context(ssl::context::tls_server);
    context.use_certificate(asio::buffer(certificate.certificatePem), ssl::context::pem);
    context.use_private_key(asio::buffer(certificate.privateKeyPem), ssl::context::pem);
    return context;
}

ssl::context clientContext() {
    ssl::context context(ssl::context::tls_client);
    context.add_certificate_authority(asio::buffer(testCA().certificatePem()));
    context.set_verify_mode(ssl::verify_peer);
    return context;
}

// The outcome of one side: what it read, and the errors of its steps.
struct Side {
    Bytes received;
    boost::system::error_code handshake, write, read, end;
};

TEST_P(CutStream, ServerStreamGetsAndSendsEveryByteInOrder) {
    const CutCase& c = GetParam();
    const Bytes upload = randomBytes(c.bytes, 3);
    const Bytes download = randomBytes(c.bytes, 4);

    asio::io_context io;
    ssl::context serverTls = serverContext();
    ssl::context clientTls = clientContext();
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    CuttingRelay relay(acceptor.local_endpoint().port(), c.pattern);

    std::optional<platform::TlsSocketStream> server;
    Side serverSide, clientSide;
    std::promise<void> serverDone, clientDone;
    serverSide.received.resize(upload.size());
    clientSide.received.resize(download.size());

    acceptor.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
        ASSERT_FALSE(ec) << ec.message();
        // A small send buffer: nearly every record meets a full socket.
        socket.set_option(asio::socket_base::send_buffer_size(4096));
        server.emplace(std::move(socket), serverTls);
        server->releaseBuffersWhenIdle(c.serverReleasesBuffers);
        server->async_handshake(ssl::stream_base::server, [&](boost::system::error_code ec) {
            serverSide.handshake = ec;
            if (ec) return serverDone.set_value();
            auto pending = std::make_shared<int>(2);
            auto finish = [&, pending] {
                if (--*pending > 0) return;
                // After its data, close_notify; the client answers with its own.
                server->async_shutdown([&](boost::system::error_code ec) {
                    serverSide.end = ec;
                    serverDone.set_value();
                });
            };
            asio::async_write(*server, asio::buffer(download), [&, finish](boost::system::error_code ec, std::size_t) {
                serverSide.write = ec;
                finish();
            });
            asio::async_read(*server, asio::buffer(serverSide.received),
                             [&, finish](boost::system::error_code ec, std::size_t) {
                                 serverSide.read = ec;
                                 finish();
                             });
        });
    });

    ssl::stream<tcp::socket> client(io, clientTls);
    SSL_set_tlsext_host_name(client.native_handle(), kHost.c_str());
    client.set_verify_callback(ssl::host_name_verification(kHost));
    const tcp::endpoint relayEndpoint(asio::ip::address_v4::loopback(), relay.port());
    client.next_layer().async_connect(relayEndpoint, [&](boost::system::error_code ec) {
        ASSERT_FALSE(ec) << ec.message();
        client.async_handshake(ssl::stream_base::client, [&](boost::system::error_code ec) {
            clientSide.handshake = ec;
            if (ec) return clientDone.set_value();
            // A TLS 1.3 key update, asking for the server's too, while the
            // server's writes are stuck behind a full socket.
            SSL_key_update(client.native_handle(), SSL_KEY_UPDATE_REQUESTED);
            asio::async_write(client, asio::buffer(upload),
                              [&](boost::system::error_code ec, std::size_t) { clientSide.write = ec; });
            asio::async_read(client, asio::buffer(clientSide.received), [&](boost::system::error_code ec, std::size_t) {
                clientSide.read = ec;
                if (ec) return clientDone.set_value();
                // The server's close_notify follows its data.
                static std::uint8_t extra;
                client.async_read_some(asio::buffer(&extra, 1), [&](boost::system::error_code ec, std::size_t) {
                    clientSide.end = ec;
                    client.async_shutdown([&](boost::system::error_code) { clientDone.set_value(); });
                });
            });
        });
    });

    std::thread thread([&] { io.run(); });
    const bool finished = serverDone.get_future().wait_for(kBound) == std::future_status::ready &&
                          clientDone.get_future().wait_for(kBound) == std::future_status::ready;
    if (!finished) {
        asio::post(io, [&] {
            if (server) server->socket().close();
            client.next_layer().close();
        });
    }
    thread.join();
    ASSERT_TRUE(finished);

    EXPECT_FALSE(serverSide.handshake) << serverSide.handshake.message();
    EXPECT_FALSE(serverSide.write) << serverSide.write.message();
    EXPECT_FALSE(serverSide.read) << serverSide.read.message();
    EXPECT_FALSE(serverSide.end) << serverSide.end.message();  // the client's close_notify came
    EXPECT_EQ(firstDifference(serverSide.received, upload), "equal");
    EXPECT_FALSE(clientSide.handshake) << clientSide.handshake.message();
    EXPECT_FALSE(clientSide.write) << clientSide.write.message();
    EXPECT_FALSE(clientSide.read) << clientSide.read.message();
    EXPECT_EQ(clientSide.end, asio::error::eof) << clientSide.end.message();
    EXPECT_EQ(firstDifference(clientSide.received, download), "equal");
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutStream, testing::ValuesIn(kCuts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavi::test
