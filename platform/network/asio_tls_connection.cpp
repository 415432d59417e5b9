/*
 * Opens one TLS connection to a host and moves bytes over it through callbacks on a strand.
 * Control runs from start through resolved and connected to handshaken, and each step first checks
 * whether the connection has finished, because a cancel can land between them. Sends are copied
 * into blocks_ with their completions in sends_; startWrite and written then drain both in step.
 * start and cancel move to the strand themselves, while send, sendParts, receive and
 * setStateUpdateHandler touch the shared state directly, so they have to be called on it. Pending
 * operations hold a shared_ptr to the connection, which keeps its buffers alive until they return.
 */
#include "platform/network/asio_tls_connection.h"

#include <string.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/network/platform_error.h"

namespace tavi::platform {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;

namespace {

// The default client context: OpenSSL's default verify paths, peer
// verification. A failure to load them shows up later as a verify error.
ssl::context defaultClientContext() {
    ssl::context context(ssl::context::tls_client);
    boost::system::error_code ignored;
    context.set_default_verify_paths(ignored);
    // With verify_peer an unverifiable chain aborts the handshake. Which name the certificate must
    // carry is not known here; connected sets it on each stream's SSL handle.
    context.set_verify_mode(ssl::verify_peer, ignored);
    return context;
}

bool isEndOfStream(const boost::system::error_code& ec) {
    // A peer that closes TCP without close_notify ends the stream as well;
    // frames carry their own lengths, so a cut is still seen as one.
    return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

}  // namespace

// The resolver is built from the member queue_, not the parameter, which has been moved from by
// then. Binding it to the strand makes resolved run there.
AsioTlsConnection::AsioTlsConnection(std::shared_ptr<AsioSerialQueue> queue, std::string host,
                                     std::uint16_t port)
    : queue_(std::move(queue)),
      host_(std::move(host)),
      port_(port),
      tls_(defaultClientContext()),
      resolver_(queue_->strand()) {}

void AsioTlsConnection::setStateUpdateHandler(StateHandler handler) { stateHandler_ = std::move(handler); }

// kind_ changes before the handler runs, so a handler that sends or cancels sees the new state.
// Since the handler can cancel inline, callers that go on afterwards must look at kind_ again.
void AsioTlsConnection::report(ConnectionState state) {
    kind_ = state.kind;
    if (stateHandler_) stateHandler_(state);
}

void AsioTlsConnection::start() {
    asio::post(queue_->strand(), [self = shared_from_this()] {
        // A second start, or a start after cancel, does nothing. The same holds after waiting, so
        // that state is not left by calling start again.
        if (self->kind_ != Kind::setup) return;
        self->report(ConnectionState::preparing());
        self->resolver_.async_resolve(
            self->host_, std::to_string(self->port_),
            [self](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                self->resolved(ec, std::move(results));
            });
    });
}

void AsioTlsConnection::resolved(const boost::system::error_code& ec, tcp::resolver::results_type results) {
    if (finished()) return;
    if (ec) {
        report(ConnectionState::waiting(platformError(ec)));
        return;
    }
    race_ = std::make_shared<AddressRace>(queue_->strand(), AddressRace::interleaveFamilies(results));
    race_->start([self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
        self->connected(ec, std::move(socket));
    });
}

void AsioTlsConnection::connected(const boost::system::error_code& ec, tcp::socket socket) {
    // race_ holds the race and the race's completion holds this connection; dropping race_ here
    // ends that cycle.
    race_.reset();
    if (finished()) return;
    if (ec) {  // refused, unreachable: the host cannot be reached now
        report(ConnectionState::waiting(platformError(ec)));
        return;
    }
    stream_.emplace(std::move(socket), tls_);
    SSL* ssl = stream_->native_handle();
    if (ssl == nullptr) {
        breakDown(platformError(stream_->setupError()));
        return;
    }
    // An error from parsing means the host is a DNS name: it is sent as SNI and matched against
    // the certificate's names. A literal IP address is matched against the certificate's IP
    // entries instead, and no SNI is sent, as SNI carries DNS names only.
    boost::system::error_code notAddress;
    const auto address = asio::ip::make_address(host_, notAddress);
    // Without the name (or address) to check, the certificate would be
    // accepted for any host: refuse to go on rather than skip the check.
    const bool identitySet =
        notAddress ? SSL_set_tlsext_host_name(ssl, host_.c_str()) == 1 && SSL_set1_host(ssl, host_.c_str()) == 1
                   : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.to_string().c_str()) == 1;
    if (!identitySet) {
        breakDown(tlsError(boost::system::error_code(static_cast<int>(::ERR_get_error()),
                                                     asio::error::get_ssl_category())));
        return;
    }
    stream_->async_handshake(ssl::stream_base::client,
                             [self = shared_from_this()](const boost::system::error_code& ec) {
                                 self->handshaken(ec);
                             });
}

void AsioTlsConnection::handshaken(const boost::system::error_code& ec) {
    if (finished()) return;
    if (ec) {
        breakDown(tlsError(ec));
        return;
    }
    report(ConnectionState::ready());
    // Sends made before this point were queued without starting a write, so they are started here.
    // The ready handler may have cancelled, hence the check of kind_; if it sent something, the
    // write it scheduled finds this one in flight and does nothing.
    if (kind_ == Kind::ready && !blocks_.empty() && !writeInFlight_) startWrite();
}

Error AsioTlsConnection::tlsError(const boost::system::error_code& ec) const {
    Error error = platformError(ec);
    // "certificate verify failed" alone does not say why; OpenSSL's verify
    // result does (unknown issuer, host-name mismatch, expiry).
    SSL* ssl = stream_ ? stream_->native_handle() : nullptr;
    // The verify result outlives the handshake call that failed, so it can be read here. An
    // expired certificate adds " (certificate has expired)"; an error unrelated to verification
    // leaves X509_V_OK and the text unchanged.
    const long verify = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (verify != X509_V_OK) {
        error.localizedDescription += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    }
    return error;
}

void AsioTlsConnection::send(std::span<const std::uint8_t> content, SendCompletion completion) {
    const std::span<const std::uint8_t> parts[] = {content};
    sendParts(parts, std::move(completion));
}

void AsioTlsConnection::sendParts(std::span<const std::span<const std::uint8_t>> parts,
                                  SendCompletion completion) {
    if (finished()) {
        // Posted rather than called, so the completion never runs inside the caller's own send.
        asio::post(queue_->strand(), [completion = std::move(completion)]() mutable {
            completion(platformError(asio::error::operation_aborted));
        });
        return;
    }
    std::size_t size = 0;
    // The total is needed first: a message must lie whole in one block, because the block's
    // message count decides which completions fire with its write.
    for (const auto& part : parts) size += part.size();
    Block& block = tailBlockFor(size);
    for (const auto& part : parts) block.bytes.insert(block.bytes.end(), part.begin(), part.end());
    ++block.messages;
    sends_.push_back(std::move(completion));
    if (kind_ == Kind::ready && !writeInFlight_) scheduleWrite();
}

void AsioTlsConnection::scheduleWrite() {
    if (std::exchange(writeScheduled_, true)) return;
    asio::post(queue_->strand(), [self = shared_from_this()] {
        self->writeScheduled_ = false;
        // The state is tested again because a write may have started, or the connection ended,
        // since this was posted.
        if (self->kind_ == Kind::ready && !self->writeInFlight_ && !self->blocks_.empty()) self->startWrite();
    });
}

AsioTlsConnection::Block& AsioTlsConnection::tailBlockFor(std::size_t size) {
    // The front block is the one being written, so with a write in flight and a single block the
    // tail is off limits: appending could reallocate the bytes being sent.
    const bool tailIsFree = !blocks_.empty() && !(writeInFlight_ && blocks_.size() == 1);
    // With 60000 bytes in the tail, a message of 5000 still fits (65000 of 65536), while one of
    // 6000 opens a new block. A message larger than a block gets one to itself, which grows to
    // hold it.
    if (tailIsFree && (blocks_.back().bytes.empty() || blocks_.back().bytes.size() + size <= kBlockBytes)) {
        return blocks_.back();
    }
    Block block;
    if (!spareBlocks_.empty()) {
        block.bytes = std::move(spareBlocks_.back());
        spareBlocks_.pop_back();
    } else {
        block.bytes.reserve(kBlockBytes);
    }
    blocks_.push_back(std::move(block));
    return blocks_.back();
}

void AsioTlsConnection::startWrite() {
    writeInFlight_ = true;
    // The stream writes the whole block before it completes.
    stream_->async_write_some(asio::buffer(blocks_.front().bytes),
                              [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                  self->written(ec);
                              });
}

void AsioTlsConnection::written(const boost::system::error_code& ec) {
    writeInFlight_ = false;
    if (ec) {
        if (!finished()) breakDown(tlsError(ec));
        return;
    }
    if (blocks_.empty()) return;  // failed and cleared meanwhile
    // Take this write's completions out first: they may send again.
    Block done = std::move(blocks_.front());
    blocks_.pop_front();
    // sends_ is in block order, so a block holding two messages takes exactly the first two
    // completions.
    for (std::size_t i = 0; i < done.messages; ++i) {
        completing_.push_back(std::move(sends_.front()));
        sends_.pop_front();
    }
    // A connection's first write is its request, which carries credentials:
    // the block is recycled, so it is wiped rather than left to be overwritten.
    if (!std::exchange(firstBlockWritten_, true)) ::explicit_bzero(done.bytes.data(), done.bytes.size());
    // clear keeps the capacity, so a recycled block needs no new allocation. At most four are
    // kept.
    done.bytes.clear();
    if (spareBlocks_.size() < 4) spareBlocks_.push_back(std::move(done.bytes));
    // The next block starts before the completions run, so slow ones do not hold up the socket and
    // whatever they send goes into a later block.
    if (!blocks_.empty() && kind_ == Kind::ready) startWrite();
    for (auto& completion : completing_) completion(std::nullopt);
    completing_.clear();
}

void AsioTlsConnection::breakDown(const Error& error) {
    kind_ = Kind::failed;  // before the completions run: nothing new is written
    failAllSends(error);
    report(ConnectionState::failed(error));
}

// Callers set kind_ to failed or cancelled first: completions run inline here, and one that sends
// again must be turned away by sendParts instead of refilling the queue.
void AsioTlsConnection::failAllSends(const Error& error) {
    // A block in flight stays alive until its write returns (with an error
    // of its own, after the socket is closed); it then finds nothing to
    // complete.
    if (writeInFlight_ && !blocks_.empty()) {
        // Moving the vector keeps its heap buffer, so the pointer given to the write stays valid.
        // The count drops to zero because sends_ is emptied below, and written would otherwise pop
        // from an empty deque.
        Block inFlight = std::move(blocks_.front());
        blocks_.clear();
        inFlight.messages = 0;
        blocks_.push_back(std::move(inFlight));
    } else {
        blocks_.clear();
    }
    std::deque<SendCompletion> failing;
    failing.swap(sends_);
    for (auto& completion : failing) completion(error);
}

void AsioTlsConnection::receive(std::size_t, std::size_t maximumLength, ReceiveCompletion completion) {
    // One read at a time: a second receive would resize or overwrite the buffer the first is
    // filling, so it gets operation_aborted.
    if (finished() || readInFlight_ || !stream_) {
        asio::post(queue_->strand(), [completion = std::move(completion)]() mutable {
            completion({}, false, platformError(asio::error::operation_aborted));
        });
        return;
    }
    // async_read_some always yields at least one byte: the minimum of 1 holds.
    if (readBuffer_.size() < maximumLength) readBuffer_.resize(maximumLength);
    readInFlight_ = true;
    stream_->async_read_some(
        asio::buffer(readBuffer_.data(), maximumLength),
        [self = shared_from_this(), completion = std::move(completion)](const boost::system::error_code& ec,
                                                                        std::size_t n) mutable {
            // Cleared before the completion so that it can call receive again. The bytes it was
            // given point into readBuffer_, so it must be done with them before it does.
            self->readInFlight_ = false;
            const std::span<const std::uint8_t> bytes(self->readBuffer_.data(), n);
            if (!ec) {
                completion(bytes, false, std::nullopt);
            } else if (isEndOfStream(ec)) {
                completion(bytes, true, std::nullopt);
            } else {
                const Error error = self->tlsError(ec);
                completion(bytes, false, error);
                // The reader learns of the error before the sends fail and the state changes; its
                // completion may already have cancelled, in which case that state stands.
                if (!self->finished()) self->breakDown(error);
            }
        });
}

void AsioTlsConnection::cancel() {
    // On the strand this runs inline, so the connection is already cancelled when the call
    // returns; from elsewhere it is queued.
    asio::dispatch(queue_->strand(), [self = shared_from_this()] {
        if (self->kind_ == Kind::cancelled) return;
        // Set before anything is torn down, so handlers that return because of the closing find
        // the connection finished and report no failure over it.
        self->kind_ = Kind::cancelled;
        self->resolver_.cancel();
        if (self->race_) self->race_->cancel();
        self->race_.reset();
        boost::system::error_code ignored;
        if (self->stream_) self->stream_->socket().close(ignored);
        self->failAllSends(platformError(asio::error::operation_aborted));
        self->report(ConnectionState::cancelled());
    });
}

}  // namespace tavi::platform
