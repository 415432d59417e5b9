#pragma once
// Connection over a TCP socket and OpenSSL, driven on a strand; OpenSSL
// reads and writes the socket itself (TlsSocketStream).
//
// TLS: the default verify paths of OpenSSL (its default file and directory,
// and SSL_CERT_FILE / SSL_CERT_DIR), peer verification, SNI and host-name
// check against `host`; no pinning, no client certificate, no TLS or TCP
// options of our own.
//
// Connecting races the host's addresses (AddressRace).
//
// States: preparing while resolving, connecting and handshaking; waiting with
// the resolver's or socket's error when the host cannot be reached; failed
// with OpenSSL's error when the handshake fails or the stream breaks; ready;
// cancelled.
//
// Sending: messages are copied into the tail of a queue of 64 KiB blocks;
// whenever no write is in flight, the oldest block goes to OpenSSL as one
// write (several messages in few TLS records, encrypted straight from the
// block), and each message's completion fires when the write holding it is
// done. Blocks are reused, so a steady stream allocates nothing. A send with
// no write in flight starts one only after the current handler returns, so a
// burst of messages sent together goes out in one write rather than its
// first message alone.

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "platform/network/address_race.h"
#include "platform/network/asio_serial_queue.h"
#include "platform/network/connection.h"
#include "platform/network/tls_socket_stream.h"

namespace tavi::platform {

class AsioTlsConnection final : public Connection,
                                public std::enable_shared_from_this<AsioTlsConnection> {
public:
    AsioTlsConnection(std::shared_ptr<AsioSerialQueue> queue, std::string host, std::uint16_t port);

    void setStateUpdateHandler(StateHandler handler) override;
    void start() override;
    void send(std::span<const std::uint8_t> content, SendCompletion completion) override;
    void sendParts(std::span<const std::span<const std::uint8_t>> parts, SendCompletion completion) override;
    void receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
                 ReceiveCompletion completion) override;
    void cancel() override;

private:
    using Kind = ConnectionState::Kind;

    void report(ConnectionState state);
    void resolved(const boost::system::error_code& ec, boost::asio::ip::tcp::resolver::results_type results);
    void connected(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
    void handshaken(const boost::system::error_code& ec);
    void startWrite();
    void scheduleWrite();
    void written(const boost::system::error_code& ec);
    // The stream is broken: every queued send fails, the state becomes failed.
    void breakDown(const Error& error);
    void failAllSends(const Error& error);
    Error tlsError(const boost::system::error_code& ec) const;
    bool finished() const { return kind_ == Kind::failed || kind_ == Kind::cancelled; }

    std::shared_ptr<AsioSerialQueue> queue_;
    std::string host_;
    std::uint16_t port_;
    boost::asio::ssl::context tls_;
    boost::asio::ip::tcp::resolver resolver_;
    std::shared_ptr<AddressRace> race_;
    std::optional<TlsSocketStream> stream_;  // once connected
    StateHandler stateHandler_;
    Kind kind_ = Kind::setup;

    // Queued bytes live in blocks of up to kBlockBytes: each write takes the
    // oldest block whole, so completions (and the owner's count of
    // unconfirmed bytes) follow the socket closely even when megabytes are
    // queued. Blocks are recycled; a block in flight is never appended to.
    static constexpr std::size_t kBlockBytes = 65536;
    struct Block {
        std::vector<std::uint8_t> bytes;
        std::size_t messages = 0;
    };
    Block& tailBlockFor(std::size_t size);

    std::deque<Block> blocks_;              // oldest first; the first is in flight when writing
    std::vector<std::vector<std::uint8_t>> spareBlocks_;
    std::deque<SendCompletion> sends_;      // one per queued message, in order
    std::vector<SendCompletion> completing_;
    bool writeInFlight_ = false;
    bool writeScheduled_ = false;  // a write start is posted
    bool firstBlockWritten_ = false;

    std::vector<std::uint8_t> readBuffer_;
    bool readInFlight_ = false;
};

}  // namespace tavi::platform
