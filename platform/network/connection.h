#pragma once
// A TLS client connection to (host, port): the operations and states a tunnel
// session relies on. The Linux form is Boost.Asio + OpenSSL with the default
// verify paths and host-name verification (asio_tls_connection.h); tests use
// fake_connection.h.
//
// Every handler runs on the serial queue the connection was created with.
// Handlers are called only while the connection exists or has operations in
// flight; handlers given to it should hold their owner weakly.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared/error.h"

namespace tavi::platform {

struct ConnectionState {
    enum class Kind {
        setup,      // created, not started
        preparing,  // resolving, connecting, TLS handshake
        ready,      // TLS established; send and receive work
        waiting,    // cannot be established now (name resolution, no route, refused)
        failed,     // ended with an error (TLS failure, reset)
        cancelled,  // cancel() was called
    };

    Kind kind = Kind::setup;
    std::optional<Error> error;  // present for waiting and failed

    static ConnectionState setup() { return {Kind::setup, std::nullopt}; }
    static ConnectionState preparing() { return {Kind::preparing, std::nullopt}; }
    static ConnectionState ready() { return {Kind::ready, std::nullopt}; }
    static ConnectionState waiting(Error e) { return {Kind::waiting, std::move(e)}; }
    static ConnectionState failed(Error e) { return {Kind::failed, std::move(e)}; }
    static ConnectionState cancelled() { return {Kind::cancelled, std::nullopt}; }

    bool operator==(const ConnectionState&) const = default;
};

class Connection {
public:
    using StateHandler = std::function<void(const ConnectionState&)>;
    // Called once when the content has been handed to the TLS layer and
    // written to the socket, or with the error that ended the send.
    using SendCompletion = std::move_only_function<void(std::optional<Error>)>;
    // `bytes` is valid only during the call; empty when nothing arrived.
    // `isComplete` is true when the peer ended the stream.
    using ReceiveCompletion =
        std::move_only_function<void(std::span<const std::uint8_t> bytes, bool isComplete,
                                     std::optional<Error> error)>;

    virtual ~Connection() = default;

    // Set before start().
    virtual void setStateUpdateHandler(StateHandler handler) = 0;
    // Begins connecting on the connection's queue.
    virtual void start() = 0;
    // Sends `content` as one complete message; the bytes are copied before
    // send() returns. Sends go out in order; several queued messages may
    // share one TLS write, and each completion fires once its bytes are out.
    virtual void send(std::span<const std::uint8_t> content, SendCompletion completion) = 0;
    // The same for one message given in parts (a frame's length prefix and
    // its payload), so the caller need not join them first. This default
    // joins them; a connection with its own write buffer copies the parts
    // straight into it.
    virtual void sendParts(std::span<const std::span<const std::uint8_t>> parts, SendCompletion completion) {
        std::vector<std::uint8_t> content;
        for (const auto& part : parts) content.insert(content.end(), part.begin(), part.end());
        send(content, std::move(completion));
    }
    // One read of at least `minimumIncompleteLength` and at most
    // `maximumLength` bytes.
    virtual void receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
                         ReceiveCompletion completion) = 0;
    // Closes the connection; outstanding sends and receives complete with an
    // error, the state becomes cancelled. Safe from any thread.
    virtual void cancel() = 0;
};

}  // namespace tavi::platform
