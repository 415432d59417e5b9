#pragma once
// The HTTPS listener: accepts connections and gives each to an HttpsSession.
//
// At most `maxConnections` client connections are open at once (a tunnel
// counts until it ends): at the cap the listener stops accepting and goes on
// when one closes, so a flood waits in the kernel's backlog instead of taking
// every file descriptor. An accept that fails (EMFILE, ENFILE, ENOBUFS) is
// retried after a pause that doubles up to a second, and a burst of failures
// is logged twice: when it starts and when it ends.

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "devserver/server_state.h"
#include "shared/error.h"

namespace tavi::devserver {

// A listening socket on `endpoint` (SO_REUSEADDR), or the system's error.
Result<boost::asio::ip::tcp::acceptor> listenOn(boost::asio::io_context& io,
                                                const boost::asio::ip::tcp::endpoint& endpoint);

class Listener {
public:
    Listener(boost::asio::ip::tcp::acceptor acceptor, boost::asio::ssl::context& tls, ServerState& state,
             std::size_t maxConnections);
    void start() { accept(); }

private:
    void accept();
    void acceptFailed(const boost::system::error_code& ec);
    // A connection's slot, held by its session; freeing it resumes a paused
    // listener.
    std::shared_ptr<void> takeSlot();

    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ssl::context& tls_;
    ServerState& state_;
    const std::size_t maxConnections_;
    std::shared_ptr<std::size_t> open_ = std::make_shared<std::size_t>(0);
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool accepting_ = false;
    boost::asio::steady_timer retry_;
    std::chrono::milliseconds backoff_{0};
    std::size_t failures_ = 0;
};

}  // namespace tavi::devserver
