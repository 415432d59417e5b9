#pragma once
// The service's Unix socket: accepts clients that peerAllowed() admits, reads
// length-prefixed JSON requests (at most 1 MiB each), hands them to the
// TunnelService and writes the replies; status events go to every client.
//
// A peer outside root and the group is told so, and every request of it is
// refused with the same error; its connection stays open until the peer
// closes it, so the reason always arrives.
//
// A client's faults stay with that client: an oversized length closes its
// connection; unreadable JSON or a request without a usable id/op gets an
// error reply; a client that stops reading while its queue grows past a bound
// is closed. Request contents are never logged (start options carry the
// access key), and the bytes of each request are wiped once it is handled.
//
// Bounded whatever clients do: a message's body is kept as it arrives, never
// allocated from its announced length; a client must send its first message,
// and finish any message it has begun, within `messageDeadline`; at most
// kMaxClients connections are served, kMaxClientsPerUser of one user, the
// rest told so and closed, except that a user with few connections takes the
// place of the oldest connection of the user with the most; clients read into
// one shared buffer; a failing accept is retried after a growing pause and
// logged once per burst.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "shared/error.h"
#include "tunnel/service/tunnel_service.h"

namespace tavi::service {

class ClientSession;

class SocketServer : public std::enable_shared_from_this<SocketServer> {
public:
    static constexpr std::chrono::seconds kMessageDeadline{10};

    SocketServer(boost::asio::io_context& io, std::filesystem::path path, std::string groupName,
                 std::shared_ptr<TunnelService> service,
                 std::chrono::milliseconds messageDeadline = kMessageDeadline);
    ~SocketServer();

    // Binds the socket (mode 0660, group `groupName` when it exists, else
    // 0600) and starts accepting. Refuses to replace a socket that something
    // still listens on, and any path that is not a socket.
    Result<void> listen();
    void close();

    // {"event": "status", "status": n, "identifier": "..."} to every client.
    void broadcastStatus(vpn::VPNStatus status, const std::string& identifier);

    // Largest reply/event backlog kept for a client that does not read.
    static constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;
    static constexpr std::size_t kMaxClients = 256;
    static constexpr std::size_t kMaxClientsPerUser = 32;

private:
    friend class ClientSession;
    void accept();
    void acceptFailed(const boost::system::error_code& ec);
    void removeClient(ClientSession* client);
    std::size_t clientsOf(uid_t uid) const;
    bool makeRoomFor(uid_t uid);

    boost::asio::io_context& io_;
    std::filesystem::path path_;
    std::string groupName_;
    std::shared_ptr<TunnelService> service_;
    boost::asio::local::stream_protocol::acceptor acceptor_;
    std::chrono::milliseconds messageDeadline_;
    boost::asio::steady_timer retryTimer_;
    std::chrono::milliseconds retryPause_{0};
    std::size_t acceptFailures_ = 0;
    std::list<std::shared_ptr<ClientSession>> clients_;
    // Every client reads into this, one at a time (the loop has one thread).
    static constexpr std::size_t kReadChunk = 64 * 1024;
    std::array<std::uint8_t, kReadChunk> readChunk_{};
    bool bound_ = false;
};

}  // namespace tavi::service
