#include "devserver/listener.h"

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
    if (acceptor.set_option(net::socket_base::reuse_address(true), ec)) return failed("SO_REUSEADDR");
    if (acceptor.bind(endpoint, ec)) return failed("bind");
    if (acceptor.listen(net::socket_base::max_listen_connections, ec)) return failed("listen");
    return acceptor;
}

void Listener::accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, net::ip::tcp::socket socket) {
        if (ec == net::error::operation_aborted) return;
        if (ec) {
            std::cerr << "devserver: accept: " << ec.message() << '\n';
        } else {
            std::make_shared<HttpsSession>(std::move(socket), tls_, state_)->run();
        }
        accept();
    });
}

}  // namespace tavi::devserver
