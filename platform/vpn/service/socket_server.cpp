#include "platform/vpn/service/socket_server.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <iostream>
#include <map>
#include <span>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <openssl/crypto.h>

#include "platform/vpn/linux/posix_error.h"
#include "platform/vpn/socket_protocol/message_frame.h"
#include "platform/vpn/socket_protocol/message_parse.h"
#include "platform/vpn/socket_protocol/saved_configuration.h"
#include "platform/vpn/service/peer_credentials.h"
#include "platform/vpn/service/request_errors.h"

namespace tavi::service {

using Json = nlohmann::ordered_json;
using boost::asio::local::stream_protocol;

namespace {

// Overwrites a JSON value's strings before it goes: a request may hold the
// access key. Iterative: a request may nest as deep as its megabyte allows.
template <typename AnyJson>
void wipeStrings(AnyJson& root) {
    std::vector<AnyJson*> pending{&root};
    while (!pending.empty()) {
        AnyJson* value = pending.back();
        pending.pop_back();
        if (value->is_string()) {
            auto& text = value->template get_ref<std::string&>();
            OPENSSL_cleanse(text.data(), text.size());
        } else if (value->is_structured()) {
            for (auto& item : *value) pending.push_back(&item);
        }
    }
}
}  // namespace

class ClientSession : public std::enable_shared_from_this<ClientSession> {
public:
    ClientSession(stream_protocol::socket socket, std::weak_ptr<SocketServer> server, uid_t uid,
                  std::chrono::milliseconds deadline)
        : socket_(std::move(socket)), server_(std::move(server)), uid_(uid), deadline_(deadline),
          timer_(socket_.get_executor()), writeTimer_(socket_.get_executor()) {}

    ~ClientSession() { OPENSSL_cleanse(inbox_.data(), inbox_.size()); }

    uid_t uid() const { return uid_; }
    // What this connection holds of the server's memory budgets.
    std::size_t held(ClientMemory::Pool pool) const {
        if (closed_) return 0;
        return pool == ClientMemory::input ? inbox_.capacity() + handlingBytes_ : queuedBytes_;
    }

    void start() {
        admitted_ = true;
        socket_.non_blocking(true);
        armDeadline();  // the first message must come in time
        readMore();
    }
    // Too many connections: told so, then closed.
    void turnAway(Error reason) {
        admitted_ = false;
        send(Json{{"id", 0}, {"error", vpn::encodeError(reason)}}, /*thenClose=*/true);
    }
    // A peer the service does not serve: told why at once, and every request
    // it sends gets the same answer. The connection stays open until the
    // peer closes it, so the reason is read, never lost to a reset.
    void refuse(Error reason) {
        refusal_ = std::move(reason);
        socket_.non_blocking(true);
        send(Json{{"id", 0}, {"error", vpn::encodeError(*refusal_)}});
        armDeadline();
        readMore();
    }
    bool admitted() const { return admitted_; }

    // Queues one message; the connection closes once it is written when `thenClose`.
    void send(const Json& message, bool thenClose = false) {
        if (closed_) return;
        std::string body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (body.size() > vpn::kMaxMessageSize) {
            // The client could not read it: answer the request with an error instead.
            body = Json{{"id", message.value("id", 0)}, {"error", vpn::encodeError(replyTooLargeError())}}.dump();
        }
        auto header = vpn::encodeFrameHeader(static_cast<std::uint32_t>(body.size()));
        std::string frame;
        frame.reserve(header.size() + body.size());
        frame.append(header.begin(), header.end());
        frame += body;
        queuedBytes_ += frame.size();
        queue_.push_back(std::move(frame));
        closeAfterWrite_ = closeAfterWrite_ || thenClose;
        recharge();
        if (!writing_) writeNext();
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        timer_.cancel();
        writeTimer_.cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
        OPENSSL_cleanse(inbox_.data(), inbox_.size());
        std::vector<std::uint8_t>().swap(inbox_);
        if (!writing_) std::deque<std::string>().swap(queue_);  // else once the aborted write returns
        recharge();
        if (auto server = server_.lock()) server->removeClient(this);
    }

