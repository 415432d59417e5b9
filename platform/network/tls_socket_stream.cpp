#include "platform/network/tls_socket_stream.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tavi::platform {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE when the
// peer has gone; this one sends with MSG_NOSIGNAL. It also keeps the
// socket's errno for the error value.
struct SocketBio {
    int fd;
    int lastError = 0;
};

SocketBio& socketBioOf(BIO* bio) { return *static_cast<SocketBio*>(BIO_get_data(bio)); }

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int socketBioWrite(BIO* bio, const char* data, int size) {
    SocketBio& socket = socketBioOf(bio);
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(socket.fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (wouldBlock(errno)) {
        BIO_set_retry_write(bio);
    } else {
        socket.lastError = errno;
    }
    return -1;
}

int socketBioRead(BIO* bio, char* data, int size) {
    SocketBio& socket = socketBioOf(bio);
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(socket.fd, data, static_cast<std::size_t>(size), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
        // OpenSSL tells a cut stream from a closed one by asking BIO_eof.
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
        return 0;
    }
    if (wouldBlock(errno)) {
        BIO_set_retry_read(bio);
    } else {
        socket.lastError = errno;
    }
    return -1;
}

long socketBioControl(BIO* bio, int command, long, void*) {
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;  // nothing is buffered here
    case BIO_CTRL_EOF:
        return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
        return 0;
    }
}

int socketBioDestroy(BIO* bio) {
    delete static_cast<SocketBio*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

const BIO_METHOD* socketBioMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "non-blocking socket, MSG_NOSIGNAL");
        if (m != nullptr) {
            BIO_meth_set_write(m, socketBioWrite);
            BIO_meth_set_read(m, socketBioRead);
            BIO_meth_set_ctrl(m, socketBioControl);
            BIO_meth_set_destroy(m, socketBioDestroy);
        }
        return m;
    }();
    return method;
}

BIO* makeSocketBio(int fd) {
    const BIO_METHOD* method = socketBioMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) return nullptr;
    BIO_set_data(bio, new SocketBio{fd});
    BIO_set_init(bio, 1);
    return bio;
}

boost::system::error_code sslError(unsigned long code) {
    return {static_cast<int>(code), asio::error::get_ssl_category()};
}

// The first queued OpenSSL error, as Asio reports it; the queue is left empty.
unsigned long takeQueuedError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    return code;
}

}  // namespace

void TlsSocketStream::SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }

TlsSocketStream::TlsSocketStream(Socket socket, ssl::context& context) : socket_(std::move(socket)) {
    if (socket_.non_blocking(true, setupError_)) return;
    ERR_clear_error();
    ssl_.reset(SSL_new(context.native_handle()));
    BIO* bio = ssl_ ? makeSocketBio(socket_.native_handle()) : nullptr;
    if (bio == nullptr) {
        const unsigned long code = takeQueuedError();
        setupError_ = code != 0 ? sslError(code) : asio::error::no_memory;
        ssl_.reset();
        return;
    }
    SSL* handle = ssl_.get();
    SSL_set_bio(handle, bio, bio);
    // A write waits out a full socket with its own bytes; moving the buffer
    // is allowed so that a retry from a caller's copy is not an error.
    SSL_set_mode(handle, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_read_ahead(handle, 1);
    SSL_set_default_read_buffer_len(handle, kReadAhead);
    // The read-ahead buffer stays from one read to the next (Asio's stream
    // would release it): a steady stream allocates nothing.
    SSL_clear_mode(handle, SSL_MODE_RELEASE_BUFFERS);
}

void TlsSocketStream::releaseBuffersWhenIdle(bool release) {
    if (!ssl_) return;
    release ? SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS) : SSL_clear_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
}

TlsSocketStream::~TlsSocketStream() = default;
TlsSocketStream::TlsSocketStream(TlsSocketStream&&) noexcept = default;
TlsSocketStream& TlsSocketStream::operator=(TlsSocketStream&&) noexcept = default;

TlsSocketStream::ErrorCode TlsSocketStream::notReady() const {
    return setupError_ ? setupError_ : ErrorCode(asio::error::bad_descriptor);
}

TlsSocketStream::Outcome TlsSocketStream::outcomeOf(int result) {
    SSL* ssl = ssl_.get();
    const int reason = SSL_get_error(ssl, result);
    const unsigned long queued = takeQueuedError();
    BIO* bio = SSL_get_rbio(ssl);
    const int socketError = std::exchange(socketBioOf(bio).lastError, 0);
    switch (reason) {
    case SSL_ERROR_WANT_READ:
        return {Want::read, {}};
    case SSL_ERROR_WANT_WRITE:
        return {Want::write, {}};
    case SSL_ERROR_ZERO_RETURN:
        return {Want::nothing, asio::error::eof};
    case SSL_ERROR_SSL:
        if (ERR_GET_LIB(queued) == ERR_LIB_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            return {Want::nothing, ssl::error::stream_truncated};
        }
        return {Want::nothing, sslError(queued)};
    case SSL_ERROR_SYSCALL:
        if (queued != 0) return {Want::nothing, sslError(queued)};
        if (socketError != 0) return {Want::nothing, ErrorCode(socketError, asio::error::get_system_category())};
        if (BIO_eof(bio)) return {Want::nothing, ssl::error::stream_truncated};
        return {Want::nothing, ssl::error::unspecified_system_error};
    default:
        return {Want::nothing, ssl::error::unexpected_result};
    }
}

TlsSocketStream::Outcome TlsSocketStream::HandshakeStep::operator()(TlsSocketStream& stream) {
    SSL* ssl = stream.ssl_.get();
    if (!roleSet) {
        roleSet = true;
        client ? SSL_set_connect_state(ssl) : SSL_set_accept_state(ssl);
    }
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl);
    return result == 1 ? Outcome{} : stream.outcomeOf(result);
}

TlsSocketStream::Outcome TlsSocketStream::ReadStep::operator()(TlsSocketStream& stream) {
    if (buffer.size() == 0) return {};
    ERR_clear_error();
    // One record's content at most, as OpenSSL hands them out: a reader
    // sees the records' boundaries as it did over Asio's TLS stream. The
    // records after it wait in the read-ahead buffer for the next read.
    const int result = SSL_read_ex(stream.ssl_.get(), buffer.data(), buffer.size(), &done);
    return result == 1 ? Outcome{} : stream.outcomeOf(result);
}

TlsSocketStream::Outcome TlsSocketStream::WriteStep::operator()(TlsSocketStream& stream) {
    SSL* ssl = stream.ssl_.get();
    const auto* data = static_cast<const std::uint8_t*>(buffer.data());
    while (done < buffer.size()) {
        std::size_t n = 0;
        ERR_clear_error();
        const int result = SSL_write_ex(ssl, data + done, buffer.size() - done, &n);
        if (result != 1) return stream.outcomeOf(result);
        done += n;
    }
    return {};
}

TlsSocketStream::Outcome TlsSocketStream::ShutdownStep::operator()(TlsSocketStream& stream) {
    SSL* ssl = stream.ssl_.get();
    ERR_clear_error();
    int result = SSL_shutdown(ssl);
    if (result == 0) {  // close_notify is out; now the peer's
        ERR_clear_error();
        result = SSL_shutdown(ssl);
    }
    if (result == 1) return {};
    const Outcome outcome = stream.outcomeOf(result);
    if (outcome.want == Want::nothing && !outcome.error) return {Want::read, {}};
    return outcome;
}

}  // namespace tavi::platform
