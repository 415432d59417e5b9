#pragma once
// The server side of a TLS connection for tests, driven step by step from the
// test with literal bytes: a blocking OpenSSL server on a TCP listener.
//
//   TlsTestPeer peer(ca.issue({"tunnel.tavi.test"}));   // listens on 127.0.0.1:443
//   ... start the client ...
//   auto session = peer.accept();                       // TCP accept + TLS handshake
//   std::string request = (*session)->readRequest();    // through CR LF CR LF
//   (*session)->write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
//
// Every write is one SSL_write: a write of up to 16 KiB is one TLS record and
// normally reaches the client as one read, so several frames written
// together arrive packed. writeInPieces() sends one record per piece (down to
// one byte). Not reading at all lets the client's writes back up. close()
// ends the stream cleanly (close_notify, then FIN).
//
// Reads and writes give up after the session's timeout (10 s by default) and
// throw, so a broken test fails instead of hanging.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/tls_peer/test_certificate_authority.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tavi::test {

class TlsPeerSession {
public:
    TlsPeerSession(SSL* ssl, int fd);
    ~TlsPeerSession();
    TlsPeerSession(const TlsPeerSession&) = delete;
    TlsPeerSession& operator=(const TlsPeerSession&) = delete;

    // Bytes up to and including the first CR LF CR LF; what follows stays
    // buffered for the next reads.
    std::string readRequest();
    // Exactly `count` bytes.
    std::vector<std::uint8_t> readExactly(std::size_t count);
    // Whatever one read yields (at least one byte), or 0 at the end of the
    // stream.
    std::size_t readSome(std::span<std::uint8_t> into);
    // Reads and discards until the client closes; true if it did within
    // `timeout`.
    bool waitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    void write(std::span<const std::uint8_t> bytes);
    void write(std::string_view bytes);
    // One SSL_write per piece of `pieceSize` bytes.
    void writeInPieces(std::span<const std::uint8_t> bytes, std::size_t pieceSize);
    // close_notify, then FIN; the socket stays open for waitForClose().
    void close();

    void setTimeout(std::chrono::milliseconds timeout);
    // The negotiated protocol and cipher, e.g. "TLSv1.3 TLS_AES_256_GCM_SHA384".
    std::string protocolAndCipher() const;

private:
    SSL* ssl_;
    int fd_;
    std::vector<std::uint8_t> pending_;  // read ahead by readRequest
};

class TlsTestPeer {
public:
    explicit TlsTestPeer(const TestCertificate& certificate, std::uint16_t port = 443,
                         const std::string& address = "127.0.0.1");
    ~TlsTestPeer();
    TlsTestPeer(const TlsTestPeer&) = delete;
    TlsTestPeer& operator=(const TlsTestPeer&) = delete;

    std::uint16_t port() const { return port_; }
    // The next client, TLS established; or OpenSSL's reason when the
    // handshake fails (e.g. the client refused the certificate).
    std::expected<std::unique_ptr<TlsPeerSession>, std::string> accept(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
};

// Frame helpers for scripts: the 4-byte big-endian length + payload.
std::vector<std::uint8_t> tunnelFrame(std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> tunnelFrame(std::string_view payload);

}  // namespace tavi::test
