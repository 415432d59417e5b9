#pragma once
// The loopback-only admin endpoint (plain HTTP on 127.0.0.1) through which
// tests change the fault switches at run time and read what the server did:
//   GET  /faults            the current switches
//   POST /faults            replace them (JSON body; {} resets)
//   GET  /codes             {"<email>": "<last code>", ...}
//   POST /sessions/expire   end every session token (the next request gets 401)
//   GET  /status            the running tunnel session, if any

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "devserver/server_state.h"

namespace tavi::devserver {

class AdminServer {
public:
    AdminServer(boost::asio::ip::tcp::acceptor acceptor, ServerState& state);
    void start();

private:
    void accept();

    boost::asio::ip::tcp::acceptor acceptor_;
    ServerState& state_;
};

}  // namespace tavi::devserver
