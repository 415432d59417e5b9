#pragma once
// PacketTransport owns the one TLS connection of a tunnel session: it sends
// the upgrade request, judges the answer, reassembles frames, hands the
// welcome and then every packet to its owner, writes the owner's packets as
// frames under a 4 MiB ceiling on unconfirmed bytes, sends a keep-alive every
// 15 s once welcomed, gives up after more than 50 s without a read or when
// written bytes wait and none of them has been confirmed for 15 s (a server
// that stopped reading, whether it still talks or not), and reports the
// first failure once. Every failure is terminal; a new session needs a new
// transport.
//
// Threads: all state lives on queue() ("ru.tavivpn.transport"); every
// callback runs there. start/send/stop may be called from any thread and only
// post their work. Handlers given to the platform hold the transport weakly.
//
// Usage (the owner holds the transport strongly):
//   auto t = PacketTransport::make(platform);
//   t->onWelcome = ...; t->onPackets = ...; t->onFailure = ...;  // before start
//   t->start(host, "/v1/tunnel/de-1", accessKey);

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/network/network_platform.h"
#include "shared/error.h"
#include "tunnel/transport/welcome.h"

namespace tavi {

class PacketTransport : public std::enable_shared_from_this<PacketTransport> {
    struct PrivateTag {};

public:
    static constexpr const char* kQueueLabel = "ru.tavivpn.transport";
    static constexpr double kTickInterval = 15.0;          // seconds
    static constexpr double kSilenceLimit = 50.0;          // seconds, strictly more fails
    // Seconds without a confirmed write while bytes wait; this long fails
    // overloaded. Checked at the ticks, so noticed 15 to 30 s into a stall.
    static constexpr double kStallLimit = kTickInterval;
    static constexpr std::int64_t kMaxPendingBytes = 4194304;  // equal is allowed
    static constexpr std::size_t kReadMaximum = 32768;

    static std::shared_ptr<PacketTransport> make(std::shared_ptr<platform::NetworkPlatform> platform);
    PacketTransport(PrivateTag, std::shared_ptr<platform::NetworkPlatform> platform);
    // Releasing a transport that was never stopped also cancels its
    // connection and timer; their late events find it gone.
    ~PacketTransport();

    PacketTransport(const PacketTransport&) = delete;
    PacketTransport& operator=(const PacketTransport&) = delete;

    // The serial queue; the owner runs its tunnel work on it too.
    const std::shared_ptr<platform::SerialQueue>& queue() const { return queue_; }

    // Set before start(); called on queue().
    std::function<void(const Welcome&)> onWelcome;
    // The packets of one read, in order, as views valid only during the call:
    // a burst reaches the owner at once, to be written to the device together.
    using PacketViews = std::span<const std::span<const std::uint8_t>>;
    std::function<void(PacketViews)> onPackets;
    // At most once, for the first failure; never after stop().
    std::function<void(const Error&)> onFailure;

    // Opens the connection to (host, 443). Called once, before any stop().
    void start(std::string host, std::string path, std::string accessKey);
    // Writes the packet as one frame once welcomed; before that, or above
    // 32768 bytes, the packet is dropped without a report.
    void send(std::vector<std::uint8_t> packet);
    // The same for a packet the caller keeps. On queue() the frame is written
    // at once (straight into the connection's write buffer, nothing is
    // allocated); from another thread the packet is copied and posted.
    void send(std::span<const std::uint8_t> packet);
    // Ends the transport without calling onFailure.
    void stop();
    // Calls `ready` once, on queue(), as soon as the unconfirmed bytes are at
    // most `limit` (posted at once when they already are); a later call
    // replaces an earlier one, and a stopped transport never calls it. The
    // owner pauses its reads with it while the connection is behind.
    void notifyWhenPendingAtMost(std::int64_t limit, std::function<void()> ready);

    // State for the owner and tests; read on queue() only.
    bool httpReady() const { return httpReady_; }
    bool welcomed() const { return welcomed_; }
    bool stopped() const { return stopped_; }
    std::int64_t pendingBytes() const { return pendingBytes_; }
    platform::TimePoint lastReceive() const { return lastReceive_; }

private:
    void connect(std::string host, std::string path, std::string accessKey);
    void handleState(const platform::ConnectionState& state);
    void enqueue(std::span<const std::uint8_t> bytes);
    // One message in parts; counted and completed as a whole.
    void enqueueParts(std::span<const std::span<const std::uint8_t>> parts);
    void writeFrame(std::span<const std::uint8_t> payload);
    void tick();
    void receiveNext();
    void handleReceive(std::span<const std::uint8_t> bytes, bool isComplete,
                       std::optional<Error> error);
    void receive(std::span<const std::uint8_t> bytes);
    std::size_t missingBytes() const;
    std::size_t consume(std::span<const std::uint8_t> input);
    void deliverPackets();
    void fail(Error error);
    void teardown();

    std::shared_ptr<platform::NetworkPlatform> platform_;

    // In the order of their meaning; all touched on queue_ only.
    std::shared_ptr<platform::SerialQueue> queue_;
    std::shared_ptr<platform::Connection> connection_;
    // The start of a frame (or of the upgrade response) that the last read
    // ended in; empty when reads end on a frame's boundary.
    std::vector<std::uint8_t> buffer_;
    // The packets of the read being processed, as views into the read and buffer_.
    std::vector<std::span<const std::uint8_t>> inbound_;
    bool httpReady_ = false;
    bool welcomed_ = false;
    bool stopped_ = false;
    std::int64_t pendingBytes_ = 0;
    std::shared_ptr<platform::RepeatingTimer> timer_;
    platform::TimePoint lastReceive_;
    // Since when the oldest unconfirmed bytes wait (the last confirmation, or
    // the write that ended a time with nothing unconfirmed).
    platform::TimePoint lastConfirmation_;
    std::int64_t drainLimit_ = 0;
    std::function<void()> onDrained_;

    std::string host_, path_, accessKey_;  // for the request, until it is written
};

}  // namespace tavi
