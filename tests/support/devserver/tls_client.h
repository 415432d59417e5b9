#pragma once
// The test's client side: real TLS to port 443 (of 127.0.0.1 unless told) with OpenSSL's default
// verify paths and a host name check (the private CA comes in through
// SSL_CERT_FILE), HTTP requests through Boost.Beast, and the raw tunnel
// bytes. Every operation is bounded by a time-out, so a misbehaving server
// fails the test instead of hanging it.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

namespace tavi::devserver::test {

struct HttpReply {
    unsigned status = 0;
    std::string body;
    std::string location;
    std::string error;  // transport failure, empty on success
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class TlsConnection {
public:
    explicit TlsConnection(std::string host = "api.tavi.test", const std::string& address = "127.0.0.1");

    // Connection or handshake failure, empty when connected.
    const std::string& error() const { return error_; }

    HttpReply request(boost::beast::http::verb method, const std::string& target,
                      const std::optional<nlohmann::json>& body = std::nullopt, const std::string& token = {});

    // Raw bytes, for the tunnel.
    bool write(std::string_view bytes);
    // Reads until `buffer` holds a full response header; returns it (the rest stays buffered).
    std::optional<std::string> readHeader();
    // The next frame's payload; none on end of stream, error or time-out (see `lastError`).
    std::optional<std::string> readFrame();
    const std::string& lastError() const { return lastError_; }

private:
    bool readMore();

    std::string host_;
    boost::asio::io_context io_;
    boost::asio::ssl::context tls_;
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream_;
    std::string buffer_;
    std::string error_;
    std::string lastError_;
};

// One request on a fresh connection.
HttpReply https(boost::beast::http::verb method, const std::string& target,
                const std::optional<nlohmann::json>& body = std::nullopt, const std::string& token = {},
                const std::string& host = "api.tavi.test", const std::string& address = "127.0.0.1");

// The exact upgrade request the client sends.
std::string upgradeRequest(const std::string& serverId, const std::string& accessKey,
                           const std::string& host = "api.tavi.test");

// Plain HTTP to the admin endpoint on 127.0.0.1:kAdminPort.
inline constexpr unsigned short kAdminPort = 9080;
HttpReply admin(boost::beast::http::verb method, const std::string& target, const std::string& body = {});

}  // namespace tavi::devserver::test
