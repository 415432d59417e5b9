#pragma once
// TLS straight on a connected TCP socket: OpenSSL reads and writes the
// socket's descriptor itself, and an operation that OpenSSL cannot finish
// now waits for the socket to become readable or writable (async_wait) and
// tries again. Nothing sits between the socket and OpenSSL: a write goes from
// the caller's buffer into OpenSSL's records and on to the socket; a read
// takes what the socket holds into OpenSSL's read-ahead buffer (up to
// kReadAhead bytes, several records per recv) and hands out one record's
// content per read.
//
// An Asio AsyncReadStream and AsyncWriteStream (Beast's http::async_read and
// async_write run over it) with asio::ssl::stream's handshake and shutdown.
// At most one read and one write at a time, plus handshake or shutdown alone;
// every handler runs on the socket's executor, which must be a strand or a
// one-thread io_context. Not moved while an operation is in flight.
//
// Errors, as asio::ssl::stream gives them: OpenSSL's as asio.ssl codes,
// asio::error::eof at the peer's close_notify, ssl::error::stream_truncated
// when TCP ends without one, the socket's own errors (reset, broken pipe) as
// system errors; operation_aborted once the socket is cancelled or closed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>

typedef struct ssl_st SSL;

namespace tavi::platform {

class TlsSocketStream {
public:
    using Socket = boost::asio::ip::tcp::socket;
    using executor_type = Socket::executor_type;
    using ErrorCode = boost::system::error_code;

    // OpenSSL's read-ahead buffer: one recv takes up to this much.
    static constexpr std::size_t kReadAhead = 128 * 1024;

    // Takes a connected socket (made non-blocking here). When OpenSSL cannot
    // make the session, every operation fails with its error.
    TlsSocketStream(Socket socket, boost::asio::ssl::context& context);
    ~TlsSocketStream();
    TlsSocketStream(TlsSocketStream&&) noexcept;
    TlsSocketStream& operator=(TlsSocketStream&&) noexcept;

    executor_type get_executor() { return socket_.get_executor(); }
    Socket& socket() { return socket_; }
    // For SNI, host checks and the verify result; null if it could not be
    // made, and setupError() says why.
    SSL* native_handle() const { return ssl_.get(); }
    const ErrorCode& setupError() const { return setupError_; }
    // Whether OpenSSL frees its record buffers whenever they run empty: less
    // memory for a connection that is mostly idle, an allocation per read for
    // a busy one. Off unless set; takes effect from the next read or write.
    void releaseBuffersWhenIdle(bool release);

    template <typename Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
        return start<void(ErrorCode)>(HandshakeStep{type == boost::asio::ssl::stream_base::client},
                                      std::forward<Token>(token));
    }
    // Up to the first buffer's size, one TLS record's content at most; as
    // soon as some bytes are there.
    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return start<void(ErrorCode, std::size_t)>(ReadStep{firstBuffer<boost::asio::mutable_buffer>(buffers)},
                                                   std::forward<Token>(token));
    }
    // The whole first buffer, record by record, before it completes: a
    // record cut short by a full socket is finished from the same bytes.
    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return start<void(ErrorCode, std::size_t)>(WriteStep{firstBuffer<boost::asio::const_buffer>(buffers)},
                                                   std::forward<Token>(token));
    }
    // close_notify, then the peer's (or its end of the stream, as an error).
    template <typename Token>
    auto async_shutdown(Token&& token) {
        return start<void(ErrorCode)>(ShutdownStep{}, std::forward<Token>(token));
    }

private:
    enum class Want { nothing, read, write };
    // What one attempt came to: wait and try again, or done with `error`.
    struct Outcome {
        Want want = Want::nothing;
        ErrorCode error;
    };

    struct HandshakeStep {
        bool client;
        bool roleSet = false;
        Outcome operator()(TlsSocketStream& stream);
        void complete(auto& self, const ErrorCode& error) { self.complete(error); }
    };
    struct ReadStep {
        boost::asio::mutable_buffer buffer;
        std::size_t done = 0;
        Outcome operator()(TlsSocketStream& stream);
        void complete(auto& self, const ErrorCode& error) { self.complete(error, done); }
    };
    struct WriteStep {
        boost::asio::const_buffer buffer;
        std::size_t done = 0;
        Outcome operator()(TlsSocketStream& stream);
        void complete(auto& self, const ErrorCode& error) { self.complete(error, done); }
    };
    struct ShutdownStep {
        Outcome operator()(TlsSocketStream& stream);
        void complete(auto& self, const ErrorCode& error) { self.complete(error); }
    };

    // Runs `step` until it is done, waiting on the socket whenever OpenSSL
    // wants to read or write. A step done at once completes through a post,
    // never inside the initiating call.
    template <typename Step>
    struct Operation {
        TlsSocketStream& stream;
        Step step;
        bool started = false;
        std::optional<ErrorCode> result;

        template <typename Self>
        void operator()(Self& self, ErrorCode waited = {}) {
            if (result) return step.complete(self, *result);
            if (waited) return step.complete(self, waited);
            const bool first = !std::exchange(started, true);
            const Outcome outcome = stream.ready() ? step(stream) : Outcome{Want::nothing, stream.notReady()};
            switch (outcome.want) {
            case Want::read:
                return stream.socket_.async_wait(Socket::wait_read, std::move(self));
            case Want::write:
                return stream.socket_.async_wait(Socket::wait_write, std::move(self));
            case Want::nothing:
                if (!first) return step.complete(self, outcome.error);
                result = outcome.error;
                return boost::asio::post(stream.socket_.get_executor(), std::move(self));
            }
        }
    };

    template <typename Signature, typename Step, typename Token>
    auto start(Step step, Token&& token) {
        return boost::asio::async_compose<Token, Signature>(
            Operation<Step>{*this, std::move(step), false, std::nullopt}, token, socket_);
    }

    template <typename Buffer, typename Buffers>
    static Buffer firstBuffer(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            const Buffer buffer(*it);
            if (buffer.size() > 0) return buffer;
        }
        return Buffer();
    }

    bool ready() const { return ssl_ && socket_.is_open(); }
    ErrorCode notReady() const;
    // After an OpenSSL call that returned `result` <= 0: wait, or the error.
    Outcome outcomeOf(int result);

    struct SslFree {
        void operator()(SSL* ssl) const;
    };
    Socket socket_;
    std::unique_ptr<SSL, SslFree> ssl_;
    ErrorCode setupError_;
};

}  // namespace tavi::platform
