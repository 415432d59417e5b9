#pragma once
// The HTTPS listener: accepts connections and gives each to an HttpsSession.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "devserver/server_state.h"
#include "shared/error.h"

namespace tavi::devserver {

// A listening socket on `endpoint` (SO_REUSEADDR), or the system's error.
Result<boost::asio::ip::tcp::acceptor> listenOn(boost::asio::io_context& io,
                                                const boost::asio::ip::tcp::endpoint& endpoint);

class Listener {
public:
    Listener(boost::asio::ip::tcp::acceptor acceptor, boost::asio::ssl::context& tls, ServerState& state)
        : acceptor_(std::move(acceptor)), tls_(tls), state_(state) {}
    void start() { accept(); }

private:
    void accept();

    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ssl::context& tls_;
    ServerState& state_;
};

}  // namespace tavi::devserver
