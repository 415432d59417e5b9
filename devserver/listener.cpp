/*
 * Opens listening sockets and keeps one accept pending while connection slots are free. accept()
 * can be entered from start(), its own completion, the retry timer or a freed slot, and its first
 * check makes surplus calls harmless. The counters are plain values without locks, so all of this
 * has to run on one thread.
 */
#include "devserver/listener.h"

#include <algorithm>
#include <iostream>
#include <memory>

#include "devserver/https_session.h"

namespace tavi::devserver {
namespace net = boost::asio;

Result<net::ip::tcp::acceptor> listenOn(net::io_context& io, const net::ip::tcp::endpoint& endpoint) {
    net::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    const auto where = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    const auto failed = [&](const char* step) {
        return std::unexpected(Error{"POSIX", ec.value(), std::string(step) + " " + where + ": " + ec.message()});
    };
    if (acceptor.open(endpoint.protocol(), ec)) return failed("open");
    // Must come before bind, which otherwise can fail after a restart while old connections linger
    // in TIME_WAIT.
    if (acceptor.set_option(net::socket_base::reuse_address(true), ec)) return failed("SO_REUSEADDR");
    if (acceptor.bind(endpoint, ec)) return failed("bind");
    if (acceptor.listen(net::socket_base::max_listen_connections, ec)) return failed("listen");
    return acceptor;
}

Listener::Listener(net::ip::tcp::acceptor acceptor, net::ssl::context& tls, ServerState& state,
                   std::size_t maxConnections)
    : acceptor_(std::move(acceptor)),
      tls_(tls),
      state_(state),
      maxConnections_(maxConnections),
      retry_(acceptor_.get_executor()) {}

std::shared_ptr<void> Listener::takeSlot() {
    ++*open_;
    std::weak_ptr<bool> alive = alive_;
    // A shared_ptr runs its deleter even for a null pointer, so dropping the last copy frees the
    // slot. That can happen after the Listener is gone, so the count is shared and `this` is used
    // only while alive_ exists.
    return std::shared_ptr<void>(nullptr, [this, alive, open = open_](void*) {
        --*open;
        if (alive.lock()) accept();
    });
}

void Listener::accept() {
    if (accepting_ || *open_ >= maxConnections_) return;
    accepting_ = true;
    acceptor_.async_accept([this](boost::system::error_code ec, net::ip::tcp::socket socket) {
        accepting_ = false;
        if (ec == net::error::operation_aborted) return;
        if (ec) return acceptFailed(ec);
        if (failures_ > 0) {
            std::cerr << "devserver: accept works again after " << failures_ << " failures\n";
            failures_ = 0;
        }
        backoff_ = std::chrono::milliseconds(0);
        std::make_shared<HttpsSession>(std::move(socket), tls_, state_, takeSlot())->run();
        accept();
    });
}

void Listener::acceptFailed(const boost::system::error_code& ec) {
    if (failures_++ == 0) std::cerr << "devserver: accept: " << ec.message() << "; retrying with a pause\n";
    // The pauses run 10, 20, 40 and so on to 640, then 1000 ms; a successful accept resets them.
    backoff_ = std::min(std::max(backoff_ * 2, std::chrono::milliseconds(10)), std::chrono::milliseconds(1000));
    retry_.expires_after(backoff_);
    retry_.async_wait([this](const boost::system::error_code& waited) {
        if (!waited) accept();
    });
}

}  // namespace tavi::devserver
