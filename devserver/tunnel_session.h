#pragma once
// One accepted tunnel: after the 101 response and the welcome frame it
// relays IP packets between the client's frames and the server's TUN device.
//
// Data path: TUN reads (up to 64 KB of one TCP flow each, split into packets
// of the MTU straight into frames behind what is already pending) are
// drained until EAGAIN and the frames gathered into one TLS write; while
// that write is in flight new packets collect behind it (up to kHighWater
// bytes, then the TUN is left to the kernel's queue). The frames of
// one TLS read go to the TUN as a batch, each run of one TCP flow's segments
// merged into one write.
// Keep-alives every 15 s; a client silent for more than 50 s is dropped.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>

#include "devserver/faults.h"
#include "devserver/tun_frames.h"
#include "platform/network/tls_socket_stream.h"
#include "platform/vpn/linux/tun_writer.h"

namespace tavi::devserver {

using TlsStream = platform::TlsSocketStream;

struct TunnelPlan {
    std::string welcome;   // the first frame's payload
    Faults faults;         // as they were when the session was accepted
    std::string deviceId;
    std::string serverId;
};

// Frames of every kind; bytes of the IP packets they carried (the welcome and
// keep-alives carry none).
struct TunnelCounters {
    std::uint64_t framesIn = 0, framesOut = 0, bytesIn = 0, bytesOut = 0;
};

class TunnelSession : public std::enable_shared_from_this<TunnelSession> {
public:
    // `tun` may be null: packets from the client are then dropped. It must
    // outlive the session.
    // `slot` (the listener's count of open connections) is let go when the
    // socket closes.
    TunnelSession(TlsStream stream, boost::beast::flat_buffer leftover,
                  boost::asio::posix::stream_descriptor* tun, TunnelPlan plan, std::shared_ptr<void> slot = {});

    void start();
    // Ends the session: no more frames, TLS close_notify, then the socket closes.
    void close(const char* reason);

    bool active() const { return !closed_; }
    const TunnelPlan& plan() const { return plan_; }
    const TunnelCounters& counters() const { return counters_; }

private:
    void readNext();
    void onRead(boost::beast::error_code ec, std::size_t n);
    bool processFrames();
    void onTick(boost::beast::error_code ec);
    void waitTun();
    void drainTun();
    void enqueueFrame(const std::uint8_t* data, std::size_t size, bool isPacket = true);
    void countFrames(std::size_t frames, std::uint64_t packetBytes);
    void flush();
    void finishIfIdle();
    bool framesAllowed() const;

    TlsStream stream_;
    boost::asio::posix::stream_descriptor* tun_;
    TunnelPlan plan_;
    std::shared_ptr<void> slot_;
    boost::asio::steady_timer timer_;

    std::vector<std::uint8_t> in_;        // bytes from the client not yet framed
    std::size_t inUsed_ = 0;
    FrameBuffer pending_;                 // frames waiting for the next write
    FrameBuffer writing_;                 // the write in flight
    std::vector<std::uint8_t> scratch_;   // one TUN read: virtio-net header and packet
    std::vector<std::span<const std::uint8_t>> packets_;  // views of a split or of a read's frames
    vpn::TunWriter tunWriter_;

    std::chrono::steady_clock::time_point lastReceive_;
    TunnelCounters counters_;
    bool welcomed_ = false;       // the welcome frame has been queued
    bool readInFlight_ = false;
    bool writeInFlight_ = false;
    bool tunWaiting_ = false;
    bool closed_ = false;
    bool shutdownStarted_ = false;
    bool finalFrameQueued_ = false;  // closeAfterFrames reached
};

}  // namespace tavi::devserver
