// tavitunnel's socket as a client sees it: the real SocketServer and
// TunnelService, with a ConfigurationStore in a scratch folder and the real
// PacketTunnelProvider behind them, get a stream of length-prefixed requests
// in writes of any size (split points from the input), then the client's end
// of the stream. Every reply must be a well-formed frame of one JSON object.
//
// Each write waits for the replies to every request it completed (saves and
// removals are answered from the service's store thread), so the requests of
// different writes are handled in the order a client that waits would see.
// A request that is never answered is a fault.
//
// Only the tunnel's network is the scripted platform: an accepted start opens
// a connection that never becomes ready, so no packet leaves and the device is
// never created (its name, "tavifuzz0", is not the service's anyway).

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "fuzz/support/scratch_dir.h"
#include "fuzz/support/split_input.h"
#include "platform/network/fake_network_platform.h"
#include "platform/vpn/linux/linux_tunnel_provider_host.h"
#include "platform/vpn/linux/tunnel_interface.h"
#include "platform/vpn/service/configuration_store.h"
#include "platform/vpn/service/socket_server.h"
#include "platform/vpn/service/tunnel_lifecycle.h"
#include "platform/vpn/service/tunnel_service.h"
#include "platform/vpn/socket_protocol/message_frame.h"
#include "tunnel/provider/packet_tunnel_provider.h"

namespace {

using namespace tavi;

void check(bool condition) {
    if (!condition) std::abort();
}

// The group the socket is handed to: this process's own, so a run that is
// not root is served as well.
std::string ownGroup() {
    if (const group* g = ::getgrgid(::getgid())) return g->gr_name;
    return "root";
}

class Client {
public:
    explicit Client(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        check(fd_ >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        check(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    }
    ~Client() { ::close(fd_); }

    // Writes what the socket takes now; returns how much.
    std::size_t write(std::span<const std::uint8_t> bytes) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            check(errno == EAGAIN || errno == EPIPE || errno == ECONNRESET);
            if (errno != EAGAIN) closedByServer = true;
            return 0;
        }
        return static_cast<std::size_t>(n);
    }
    void endStream() { ::shutdown(fd_, SHUT_WR); }

    // Reads every reply byte there is; true if any came.
    bool read() {
        bool any = false;
        std::uint8_t buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                replies_.insert(replies_.end(), buffer, buffer + n);
                any = true;
                continue;
            }
            if (n == 0) closedByServer = true;
            else check(errno == EAGAIN || errno == ECONNRESET);
            if (n < 0 && errno == ECONNRESET) closedByServer = true;
            break;
        }
        takeReplies();
        return any;
    }

    bool closedByServer = false;
    std::size_t repliesWithId = 0;

private:
    // Each reply is a frame of one JSON object with an id, or a status event.
    void takeReplies() {
        std::size_t at = 0;
        while (replies_.size() - at >= vpn::kFrameHeaderSize) {
            const std::uint32_t length = vpn::decodeFrameHeader(replies_.data() + at);
            check(length <= vpn::kMaxMessageSize);
            if (replies_.size() - at - vpn::kFrameHeaderSize < length) break;
            const auto* body = replies_.data() + at + vpn::kFrameHeaderSize;
            if (verbose_) std::fprintf(stderr, "reply: %.*s\n", static_cast<int>(length), body);
            const auto reply = nlohmann::json::parse(body, body + length, nullptr, false);
            check(reply.is_object());
            if (reply.contains("event")) {
                check(reply["event"] == "status" && reply["status"].is_number_integer());
            } else {
                check(reply["id"].is_number_integer());
                check(reply.contains("result") != reply.contains("error"));
                if (reply.contains("error")) check(vpn::decodeError(reply["error"]).has_value());
                ++repliesWithId;
            }
            at += vpn::kFrameHeaderSize + length;
        }
        replies_.erase(replies_.begin(), replies_.begin() + static_cast<std::ptrdiff_t>(at));
    }

    int fd_ = -1;
    std::vector<std::uint8_t> replies_;
    // TAVI_FUZZ_VERBOSE=1 prints every reply, for writing seeds.
    const bool verbose_ = std::getenv("TAVI_FUZZ_VERBOSE") != nullptr;
};

