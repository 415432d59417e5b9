#pragma once
// One client connection to the HTTPS listener: TLS handshake, then HTTP/1.1
// requests for the account API and the catalog until the client closes, or
// one tunnel upgrade after which the connection belongs to a TunnelSession.
// Deadlines: 15 s for the handshake, 120 s for each request and its answer,
// 2 s for the shutdown; a missed deadline closes the socket.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "devserver/server_state.h"

namespace tavi::devserver {

class HttpsSession : public std::enable_shared_from_this<HttpsSession> {
public:
    // `slot` is held as long as the connection is open, by this session or
    // the tunnel session it becomes.
    HttpsSession(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls, ServerState& state,
                 std::shared_ptr<void> slot = {});
    void run();

private:
    void readRequest();
    void onRequest(boost::beast::error_code ec);
    void upgradeTunnel(boost::beast::http::request<boost::beast::http::string_body> request);
    void respond(boost::beast::http::response<boost::beast::http::string_body> response);
    void shutdown();
    // Closes the socket once `timeout` passes (pending operations then fail),
    // unless another deadline replaces it first.
    void expireAfter(std::chrono::steady_clock::duration timeout);

    TlsStream stream_;
    boost::asio::steady_timer deadline_;
    std::uint64_t deadlineGeneration_ = 0;
    bool timedOut_ = false;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    ServerState& state_;
    std::shared_ptr<void> slot_;
    std::string peer_;
};

}  // namespace tavi::devserver