    // There may be room again: handle what waits, read what comes.
    void resume() {
        if (closed_) return;
        handleInbox();
        readMore();
    }

private:
    void armDeadline() {
        timer_.expires_after(deadline_);
        timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->close();  // a message begun and not finished, or none at all
        });
    }

    void recharge() {
        auto server = server_.lock();
        for (const auto pool : {ClientMemory::input, ClientMemory::output}) {
            const std::size_t now = held(pool);
            if (now == charged_[pool]) continue;
            if (server) server->charge(pool, uid_, charged_[pool], now);
            charged_[pool] = now;
        }
    }

    // Waits for the socket to become readable and then reads into the
    // server's one buffer: a client holds no read buffer of its own while it
    // is idle, so thousands of connections cost little memory.
    void readMore() {
        if (reading_ || closed_) return;
        reading_ = true;
        socket_.async_wait(stream_protocol::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
            self->reading_ = false;
            if (ec) return self->close();
            self->readAvailable();
        });
    }

    void readAvailable() {
        auto server = server_.lock();
        if (!server || closed_) return close();
        // No room: the bytes wait in the socket, this client waits for room.
        if (!server->roomFor(*this, ClientMemory::input)) return server->waitForRoom(weak_from_this());
        auto& chunk = server->readChunk_;
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(boost::asio::buffer(chunk), ec);
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return readMore();
        if (ec) return close();
        received(std::span<std::uint8_t>(chunk.data(), n));
    }

    // Bytes are kept as they come; complete frames are found as they arrive
    // (an oversized length closes the connection at once) and wait in the
    // inbox to be handled.
    void received(std::span<std::uint8_t> bytes) {
        const bool hadPartial = inbox_.size() > framesEnd_;
        makeRoomInInbox(bytes.size());
        inbox_.insert(inbox_.end(), bytes.begin(), bytes.end());
        OPENSSL_cleanse(bytes.data(), bytes.size());
        std::size_t newFrames = 0;
        while (inbox_.size() - framesEnd_ >= vpn::kFrameHeaderSize) {
            const std::uint32_t length = vpn::decodeFrameHeader(inbox_.data() + framesEnd_);
            if (length > vpn::kMaxMessageSize) return close();
            if (inbox_.size() - framesEnd_ - vpn::kFrameHeaderSize < length) break;
            framesEnd_ += vpn::kFrameHeaderSize + length;
            ++newFrames;
        }
        if (inbox_.size() > framesEnd_) {
            if (newFrames > 0 || !hadPartial) armDeadline();  // a new message has begun: it has its own time
        } else if (newFrames > 0) {
            timer_.cancel();
        }
        recharge();
        handleInbox();
        readMore();
    }

    // Grows the inbox as a vector would, but never past the end of the frame
    // being read once its length is known: a message of a megabyte holds a
    // megabyte, not two. The old buffer is wiped before it goes.
    void makeRoomInInbox(std::size_t more) {
        const std::size_t needed = inbox_.size() + more;
        if (needed <= inbox_.capacity()) return;
        std::size_t grown = std::max(needed, 2 * inbox_.capacity());
        if (inbox_.size() - framesEnd_ >= vpn::kFrameHeaderSize) {
            const std::size_t frameEnd =
                framesEnd_ + vpn::kFrameHeaderSize + vpn::decodeFrameHeader(inbox_.data() + framesEnd_);
            grown = std::max(needed, std::min(grown, frameEnd));
        }
        std::vector<std::uint8_t> bigger;
        bigger.reserve(grown);
        bigger.assign(inbox_.begin(), inbox_.end());
        OPENSSL_cleanse(inbox_.data(), inbox_.size());
        inbox_.swap(bigger);
    }

    // Handles the complete frames at the front of the inbox, one request at
    // a time: the next only once the one before has been answered and the
    // client has taken its earlier replies, and while its user has room.
    void handleInbox() {
        if (handlingInbox_) return;  // an answer given while a request is dispatched
        handlingInbox_ = true;
        std::size_t used = 0;
        while (!closed_ && !handling_ && used < framesEnd_ && queuedBytes_ < vpn::kMaxMessageSize) {
            auto server = server_.lock();
            if (!server) break;
            if (!server->roomFor(*this, ClientMemory::output)) {
                server->waitForRoom(weak_from_this());
                break;
            }
            const std::uint32_t length = vpn::decodeFrameHeader(inbox_.data() + used);
            const std::span<std::uint8_t> body(inbox_.data() + used + vpn::kFrameHeaderSize, length);
            used += vpn::kFrameHeaderSize + length;
            handling_ = true;
            handlingBytes_ = length;  // what its handling holds, until the answer
            dispatch(body);
            if (closed_) break;  // the inbox is wiped and gone
            OPENSSL_cleanse(body.data(), body.size());
        }
        handlingInbox_ = false;
        if (closed_ || used == 0) return;
        inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(used));
        framesEnd_ -= used;
        // A large message handled leaves no large buffer behind.
        if (inbox_.capacity() > 2 * inbox_.size() + SocketServer::kReadChunk) {
            std::vector<std::uint8_t> kept(inbox_.begin(), inbox_.end());
            OPENSSL_cleanse(inbox_.data(), inbox_.size());
            inbox_.swap(kept);
        }
        recharge();
    }

    void dispatch(std::span<const std::uint8_t> body) {
        auto parsed = vpn::parseMessage(body);
        nlohmann::json request = parsed ? std::move(*parsed) : nlohmann::json();
        struct Wipe {
            nlohmann::json& json;
            ~Wipe() { wipeStrings(json); }
        } wipe{request};
        if (!parsed && parsed.error() == vpn::MessageParseFailure::tooDeep)
            return answered(Json{{"id", 0}, {"error", vpn::encodeError(requestTooDeepError(vpn::kMaxMessageDepth))}});
        std::int64_t id = 0;
        if (request.is_object()) {
            if (auto it = request.find("id"); it != request.end() && it->is_number_integer() && it->get<std::int64_t>() > 0)
                id = it->get<std::int64_t>();
        }
        if (id == 0) return answered(Json{{"id", 0}, {"error", vpn::encodeError(malformedRequestError())}});
        if (refusal_) return answered(Json{{"id", id}, {"error", vpn::encodeError(*refusal_)}});
        auto server = server_.lock();
        if (!server) return;
        server->service_->handle(request, [weak = weak_from_this(), id](Result<Json> result) {
            auto self = weak.lock();
            if (!self) return;
            if (result)
                self->answered(Json{{"id", id}, {"result", std::move(*result)}});
            else
                self->answered(Json{{"id", id}, {"error", vpn::encodeError(result.error())}});
        });
    }

    // The request being handled has its answer: the next may go.
    void answered(const Json& reply) {
        handling_ = false;
        handlingBytes_ = 0;
        send(reply);
        if (!handlingInbox_) resume();
    }

    void writeNext() {
        if (queue_.empty() || closed_) {
            writing_ = false;
            if (closeAfterWrite_) close();
            return;
        }
        writing_ = true;
        // A reply must be taken in time once its write has begun.
        writeTimer_.expires_after(deadline_);
        writeTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->close();
        });
        boost::asio::async_write(socket_, boost::asio::buffer(queue_.front()),
                                 [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                     self->writeTimer_.cancel();
                                     if (ec || self->closed_) {
                                         self->writing_ = false;
                                         std::deque<std::string>().swap(self->queue_);
                                         return self->close();
                                     }
                                     self->queuedBytes_ -= self->queue_.front().size();
                                     self->queue_.pop_front();
                                     self->recharge();
                                     self->writeNext();
                                     self->resume();  // replies taken: the next request may go
                                 });
    }

    stream_protocol::socket socket_;
    std::weak_ptr<SocketServer> server_;
    uid_t uid_;
    std::chrono::milliseconds deadline_;
    boost::asio::steady_timer timer_;       // the message being read
    boost::asio::steady_timer writeTimer_;  // the reply being taken
    std::vector<std::uint8_t> inbox_;       // received bytes; [0, framesEnd_) are complete frames
    std::size_t framesEnd_ = 0;
    std::deque<std::string> queue_;
    std::size_t queuedBytes_ = 0;
    std::size_t handlingBytes_ = 0;
    std::size_t charged_[2] = {0, 0};  // held() of each pool as last told to the server
    bool handling_ = false;       // a request dispatched and not yet answered
    bool handlingInbox_ = false;  // handleInbox() is on the stack
    bool reading_ = false;
    bool writing_ = false;
    bool closeAfterWrite_ = false;
    bool closed_ = false;
    bool admitted_ = false;
    std::optional<Error> refusal_;
};

