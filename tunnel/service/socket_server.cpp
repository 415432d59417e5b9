#include "tunnel/service/socket_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <iostream>
#include <map>
#include <span>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <openssl/crypto.h>

#include "platform/vpn/linux/posix_error.h"
#include "platform/vpn/socket_protocol/message_frame.h"
#include "platform/vpn/socket_protocol/saved_configuration.h"
#include "tunnel/service/peer_credentials.h"
#include "tunnel/service/service_errors.h"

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
          timer_(socket_.get_executor()) {}

    ~ClientSession() { OPENSSL_cleanse(inbox_.data(), inbox_.size()); }

    uid_t uid() const { return uid_; }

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
    int nativeHandle() { return socket_.native_handle(); }

    // Queues one message; the connection closes once it is written when `thenClose`.
    void send(const Json& message, bool thenClose = false) {
        if (closed_) return;
        std::string body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (body.size() > vpn::kMaxMessageSize) {
            // The client could not read it: answer the request with an error instead.
            body = Json{{"id", message.value("id", 0)}, {"error", vpn::encodeError(replyTooLargeError())}}.dump();
        }
        auto header = vpn::encodeFrameHeader(static_cast<std::uint32_t>(body.size()));
        std::string frame(header.begin(), header.end());
        frame += body;
        queuedBytes_ += frame.size();
        if (queuedBytes_ > SocketServer::kMaxQueuedBytes) return close();
        queue_.push_back(std::move(frame));
        closeAfterWrite_ = closeAfterWrite_ || thenClose;
        if (!writing_) writeNext();
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        timer_.cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
        if (auto server = server_.lock()) server->removeClient(this);
    }

private:
    void armDeadline() {
        timer_.expires_after(deadline_);
        timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->close();  // a message begun and not finished, or none at all
        });
    }

    // Waits for the socket to become readable and then reads into the
    // server's one buffer: a client holds no read buffer of its own while it
    // is idle, so thousands of connections cost little memory.
    void readMore() {
        socket_.async_wait(stream_protocol::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec) return self->close();
            self->readAvailable();
        });
    }

    void readAvailable() {
        auto server = server_.lock();
        if (!server || closed_) return close();
        auto& chunk = server->readChunk_;
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(boost::asio::buffer(chunk), ec);
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return readMore();
        if (ec) return close();
        received(std::span<std::uint8_t>(chunk.data(), n));
    }

    // Bytes are kept as they come, up to one whole frame; each complete frame
    // is handled and its bytes wiped.
    void received(std::span<std::uint8_t> bytes) {
        const bool hadPartial = !inbox_.empty();
        inbox_.insert(inbox_.end(), bytes.begin(), bytes.end());
        OPENSSL_cleanse(bytes.data(), bytes.size());
        bool handled = false;
        std::size_t used = 0;
        while (!closed_ && inbox_.size() - used >= vpn::kFrameHeaderSize) {
            const std::uint32_t length = vpn::decodeFrameHeader(inbox_.data() + used);
            if (length > vpn::kMaxMessageSize) return close();
            if (inbox_.size() - used - vpn::kFrameHeaderSize < length) break;
            dispatch(std::span<const std::uint8_t>(inbox_.data() + used + vpn::kFrameHeaderSize, length));
            used += vpn::kFrameHeaderSize + length;
            handled = true;
        }
        if (closed_) return;
        OPENSSL_cleanse(inbox_.data(), used);
        inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(used));
        if (inbox_.empty()) {
            inbox_.shrink_to_fit();  // an idle client holds no buffer
            if (handled) timer_.cancel();
        } else if (handled || !hadPartial) {
            armDeadline();  // a new message has begun: it has its own time
        }
        readMore();
    }

    void dispatch(std::span<const std::uint8_t> body) {
        auto request = nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
        struct Wipe {
            decltype(request)& json;
            ~Wipe() { wipeStrings(json); }
        } wipe{request};
        std::int64_t id = 0;
        if (request.is_object()) {
            if (auto it = request.find("id"); it != request.end() && it->is_number_integer() && it->get<std::int64_t>() > 0)
                id = it->get<std::int64_t>();
        }
        if (id == 0) return send(Json{{"id", 0}, {"error", vpn::encodeError(malformedRequestError())}});
        if (refusal_) return send(Json{{"id", id}, {"error", vpn::encodeError(*refusal_)}});
        auto server = server_.lock();
        if (!server) return;
        server->service_->handle(request, [weak = weak_from_this(), id](Result<Json> result) {
            auto self = weak.lock();
            if (!self) return;
            if (result)
                self->send(Json{{"id", id}, {"result", std::move(*result)}});
            else
                self->send(Json{{"id", id}, {"error", vpn::encodeError(result.error())}});
        });
    }

    void writeNext() {
        if (queue_.empty() || closed_) {
            writing_ = false;
            if (closeAfterWrite_) close();
            return;
        }
        writing_ = true;
        boost::asio::async_write(socket_, boost::asio::buffer(queue_.front()),
                                 [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                     if (ec) return self->close();
                                     self->queuedBytes_ -= self->queue_.front().size();
                                     self->queue_.pop_front();
                                     self->writeNext();
                                 });
    }

    stream_protocol::socket socket_;
    std::weak_ptr<SocketServer> server_;
    uid_t uid_;
    std::chrono::milliseconds deadline_;
    boost::asio::steady_timer timer_;
    std::vector<std::uint8_t> inbox_;
    std::deque<std::string> queue_;
    std::size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool closeAfterWrite_ = false;
    bool closed_ = false;
    bool admitted_ = false;
    std::optional<Error> refusal_;
};

SocketServer::SocketServer(boost::asio::io_context& io, std::filesystem::path path, std::string groupName,
                           std::shared_ptr<TunnelService> service, std::chrono::milliseconds messageDeadline)
    : io_(io),
      path_(std::move(path)),
      groupName_(std::move(groupName)),
      service_(std::move(service)),
      acceptor_(io),
      messageDeadline_(messageDeadline),
      retryTimer_(io) {}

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
        auto client = std::make_shared<ClientSession>(std::move(socket), self, uid, self->messageDeadline_);
        const bool full = self->clientsOf(uid) >= kMaxClientsPerUser ||
                          (self->clients_.size() >= kMaxClients && !self->makeRoomFor(uid));
        self->clients_.push_back(client);
        if (!peer || !peerAllowed(*peer, self->groupName_)) {
            client->refuse(Error{vpn::kPOSIXErrorDomain, EACCES,
                                 "Only root and members of the group " + self->groupName_ +
                                     " may use the tunnel service"});
        } else if (full) {
            client->turnAway(Error{vpn::kPOSIXErrorDomain, EUSERS, "Too many connections to the tunnel service"});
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
    for (auto clients = clients_; auto& client : clients) client->close();
    if (bound_) {
        ::unlink(path_.c_str());
        bound_ = false;
    }
}

}  // namespace tavi::service
