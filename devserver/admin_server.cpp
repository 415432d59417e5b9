/*
 * Serves the admin endpoint over plain HTTP, one request per connection. The accept loop wraps
 * each socket in an AdminConnection, which reads a request, lets handle() answer it from the
 * shared ServerState, writes the reply and closes. Faults posted here replace the switches in that
 * state, and the other routes read or reset the account store and the tunnel it holds.
 */
#include "devserver/admin_server.h"

#include <iostream>
#include <memory>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace tavi::devserver {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::ordered_json;

namespace {

using AdminRequest = http::request<http::string_body>;
using AdminResponse = http::response<http::string_body>;

AdminResponse reply(unsigned status, const ordered_json& body, const AdminRequest& req) {
    AdminResponse res{static_cast<http::status>(status), req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(false);
    res.body() = body.dump() + "\n";
    // Sets Content-Length from the body, so it has to follow the last change to it.
    res.prepare_payload();
    return res;
}

ordered_json tunnelStatus(const ServerState& state) {
    ordered_json j;
    // Without a tunnel the reply is just {"active": false}. A tunnel that is present but no longer
    // active still reports its ids and counters.
    j["active"] = state.tunnel && state.tunnel->active();
    if (state.tunnel) {
        const auto& c = state.tunnel->counters();
        j["serverId"] = state.tunnel->plan().serverId;
        j["deviceId"] = state.tunnel->plan().deviceId;
        j["framesIn"] = c.framesIn;
        j["framesOut"] = c.framesOut;
        j["bytesIn"] = c.bytesIn;
        j["bytesOut"] = c.bytesOut;
    }
    return j;
}

AdminResponse handle(const AdminRequest& req, ServerState& state) {
    const std::string_view target(req.target().data(), req.target().size());
    const bool get = req.method() == http::verb::get;
    const bool post = req.method() == http::verb::post;
    if (target == "/faults" && get) return reply(200, toJson(state.faults), req);
    if (target == "/faults" && post) {
        // An empty body counts as {}. Exceptions are turned off, so bad JSON comes back as a
        // discarded value.
        auto json = nlohmann::json::parse(req.body().empty() ? "{}" : req.body(), nullptr, false);
        if (json.is_discarded()) return reply(400, {{"error", "faults: body is not JSON"}}, req);
        auto faults = parseFaults(json);
        if (!faults) return reply(400, {{"error", faults.error().localizedDescription}}, req);
        // Assigned only after parsing succeeded, so a rejected body leaves the current switches as
        // they were.
        state.faults = std::move(*faults);
        std::cerr << "devserver: faults now " << toJson(state.faults).dump() << '\n';
        return reply(200, toJson(state.faults), req);
    }
    if (target == "/codes" && get) {
        ordered_json codes = ordered_json::object();
        for (const auto& [email, code] : state.accounts.lastCodes()) codes[email] = code;
        return reply(200, codes, req);
    }
    if (target == "/sessions/expire" && post) {
        state.accounts.expireSessions();
        return reply(200, {{"ok", true}}, req);
    }
    if (target == "/status" && get) return reply(200, {{"tunnel", tunnelStatus(state)}}, req);
    // A known path with the wrong method also ends here, as does one with a query string, because
    // the whole target is compared.
    return reply(404, {{"error", "no such admin resource"}}, req);
}

// Each pending handler holds a shared_ptr to the connection, which keeps the stream, buffer and
// messages alive while Beast works on them. The ServerState is only referenced and must outlive
// it.
struct AdminConnection : std::enable_shared_from_this<AdminConnection> {
    AdminConnection(net::ip::tcp::socket s, ServerState& st) : stream(std::move(s)), state(st) {}

    void run() {
        // Set once, so the ten seconds cover reading the request and writing the reply together.
        stream.expires_after(std::chrono::seconds(10));
        http::async_read(stream, buffer, request, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->response = handle(self->request, self->state);
            http::async_write(self->stream, self->response, [self](beast::error_code, std::size_t) {
                beast::error_code ignored;
                // Ends the sending side after the reply; the socket itself closes when the last
                // shared_ptr goes.
                self->stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
            });
        });
    }

    beast::tcp_stream stream;
    ServerState& state;
    beast::flat_buffer buffer;
    AdminRequest request;
    AdminResponse response;
};

}  // namespace

AdminServer::AdminServer(net::ip::tcp::acceptor acceptor, ServerState& state)
    : acceptor_(std::move(acceptor)), state_(state) {}

void AdminServer::start() { accept(); }

void AdminServer::accept() {
    acceptor_.async_accept([this](beast::error_code ec, net::ip::tcp::socket socket) {
        // Closing the acceptor cancels the pending accept; returning here ends the loop without
        // touching this. Other errors cost one connection and accepting goes on.
        if (ec == net::error::operation_aborted) return;
        if (!ec) std::make_shared<AdminConnection>(std::move(socket), state_)->run();
        accept();
    });
}

}  // namespace tavi::devserver