SocketServer::SocketServer(boost::asio::io_context& io, std::filesystem::path path, std::string groupName,
                           std::shared_ptr<TunnelService> service, std::chrono::milliseconds deadline)
    : io_(io),
      path_(std::move(path)),
      groupName_(std::move(groupName)),
      service_(std::move(service)),
      acceptor_(io),
      deadline_(deadline),
      retryTimer_(io),
      releaseTimer_(io) {}

SocketServer::~SocketServer() { close(); }

Result<void> SocketServer::listen() {
    struct stat existing {};
    if (::lstat(path_.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode))
            return std::unexpected(Error{vpn::kPOSIXErrorDomain, EEXIST, path_.string() + " exists and is not a socket"});
        stream_protocol::socket probe(io_);
        boost::system::error_code ec;
        probe.connect(stream_protocol::endpoint(path_.string()), ec);
        if (!ec)
            return std::unexpected(Error{vpn::kPOSIXErrorDomain, EADDRINUSE, "another process is serving " + path_.string()});
        ::unlink(path_.c_str());  // left by a process that is gone
    }

    boost::system::error_code ec;
    acceptor_.open(stream_protocol(), ec);
    if (!ec) {
        // Created 0600 and then opened up, so no one outside slips in between.
        const mode_t previous = ::umask(0177);
        acceptor_.bind(stream_protocol::endpoint(path_.string()), ec);
        ::umask(previous);
    }
    if (ec) return std::unexpected(vpn::posixError(ec.value()));
    bound_ = true;

    if (const auto gid = groupID(groupName_)) {
        if (::chown(path_.c_str(), static_cast<uid_t>(-1), *gid) < 0 || ::chmod(path_.c_str(), 0660) < 0)
            return std::unexpected(vpn::posixError(errno));
    }
    acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(vpn::posixError(ec.value()));
    accept();
    return ok();
}

