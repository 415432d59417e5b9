/*
 * Drives asynchronous Asio and Beast operations to completion one at a time on the calling thread,
 * so tests can use them as blocking calls. A TLS connection is opened in the constructor, then
 * carries either whole HTTP exchanges or raw bytes. The raw readers share one buffer, which keeps
 * whatever arrived beyond the header or frame just returned. Transport failures come back as text
 * or an empty optional, not as exceptions.
 */
#include "tests/support/devserver/tls_client.h"

#include <chrono>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>


namespace tavi::devserver::test {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kTimeout = std::chrono::seconds(5);

// Runs one asynchronous operation to completion. The tcp_stream's deadline
// guarantees it completes.
template <typename Start>
beast::error_code await(net::io_context& io, Start start) {
    // The handler writes to this local by reference, which works because run() returns only after
    // the handler has finished.
    beast::error_code result;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    // A finished run() leaves the context stopped; without restart() the next run() would return
    // at once and the operation would never complete.
    io.restart();
    io.run();
    return result;
}

HttpReply failed(std::string error) {
    HttpReply r;
    r.error = std::move(error);
    return r;
}

// A missing Location header reads as an empty string, and the error stays empty whatever the
// status, so a 404 still counts as a successful transport.
HttpReply toReply(const http::response<http::string_body>& res) {
    return HttpReply{res.result_int(), res.body(), std::string(res[http::field::location]), {}};
}

}  // namespace

// The address must be an IP literal, since make_address throws on anything else and no name is
// looked up. The host serves only for SNI, the certificate check and the Host header, so a test
// can reach a local server under its public name.
TlsConnection::TlsConnection(std::string host, const std::string& address)
    : host_(std::move(host)), tls_(net::ssl::context::tls_client), stream_(io_, tls_) {
    tls_.set_default_verify_paths();
    stream_.set_verify_mode(net::ssl::verify_peer);
    stream_.set_verify_callback(net::ssl::host_name_verification(host_));
    // SNI travels in the ClientHello, so it has to be set before the handshake.
    SSL_set_tlsext_host_name(stream_.native_handle(), host_.c_str());

    auto& tcp = beast::get_lowest_layer(stream_);
    tcp.expires_after(kTimeout);
    const net::ip::tcp::endpoint server{net::ip::make_address(address), 443};
    if (auto ec = await(io_, [&](auto h) { tcp.async_connect(server, h); })) {
        error_ = "connect: " + ec.message();
        return;
    }
    // Renews the deadline, so the handshake gets its own five seconds instead of what the connect
    // left over.
    tcp.expires_after(kTimeout);
    if (auto ec = await(io_, [&](auto h) { stream_.async_handshake(net::ssl::stream_base::client, h); })) {
        error_ = "handshake: " + ec.message();
    }
}

HttpReply TlsConnection::request(http::verb method, const std::string& target,
                                 const std::optional<nlohmann::json>& body, const std::string& token) {
    // A failed connect or handshake is reported again on each call, without touching the stream.
    if (!error_.empty()) return failed(error_);
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, host_);
    req.set(http::field::content_type, "application/json");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    if (body) req.body() = body->dump();
    // Sets Content-Length from the body, so it must follow the body assignment.
    req.prepare_payload();

    auto& tcp = beast::get_lowest_layer(stream_);
    tcp.expires_after(kTimeout);
    if (auto ec = await(io_, [&](auto h) { http::async_write(stream_, req, h); })) return failed(ec.message());
    // Local to this call: bytes read past the response are dropped with it and do not reach
    // buffer_, which the raw readers use.
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    tcp.expires_after(kTimeout);
    if (auto ec = await(io_, [&](auto h) { http::async_read(stream_, buffer, res, h); })) {
        return failed(ec.message());
    }
    return toReply(res);
}

bool TlsConnection::write(std::string_view bytes) {
    beast::get_lowest_layer(stream_).expires_after(kTimeout);
    auto ec = await(io_, [&](auto h) { net::async_write(stream_, net::buffer(bytes.data(), bytes.size()), h); });
    if (ec) lastError_ = ec.message();
    return !ec;
}

// Appends whatever one read delivers to buffer_. It does not go through await, which discards the
// byte count. Bytes that arrive together with an error still count as progress, so the caller
// parses them before the next read reports the failure.
bool TlsConnection::readMore() {
    char chunk[65536];
    std::size_t got = 0;
    beast::get_lowest_layer(stream_).expires_after(kTimeout);
    beast::error_code result;
    stream_.async_read_some(net::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
        result = ec;
        got = n;
    });
    io_.restart();
    io_.run();
    buffer_.append(chunk, got);
    if (result) lastError_ = result.message();
    return got > 0 || !result;
}

std::optional<std::string> TlsConnection::readHeader() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore()) return std::nullopt;
    }
    // The four bytes of the blank line belong to the header; what follows stays buffered as the
    // start of the first frame.
    std::string head = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    return head;
}

std::optional<std::string> TlsConnection::readFrame() {
    for (;;) {
        if (buffer_.size() >= 4) {
            const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data());
            const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
            // Waits for the prefix and the whole payload: with prefix 00 00 00 05 and 6 bytes
            // buffered, 9 are needed, so it reads on. A zero length yields an empty string, which
            // differs from nullopt.
            if (buffer_.size() >= 4 + length) {
                std::string payload = buffer_.substr(4, length);
                buffer_.erase(0, 4 + length);
                return payload;
            }
        }
        if (!readMore()) return std::nullopt;
    }
}

HttpReply https(http::verb method, const std::string& target, const std::optional<nlohmann::json>& body,
                const std::string& token, const std::string& host, const std::string& address) {
    // A connect failure is not checked here because request() returns it in the reply's error.
    TlsConnection connection(host, address);
    return connection.request(method, target, body, token);
}

std::string upgradeRequest(const std::string& serverId, const std::string& accessKey, const std::string& host) {
    return "POST /v1/tunnel/" + serverId + " HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: Upgrade\r\nUpgrade: tavivpn/1\r\nAuthorization: Bearer " + accessKey +
           "\r\nContent-Length: 0\r\n\r\n";
}

HttpReply admin(http::verb method, const std::string& target, const std::string& body) {
    net::io_context io;
    beast::tcp_stream stream(io);
    // Set once, so connect, write and read share a single five-second limit.
    stream.expires_after(kTimeout);
    const net::ip::tcp::endpoint endpoint{net::ip::address_v4::loopback(), kAdminPort};
    if (auto ec = await(io, [&](auto h) { stream.async_connect(endpoint, h); })) return failed(ec.message());
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = body;
    req.prepare_payload();
    if (auto ec = await(io, [&](auto h) { http::async_write(stream, req, h); })) return failed(ec.message());
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    if (auto ec = await(io, [&](auto h) { http::async_read(stream, buffer, res, h); })) {
        return failed(ec.message());
    }
    return toReply(res);
}

}  // namespace tavi::devserver::test
