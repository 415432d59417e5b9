/*
 * Runs an HTTPS server on one background thread that accepts connections and handles each in a
 * session looping through read, answer and write. The test thread changes routes and reads
 * recordings through the public methods, so routes, requests and held responses are shared under
 * one mutex. Sessions stay alive through the shared pointers in their pending handlers or in a
 * held response.
 */
#include "tests/support/https/scripted_https_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tavi::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The mutex guards routes, requests and held. The io context is declared first so that it is
// destroyed last, after the acceptor and the held sessions that use it.
struct ScriptedHttpsServer::Impl {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;

    mutable std::mutex mutex;
    std::map<std::string, ScriptedResponse> routes;
    std::vector<RecordedRequest> requests;
    std::vector<std::function<void()>> held;

    void accept();
};

namespace {

// Must be owned by a shared_ptr before start(), because each handler captures shared_from_this().
// When a step fails, no new handler is queued and the session ends with its last reference. Its
// members need no lock, as they are used only on the server thread once started.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, asio::ssl::context& tls, ScriptedHttpsServer::Impl& server)
        : stream_(std::move(socket), tls), server_(server) {}

    void start() {
        stream_.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->read();
        });
    }

private:
    void read() {
        // Clears the previous request's headers and body before the next parse on a kept-alive
        // connection. buffer_ is kept, since it may already hold the start of that next request.
        request_ = {};
        http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (!ec) self->answer();
        });
    }

    void answer() {
        // An absent header reads as an empty string, so the separate flags tell a missing header
        // from an empty one.
        RecordedRequest recorded{std::string(request_.method_string()), std::string(request_.target()),
                                 std::string(request_[http::field::content_type]),
                                 request_.find(http::field::authorization) != request_.end(),
                                 std::string(request_[http::field::authorization]), request_.body(),
                                 request_.find(http::field::content_length) != request_.end()};
        ScriptedResponse scripted{404, R"({"error":"not found"})"};
        bool hold = false;
        {
            // Recording comes before the lookup, so unmatched and dropped requests are recorded
            // too. The route is copied, which lets the lock go before any network work. Keys match
            // exactly, query string included: "GET /a" does not answer "GET /a?x=1".
            std::lock_guard lock(server_.mutex);
            server_.requests.push_back(recorded);
            const auto it = server_.routes.find(recorded.method + " " + recorded.target);
            if (it != server_.routes.end()) scripted = it->second;
            hold = scripted.hold;
        }
        // Checked before hold, so a response with both set is dropped at once.
        if (scripted.drop) {
            // No TLS close_notify either: the connection just ends.
            beast::error_code ignored;
            beast::get_lowest_layer(stream_).socket().close(ignored);
            return;
        }
        response_ = {};
        response_.version(request_.version());
        response_.result(scripted.status);
        if (!scripted.contentType.empty()) response_.set(http::field::content_type, scripted.contentType);
        if (!scripted.location.empty()) response_.set(http::field::location, scripted.location);
        response_.body() = scripted.body;
        // Needs the version set above, because HTTP/1.0 and 1.1 express keep-alive differently.
        response_.keep_alive(request_.keep_alive());
        response_.prepare_payload();
        if (hold) {
            std::lock_guard lock(server_.mutex);
            // The response is already built, so a later setRoute does not alter it. This
            // connection reads nothing more until released; others carry on.
            server_.held.push_back([self = shared_from_this()] { self->write(); });
        } else {
            write();
        }
    }

    void write() {
        http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            if (self->response_.keep_alive()) {
                self->read();
            } else {
                beast::error_code ignored;
                beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
            }
        });
    }

    beast::ssl_stream<beast::tcp_stream> stream_;
    ScriptedHttpsServer::Impl& server_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    http::response<http::string_body> response_;
};

}  // namespace

void ScriptedHttpsServer::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) return;
        std::make_shared<Session>(std::move(socket), tls, *this)->start();
        // Queues the next accept, which also keeps run() from returning while the server is idle.
        accept();
    });
}

ScriptedHttpsServer::ScriptedHttpsServer(const std::string& certificateFile, const std::string& keyFile, unsigned short port)
    : impl_(std::make_unique<Impl>()) {
    // Unreadable certificate files or an occupied port throw from these calls, before the thread
    // exists.
    impl_->tls.use_certificate_chain_file(certificateFile);
    impl_->tls.use_private_key_file(keyFile, asio::ssl::context::pem);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // Queued before the thread starts; with no work pending, run() would return immediately.
    impl_->accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

ScriptedHttpsServer::~ScriptedHttpsServer() {
    // Stop, then join, then clear: once the thread has ended nothing else uses held, so no lock is
    // needed.
    impl_->io.stop();
    impl_->thread.join();
    impl_->held.clear();
}

void ScriptedHttpsServer::setRoute(const std::string& method, const std::string& target, ScriptedResponse response) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[method + " " + target] = std::move(response);
}

std::vector<RecordedRequest> ScriptedHttpsServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

void ScriptedHttpsServer::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
}

void ScriptedHttpsServer::releaseHeld() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(impl_->mutex);
        // Taking the whole list under the lock means each response is sent once; ones held later
        // wait for the next call.
        held.swap(impl_->held);
    }
    // Posting makes the write run on the server thread, where the session's stream is used.
    for (auto& write : held) asio::post(impl_->io, std::move(write));
}

}  // namespace tavi::test