void SocketServer::accept() {
    acceptor_.async_accept([weak = weak_from_this()](const boost::system::error_code& ec, stream_protocol::socket socket) {
        auto self = weak.lock();
        if (!self || ec == boost::asio::error::operation_aborted || !self->acceptor_.is_open()) return;
        if (ec) return self->acceptFailed(ec);
        if (self->acceptFailures_ > 0) {
            std::cerr << "tavitunnel: accept works again after " << self->acceptFailures_ << " failures\n";
            self->acceptFailures_ = 0;
        }
        self->retryPause_ = std::chrono::milliseconds(0);
        const int fd = socket.native_handle();
        auto peer = peerCredentials(fd);
        const uid_t uid = peer ? peer->uid : static_cast<uid_t>(-1);
        auto client = std::make_shared<ClientSession>(std::move(socket), self, uid, self->deadline_);
        const bool full = self->clientsOf(uid) >= kMaxClientsPerUser ||
                          (self->clients_.size() >= kMaxClients && !self->makeRoomFor(uid));
        self->clients_.push_back(client);
        if (!peer || !peerAllowed(*peer, self->groupName_)) {
            client->refuse(Error{vpn::kPOSIXErrorDomain, EACCES,
                                 "Службу туннеля могут использовать только root и участники группы " +
                                     self->groupName_ + "."});
        } else if (full) {
            client->turnAway(Error{vpn::kPOSIXErrorDomain, EUSERS, "Слишком много подключений к службе туннеля."});
        } else {
            client->start();
        }
        self->accept();
    });
}

void SocketServer::acceptFailed(const boost::system::error_code& ec) {
    // Out of descriptors and the like: try again after a pause that grows,
    // and say so once per burst rather than on every try.
    if (acceptFailures_++ == 0) std::cerr << "tavitunnel: accept: " << ec.message() << "; retrying with a pause\n";
    retryPause_ = std::min(std::max(retryPause_ * 2, std::chrono::milliseconds(10)), std::chrono::milliseconds(1000));
    retryTimer_.expires_after(retryPause_);
    retryTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (auto self = weak.lock(); self && !ec) self->accept();
    });
}

