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
// connection; unreadable JSON, nesting deeper than the protocol uses, or a
// request without a usable id/op gets an error reply. Request contents are
// never logged (start options carry the access key), and the bytes of each
// request are wiped once it is handled.
//
// Each connection's requests are handled one at a time, in the order they
// came: the next waits, as the bytes it came in, until the one before has
// its answer (a start sent right behind a save finds it), and until the
// client has taken the replies already waiting for it.
//
// Bounded whatever clients do:
// - connections: at most kMaxClients, kMaxClientsPerUser of one user, the
//   rest told so and closed, except that a user with few connections takes
//   the place of the oldest connection of the user with the most;
// - time: a client must send its first message, and finish any message it
//   has begun, within `deadline`; a reply or event must be taken within the
//   same time once its write has begun, or the client is closed;
// - memory: everything held for clients comes out of two budgets
//   (ClientMemory): input (bytes read, requests waiting or being handled)
//   and output (replies and events not yet taken), each with a share that
//   one user may hold. A client whose user is at its input share, or finds
//   the input budget spent, is not read; one whose user is at its output
//   share, or that has not taken its earlier replies, has its next request
//   wait. When a budget is spent, the user holding the most of it gives up
//   its heaviest connection to a user that holds less (as with places).
//   Memory is given back to the system once the load has gone.
// Clients read into one shared buffer, so an idle one holds none; a failing
// accept is retried after a growing pause and logged once per burst.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "platform/vpn/service/client_memory.h"
#include "platform/vpn/service/tunnel_service.h"
#include "shared/error.h"

namespace tavi::service {

class ClientSession;

class SocketServer : public std::enable_shared_from_this<SocketServer> {
public:
    static constexpr std::chrono::seconds kMessageDeadline{10};

    SocketServer(boost::asio::io_context& io, std::filesystem::path path, std::string groupName,
                 std::shared_ptr<TunnelService> service, std::chrono::milliseconds deadline = kMessageDeadline);
    ~SocketServer();

    // Binds the socket (mode 0660, group `groupName` when it exists, else
    // 0600) and starts accepting. Refuses to replace a socket that something
    // still listens on, and any path that is not a socket.
    Result<void> listen();
    void close();

    // {"event": "status", "status": n, "identifier": "..."} to every client.
    void broadcastStatus(vpn::VPNStatus status, const std::string& identifier);

    static constexpr std::size_t kMaxClients = 256;
    static constexpr std::size_t kMaxClientsPerUser = 32;
    static constexpr ClientMemory::Limits kInputLimits{24 * 1024 * 1024, 4 * 1024 * 1024};
    static constexpr ClientMemory::Limits kOutputLimits{16 * 1024 * 1024, 4 * 1024 * 1024};

private:
    friend class ClientSession;
    void accept();
    void acceptFailed(const boost::system::error_code& ec);
    void removeClient(ClientSession* client);
    std::size_t clientsOf(uid_t uid) const;
    bool makeRoomFor(uid_t uid);

    // Memory: a client's holding in `pool` went from `before` to `after` bytes.
    void charge(ClientMemory::Pool pool, uid_t uid, std::size_t before, std::size_t after);
    // Whether `client` may take more of `pool` (read, or have its next
    // request handled); closes heavier users' connections when it is spent.
    bool roomFor(const ClientSession& client, ClientMemory::Pool pool);
    void waitForRoom(std::weak_ptr<ClientSession> client);
    void resumeWaiting();
    void releaseMemoryLater();
    // Freed memory goes back to the system once the held bytes fall below
    // kReleaseBelow after having reached kReleaseAfterPeak.
    static constexpr std::size_t kReleaseBelow = 256 * 1024;
    static constexpr std::size_t kReleaseAfterPeak = 4 * 1024 * 1024;

    boost::asio::io_context& io_;
    std::filesystem::path path_;
    std::string groupName_;
    std::shared_ptr<TunnelService> service_;
    boost::asio::local::stream_protocol::acceptor acceptor_;
    std::chrono::milliseconds deadline_;
    boost::asio::steady_timer retryTimer_;
    std::chrono::milliseconds retryPause_{0};
    std::size_t acceptFailures_ = 0;
    std::list<std::shared_ptr<ClientSession>> clients_;
    ClientMemory memory_{kInputLimits, kOutputLimits};
    std::size_t peakSinceRelease_ = 0;
    std::map<std::pair<uid_t, int>, bool> toldAtShare_;  // logged once while a user stays at a share
    std::vector<std::weak_ptr<ClientSession>> waitingForRoom_;
    bool resumePosted_ = false;
    boost::asio::steady_timer releaseTimer_;
    // Every client reads into this, one at a time (the loop has one thread).
    static constexpr std::size_t kReadChunk = 64 * 1024;
    std::array<std::uint8_t, kReadChunk> readChunk_{};
    bool bound_ = false;
};

}  // namespace tavi::service
