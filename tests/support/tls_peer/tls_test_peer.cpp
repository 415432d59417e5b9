/*
 * Runs a blocking TLS server that a test drives one call at a time. The TlsTestPeer constructor
 * loads the certificate and key into an SSL_CTX and opens the listener; accept() completes a
 * handshake and hands the SSL object and the socket to a TlsPeerSession, which frees both.
 * readRequest and readExactly are built on readSome, which empties pending_ before it reads from
 * the connection, so bytes keep their order. Setup, read and write failures throw, while accept()
 * returns its failures as text.
 */
#include "tests/support/tls_peer/tls_test_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tavi::test {

namespace {

// Empties OpenSSL's error queue, so a later failure does not report old entries. With an empty
// queue the reason comes from errno, so call this before anything that may change it.
std::string sslErrors() {
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? std::string(std::strerror(errno)) : text;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("TLS test peer: " + what); }

// Splits the value into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. Zero
// means no limit to these socket options.
void setSocketTimeout(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// A payload of 300 bytes gets the prefix 00 00 01 2c.
std::vector<std::uint8_t> tunnelFrame(std::span<const std::uint8_t> payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<std::uint8_t> tunnelFrame(std::string_view payload) {
    return tunnelFrame(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

// Takes ownership of both arguments. The timeout set here replaces the one accept() used for the
// handshake.
TlsPeerSession::TlsPeerSession(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {
    setTimeout(std::chrono::seconds(10));
}

// SSL_set_fd does not make the SSL object close the socket, so the descriptor is closed
// separately.
TlsPeerSession::~TlsPeerSession() {
    SSL_free(ssl_);
    ::close(fd_);
}

void TlsPeerSession::setTimeout(std::chrono::milliseconds timeout) { setSocketTimeout(fd_, timeout); }

std::string TlsPeerSession::protocolAndCipher() const {
    return std::string(SSL_get_version(ssl_)) + " " + SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_));
}

// `into` must not be empty, since a result of 0 stands for the end of the stream. With 10 pending
// bytes and room for 4, the call returns 4 and leaves 6 pending without touching the connection.
std::size_t TlsPeerSession::readSome(std::span<std::uint8_t> into) {
    if (!pending_.empty()) {
        const std::size_t n = std::min(into.size(), pending_.size());
        std::copy_n(pending_.begin(), n, into.begin());
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, into.data(), into.size(), &n) == 1) return n;
    const int error = SSL_get_error(ssl_, 0);
    // The client sent close_notify, or just a FIN: the context option set in TlsTestPeer reports
    // both this way.
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    if (error == SSL_ERROR_SYSCALL && errno == 0) return 0;  // FIN without close_notify
    // An expired socket timeout also ends here, as an exception.
    fail("read: " + sslErrors());
}

std::string TlsPeerSession::readRequest() {
    std::string text;
    std::uint8_t buf[4096];
    for (;;) {
        // Searches the whole text each round, so a blank line split across two reads is still
        // found.
        const auto end = text.find("\r\n\r\n");
        if (end != std::string::npos) {
            // Goes in front, because readSome may have left later bytes in pending_. For "GET /
            // HTTP/1.1\r\n\r\nabc", `end` is 14, the request is 18 bytes long and "abc" waits
            // here.
            pending_.insert(pending_.begin(), text.begin() + static_cast<std::ptrdiff_t>(end + 4), text.end());
            text.resize(end + 4);
            return text;
        }
        const std::size_t n = readSome(buf);
        if (n == 0) fail("stream ended inside the request");
        text.append(reinterpret_cast<const char*>(buf), n);
    }
}

std::vector<std::uint8_t> TlsPeerSession::readExactly(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    std::size_t have = 0;
    // One read yields at most one TLS record, so a larger count takes several. A count of 0
    // returns at once without reading.
    while (have < count) {
        const std::size_t n = readSome(std::span(out).subspan(have));
        if (n == 0) fail("stream ended after " + std::to_string(have) + " of " + std::to_string(count) + " bytes");
        have += n;
    }
    return out;
}

bool TlsPeerSession::waitForClose(std::chrono::milliseconds timeout) {
    // The new limit stays in force for later reads and writes of this session.
    setTimeout(timeout);
    std::uint8_t buf[16384];
    for (;;) {
        std::size_t n = 0;
        if (SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1) continue;
        const int error = SSL_get_error(ssl_, 0);
        ERR_clear_error();
        // A clean close, a FIN, or a reset all mean the client is gone; a
        // timeout means it is not.
        return !(error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
}

void TlsPeerSession::write(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    // Partial writes are not enabled on the context, so one SSL_write_ex call normally takes
    // everything. An empty span sends nothing.
    while (done < bytes.size()) {
        std::size_t n = 0;
        if (SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &n) != 1) fail("write: " + sslErrors());
        done += n;
    }
}

void TlsPeerSession::write(std::string_view bytes) {
    write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// 10 bytes in pieces of 4 go out as 4, 4 and 2. `pieceSize` must be above zero, or the loop would
// not advance.
void TlsPeerSession::writeInPieces(std::span<const std::uint8_t> bytes, std::size_t pieceSize) {
    for (std::size_t at = 0; at < bytes.size(); at += pieceSize) {
        write(bytes.subspan(at, std::min(pieceSize, bytes.size() - at)));
    }
}

void TlsPeerSession::close() {
    // Called once, so it sends our close_notify without waiting for the client's.
    SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
}

TlsTestPeer::TlsTestPeer(const TestCertificate& certificate, std::uint16_t port, const std::string& address) {
    // A client that goes away must make our writes fail, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    context_ = SSL_CTX_new(TLS_server_method());
    if (!context_) fail("SSL_CTX_new: " + sslErrors());
    // A client that closes without close_notify simply ends the stream.
    SSL_CTX_set_options(context_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    BIO* certs = BIO_new_mem_buf(certificate.certificatePem.data(), static_cast<int>(certificate.certificatePem.size()));
    // The first certificate in the PEM text is the leaf; further ones are sent as its chain. The
    // context keeps its own reference to the leaf, which is why it can be freed right away.
    X509* leaf = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
    bool ok = leaf && SSL_CTX_use_certificate(context_, leaf) == 1;
    X509_free(leaf);
    while (X509* chain = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr)) {
        ok = ok && SSL_CTX_add_extra_chain_cert(context_, chain) == 1;  // takes ownership
    }
    ERR_clear_error();  // the end of the PEM list
    BIO_free(certs);
    BIO* keyBio = BIO_new_mem_buf(certificate.privateKeyPem.data(), static_cast<int>(certificate.privateKeyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    // Loaded after the certificate, so that a key that does not belong to it is refused here.
    ok = ok && key && SSL_CTX_use_PrivateKey(context_, key) == 1;
    EVP_PKEY_free(key);
    BIO_free(keyBio);
    if (!ok) fail("loading the certificate: " + sslErrors());

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) fail("bad address " + address);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a new peer bind the port while connections of an earlier one are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 16) != 0) {
        fail("listening on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno));
    }
    // With port 0 the kernel picks a free port; reading the address back lets port() return the
    // real one.
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
}

// Each SSL object holds a reference to the context, so a session can outlive the peer.
TlsTestPeer::~TlsTestPeer() {
    if (listener_ >= 0) ::close(listener_);
    SSL_CTX_free(context_);
}

std::expected<std::unique_ptr<TlsPeerSession>, std::string> TlsTestPeer::accept(std::chrono::milliseconds timeout) {
    // accept4 blocks on this listener, so poll is what limits the wait for a client.
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::unexpected("no client connected");
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string("accept: ") + std::strerror(errno));
    setSocketTimeout(fd, timeout);
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        // Taken before the cleanup, which could change errno.
        std::string reason = sslErrors();
        SSL_free(ssl);
        ::close(fd);
        return std::unexpected("handshake: " + reason);
    }
    return std::make_unique<TlsPeerSession>(ssl, fd);
}

}  // namespace tavi::test