bool SocketServer::makeRoomFor(uid_t uid) {
    // The user with the most connections gives up its oldest one, as long as
    // it holds more than the newcomer's user would: a flood from some users
    // never shuts out one that holds a few (the application).
    std::map<uid_t, std::size_t> held;
    for (const auto& client : clients_) ++held[client->uid()];
    const auto heaviest = std::ranges::max_element(held, {}, [](const auto& entry) { return entry.second; });
    if (heaviest == held.end() || heaviest->second <= held[uid] + 1) return false;
    const uid_t victim = heaviest->first;
    const auto oldest = std::ranges::find_if(clients_, [victim](const auto& client) { return client->uid() == victim; });
    (*oldest)->close();
    return true;
}

std::size_t SocketServer::clientsOf(uid_t uid) const {
    std::size_t n = 0;
    for (const auto& client : clients_) n += client->uid() == uid ? 1 : 0;
    return n;
}

void SocketServer::charge(ClientMemory::Pool pool, uid_t uid, std::size_t before, std::size_t after) {
    memory_.charge(pool, uid, before, after);
    peakSinceRelease_ = std::max(peakSinceRelease_, memory_.heldInAll());
    if (after >= before) return;
    if (!memory_.atShare(pool, uid)) toldAtShare_.erase({uid, pool});
    if (!waitingForRoom_.empty() && !resumePosted_) {
        // Resumed from the loop, never from inside whatever released the memory.
        resumePosted_ = true;
        boost::asio::post(io_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->resumeWaiting();
        });
    }
    if (memory_.heldInAll() <= kReleaseBelow && peakSinceRelease_ >= kReleaseAfterPeak) releaseMemoryLater();
}

bool SocketServer::roomFor(const ClientSession& client, ClientMemory::Pool pool) {
    const uid_t uid = client.uid();
    const char* what = pool == ClientMemory::input ? "requests" : "replies";
    if (memory_.atShare(pool, uid)) {
        if (!toldAtShare_[{uid, pool}])
            std::cerr << "tavitunnel: user " << uid << " holds its share of memory for " << what
                      << "; its connections wait\n";
        toldAtShare_[{uid, pool}] = true;
        return false;
    }
    while (memory_.spent(pool)) {
        const auto victim = memory_.heavierThan(pool, uid);
        if (!victim) return false;
        std::shared_ptr<ClientSession> largest;
        for (const auto& other : clients_)
            if (other->uid() == *victim && (!largest || other->held(pool) > largest->held(pool))) largest = other;
        if (!largest || largest->held(pool) == 0) return false;  // what it holds is being handled
        std::cerr << "tavitunnel: memory for " << what << " is spent; closing a connection of user " << *victim
                  << " that holds " << largest->held(pool) << " bytes of it\n";
        largest->close();
    }
    return true;
}

void SocketServer::waitForRoom(std::weak_ptr<ClientSession> client) { waitingForRoom_.push_back(std::move(client)); }

void SocketServer::resumeWaiting() {
    resumePosted_ = false;
    for (auto& weak : std::exchange(waitingForRoom_, {}))
        if (auto client = weak.lock()) client->resume();
}

void SocketServer::releaseMemoryLater() {
    // Once the load has gone, the freed pages go back to the system rather
    // than staying with the process until the next flood. Coalesced: the
    // heap is walked once for a burst, not at every release.
    peakSinceRelease_ = memory_.heldInAll();
    releaseTimer_.expires_after(std::chrono::milliseconds(200));
    releaseTimer_.async_wait([](const boost::system::error_code& ec) {
        if (!ec) ::malloc_trim(0);
    });
}

void SocketServer::broadcastStatus(vpn::VPNStatus status, const std::string& identifier) {
    Json event{{"event", "status"}, {"status", static_cast<int>(status)}};
    if (!identifier.empty()) event["identifier"] = identifier;
    for (auto clients = clients_; auto& client : clients)
        if (client->admitted()) client->send(event);
}

void SocketServer::removeClient(ClientSession* client) {
    clients_.remove_if([client](const auto& c) { return c.get() == client; });
}

void SocketServer::close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retryTimer_.cancel();
    releaseTimer_.cancel();
    for (auto clients = clients_; auto& client : clients) client->close();
    if (bound_) {
        ::unlink(path_.c_str());
        bound_ = false;
    }
}

}  // namespace tavi::service
