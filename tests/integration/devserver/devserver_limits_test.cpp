// The reference server under a flood of connections: it keeps to its cap of
// open connections, does not spin or flood its log when accept fails for
// lack of file descriptors, and serves again as soon as the flood is gone.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "devserver_process.h"
#include "tests/support/devserver/tls_client.h"

namespace tavi::devserver::test {
namespace {

using boost::beast::http::verb;
using namespace std::chrono_literals;

// `count` TCP connections to 127.0.0.1:443 that never start TLS.
class IdleConnections {
public:
    explicit IdleConnections(int count) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(443);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // The kernel completes the handshake from its backlog whether or
            // not the server has accepted.
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                fds_.push_back(fd);
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    ~IdleConnections() { closeAll(); }
    void closeAll() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }
    std::size_t size() const { return fds_.size(); }

private:
    std::vector<int> fds_;
};

std::size_t openFiles(pid_t pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The catalog, asked for until it comes (the server may still be draining
// its backlog) or five seconds have passed.
HttpReply catalogSoon() {
    HttpReply reply;
    for (int attempt = 0; attempt < 50 && reply.status != 200; ++attempt) {
        reply = https(verb::get, "/v1/catalog");
        if (reply.status != 200) std::this_thread::sleep_for(100ms);
    }
    return reply;
}

TEST(DevserverLimits, HoldsNoMoreConnectionsThanItsCap) {
    DevserverProcess server;
    server.start({.extraArgs = {"--max-connections", "8"}, .maxOpenFiles = std::nullopt});
    ASSERT_TRUE(server.ready());
    const std::size_t baseline = openFiles(server.pid());
    {
        IdleConnections flood(40);
        ASSERT_EQ(flood.size(), 40u);
        std::this_thread::sleep_for(500ms);  // let the server take what it will
        EXPECT_LE(openFiles(server.pid()), baseline + 8);
        flood.closeAll();
    }
    // Each closed connection frees its place; the backlog drains and a real
    // client is served.
    const HttpReply reply = catalogSoon();
    EXPECT_EQ(reply.status, 200u) << reply.error;
    server.stop();
}

TEST(DevserverLimits, OutOfFileDescriptorsBacksOffQuietlyAndRecovers) {
    DevserverProcess server;
    server.start({.extraArgs = {}, .maxOpenFiles = 48});
    ASSERT_TRUE(server.ready());
    {
        IdleConnections flood(120);
        std::this_thread::sleep_for(1500ms);
        const std::string log = server.log();
        EXPECT_EQ(count(log, "devserver: accept: "), 1u) << log;
        flood.closeAll();
    }
    const HttpReply reply = catalogSoon();
    EXPECT_EQ(reply.status, 200u) << reply.error;
    // The backlog left by the flood may run the server out of descriptors
    // again while it drains (more often on a busy machine); each such burst
    // is still one line when it starts and one when it ends.
    const std::string log = server.log();
    EXPECT_GE(count(log, "accept works again"), 1u) << log;
    EXPECT_EQ(count(log, "accept works again"), count(log, "devserver: accept: ")) << log;
    server.stop();
}

}  // namespace
}  // namespace tavi::devserver::test