struct Service {
    Service()
        : network(std::make_shared<platform::FakeNetworkPlatform>()),
          host(std::make_shared<vpn::LinuxTunnelProviderHost>(
              io.get_executor(), vpn::TunnelInterface::create(io.get_executor(), "tavifuzz0"))),
          tunnel(std::make_shared<vpn::TunnelLifecycle>(io.get_executor(), host,
                                                        PacketTunnelProvider::factory(network))),
          service(std::make_shared<service::TunnelService>(io, service::ConfigurationStore(stateDirectory()), tunnel)),
          server(std::make_shared<service::SocketServer>(io, socketPath(), ownGroup(), service)) {
        host->setCancelHandler([weak = std::weak_ptr(tunnel)](std::optional<Error> error) {
            if (auto tunnel = weak.lock()) tunnel->cancelTunnel(std::move(error));
        });
        service->setStatusListener([weak = std::weak_ptr(server)](vpn::VPNStatus status, const std::string& id) {
            if (auto s = weak.lock()) s->broadcastStatus(status, id);
        });
        check(server->listen().has_value());
    }

    // Runs whatever is ready on the service's loop and the tunnel's queues,
    // reading replies as they come, until nothing moves and the client has
    // `replies` answers (or was closed); waits for the store thread meanwhile.
    void settle(Client* client, std::size_t replies = 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            io.restart();
            std::size_t ran = io.poll();
            for (const auto& queue : network->queues()) ran += queue->runUntilIdle();
            if (client && client->read()) ++ran;
            if (ran > 0) continue;
            if (!client || client->closedByServer || client->repliesWithId >= replies) return;
            // A request unanswered for this long will never be.
            check(std::chrono::steady_clock::now() < deadline);
            io.restart();
            io.run_one_for(std::chrono::milliseconds(5));
        }
    }

    static std::filesystem::path stateDirectory() { return fuzz::scratchDir() / "state"; }
    static std::filesystem::path socketPath() { return fuzz::scratchDir() / "tavitunnel.sock"; }

    boost::asio::io_context io;
    std::shared_ptr<platform::FakeNetworkPlatform> network;
    std::shared_ptr<vpn::LinuxTunnelProviderHost> host;
    std::shared_ptr<vpn::TunnelLifecycle> tunnel;
    std::shared_ptr<service::TunnelService> service;
    std::shared_ptr<service::SocketServer> server;
};

// How many whole requests the service has in `sent`, each answered once; it
// reads no further than a length above the limit (the connection ends there).
std::size_t completeRequests(std::span<const std::uint8_t> sent) {
    std::size_t count = 0;
    while (sent.size() >= vpn::kFrameHeaderSize) {
        const std::uint32_t length = vpn::decodeFrameHeader(sent.data());
        if (length > vpn::kMaxMessageSize || sent.size() - vpn::kFrameHeaderSize < length) break;
        sent = sent.subspan(vpn::kFrameHeaderSize + length);
        ++count;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::splitInput({data, size});
    std::filesystem::remove_all(Service::stateDirectory());
    std::filesystem::create_directories(Service::stateDirectory());

    Service service;
    {
        Client client(Service::socketPath());
        service.settle(&client);  // accepted, the first read is waiting
        std::size_t written = 0;
        for (auto chunk : input.chunks) {
            while (!chunk.empty() && !client.closedByServer) {
                const std::size_t n = client.write(chunk);
                chunk = chunk.subspan(n);
                written += n;
                service.settle(&client, completeRequests(input.stream.first(written)));
            }
            if (client.closedByServer) break;
        }
        client.endStream();
        service.settle(&client);
        // The service closes a client whose stream ended.
        check(client.closedByServer);
    }

    // A tunnel the requests started goes down as at service shutdown.
    bool down = false;
    service.server->close();
    service.service->shutdown([&] { down = true; });
    service.settle(nullptr);
    check(down);
    return 0;
}
