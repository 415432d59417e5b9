#include "devserver/tunnel_session.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "devserver/keepalive.h"
#include "devserver/tun_frames.h"
#include "devserver/welcome.h"

namespace tavi::devserver {
namespace net = boost::asio;
namespace beast = boost::beast;

namespace {
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kHighWater = 1024 * 1024;
constexpr auto kShutdownTimeout = std::chrono::seconds(2);
constexpr std::size_t kVnetHeader = sizeof(vpn::offload::VirtioNetHeader);
constexpr std::size_t kTunReadSize = kVnetHeader + 65535;
}  // namespace

TunnelSession::TunnelSession(TlsStream stream, beast::flat_buffer leftover, net::posix::stream_descriptor* tun,
                             TunnelPlan plan, std::shared_ptr<void> slot)
    : stream_(std::move(stream)),
      tun_(tun),
      plan_(std::move(plan)),
      slot_(std::move(slot)),
      timer_(stream_.get_executor()),
      in_(kReadChunk + 4 + kMaxFramePayload),
      scratch_(kTunReadSize),
      lastReceive_(std::chrono::steady_clock::now()) {
    // Bytes the HTTP reader took past the request header belong to the frame stream.
    const auto data = leftover.data();
    std::memcpy(in_.data(), data.data(), std::min(data.size(), in_.size()));
    inUsed_ = std::min(data.size(), in_.size());
}

void TunnelSession::start() {
    stream_.socket().set_option(net::ip::tcp::no_delay(true));
    stream_.releaseBuffersWhenIdle(false);  // a busy stream keeps its buffers

    const std::string_view head = kSwitchingProtocols;
    pending_.assign(head.begin(), head.end());
    if (plan_.faults.silence != SilenceFault::afterUpgrade) {
        enqueueFrame(reinterpret_cast<const std::uint8_t*>(plan_.welcome.data()), plan_.welcome.size(), false);
        welcomed_ = true;
    }
    flush();
    if (inUsed_ > 0 && !processFrames()) return;
    readNext();

    timer_.expires_after(kKeepAliveInterval);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->onTick(ec); });
    waitTun();
}

bool TunnelSession::framesAllowed() const {
    return !closed_ && !finalFrameQueued_ && plan_.faults.silence == SilenceFault::none && welcomed_;
}

void TunnelSession::readNext() {
    // in_ must not be resized or moved while a read is writing into it, which the in-flight flag
    // ensures.
    if (closed_ || readInFlight_) return;
    if (inUsed_ + 4096 > in_.size()) in_.resize(inUsed_ + kReadChunk);
    readInFlight_ = true;
    stream_.async_read_some(net::buffer(in_.data() + inUsed_, in_.size() - inUsed_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onRead(ec, n); });
}

void TunnelSession::onRead(beast::error_code ec, std::size_t n) {
    readInFlight_ = false;
    // close may have run while this read was outstanding; its completion can be the one
    // finishIfIdle was waiting for.
    if (closed_) return finishIfIdle();
    if (n > 0) {
        lastReceive_ = std::chrono::steady_clock::now();
        inUsed_ += n;
        if (!processFrames()) return;
    }
    if (ec) {
        close(ec == net::error::eof || ec == net::ssl::error::stream_truncated ? "client closed" : "read failed");
        return;
    }
    readNext();
}

// Hands every complete frame to the TUN, the read's packets as one batch;
// false once the session has ended.
bool TunnelSession::processFrames() {
    packets_.clear();
    std::size_t at = 0;
    while (inUsed_ - at >= 4) {
        const std::uint8_t* p = in_.data() + at;
        // Big-endian: the bytes 00 00 05 00 give 5 * 256 = 1280.
        const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
        if (length > kMaxFramePayload) {
            // Good packets ahead of the oversized frame are still delivered.
            if (tun_ && !packets_.empty()) tunWriter_.write(tun_->native_handle(), packets_);
            close("oversized frame from client");
            return false;
        }
        if (inUsed_ - at < 4 + length) break;
        // A keep-alive has length 0: it is skipped over and not counted, but its bytes have
        // already renewed lastReceive_ in onRead.
        if (length > 0) {
            ++counters_.framesIn;
            counters_.bytesIn += length;
            packets_.emplace_back(p + 4, length);
        }
        at += 4 + length;
    }
    // A packet the TUN does not take (a full queue, not an IP packet) is
    // dropped, as a congested link would drop it.
    if (tun_ && !packets_.empty()) tunWriter_.write(tun_->native_handle(), packets_);
    // The rest is less than one frame, at most 4 + 32768 - 1 = 32771 bytes, and moves to the front
    // for the next read to append to. This has to follow the TUN write, because packets_ points
    // into in_.
    if (at > 0) {
        std::memmove(in_.data(), in_.data() + at, inUsed_ - at);
        inUsed_ -= at;
    }
    return true;
}

void TunnelSession::onTick(beast::error_code ec) {
    if (ec || closed_) return;
    // A server told to go silent leaves ending the session to the client.
    if (plan_.faults.silence == SilenceFault::none &&
        tickAction(std::chrono::steady_clock::now(), lastReceive_) == TickAction::endSession) {
        close("client silent for more than 50 s");
        return;
    }
    if (framesAllowed()) {
        // An empty frame adds nothing to bytesOut but does count in framesOut, and so towards
        // closeAfterFrames.
        enqueueFrame(nullptr, 0);
        flush();
    }
    timer_.expires_after(kKeepAliveInterval);
    timer_.async_wait([self = shared_from_this()](beast::error_code e) { self->onTick(e); });
}

void TunnelSession::waitTun() {
    // With pending_ at the high-water mark no wait is started; the write handler in flush calls
    // this again once it has sent some.
    if (!tun_ || tunWaiting_ || !framesAllowed() || pending_.size() >= kHighWater) return;
    tunWaiting_ = true;
    tun_->async_wait(net::posix::stream_descriptor::wait_read,
                     [self = shared_from_this()](beast::error_code ec) {
                         self->tunWaiting_ = false;
                         if (self->closed_ || ec == net::error::operation_aborted) return;
                         if (ec) {
                             std::cerr << "devserver: tunnel: TUN wait: " << ec.message() << '\n';
                             return self->close("TUN failed");
                         }
                         self->drainTun();
                     });
}

void TunnelSession::drainTun() {
    while (framesAllowed() && pending_.size() < kHighWater) {
        const ssize_t n = ::read(tun_->native_handle(), scratch_.data(), scratch_.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) std::cerr << "devserver: tunnel: TUN read: " << std::strerror(errno) << '\n';
            break;
        }
        if (n <= static_cast<ssize_t>(kVnetHeader)) continue;
        vpn::offload::VirtioNetHeader header;
        std::memcpy(&header, scratch_.data(), kVnetHeader);
        const std::span<const std::uint8_t> read(scratch_.data() + kVnetHeader, static_cast<std::size_t>(n) - kVnetHeader);
        // What cannot be split (another offload type) is dropped, as a full queue would drop it.
        // The client takes IPv4 only; anything else (IPv6 router solicitations) stays here.
        const auto limit = plan_.faults.closeAfterFrames;
        const std::size_t allowed = limit == 0 ? SIZE_MAX : static_cast<std::size_t>(limit - counters_.framesOut);
        const auto appended = appendTunReadFrames(pending_, header, read, allowed, packets_);
        countFrames(appended.frames, appended.packetBytes);
    }
    flush();
    waitTun();
}

void TunnelSession::enqueueFrame(const std::uint8_t* data, std::size_t size, bool isPacket) {
    std::uint8_t prefix[kFrameHeaderBytes];
    putFrameLength(prefix, static_cast<std::uint32_t>(size));
    pending_.insert(pending_.end(), prefix, prefix + kFrameHeaderBytes);
    if (size > 0) pending_.insert(pending_.end(), data, data + size);
    countFrames(1, isPacket ? size : 0);
}

void TunnelSession::countFrames(std::size_t frames, std::uint64_t packetBytes) {
    counters_.framesOut += frames;
    counters_.bytesOut += packetBytes;
    const auto limit = plan_.faults.closeAfterFrames;
    if (limit != 0 && counters_.framesOut >= limit) finalFrameQueued_ = true;
}

void TunnelSession::flush() {
    // A TLS stream takes one write at a time, and writing_ must stay untouched until its handler
    // runs. Frames queued meanwhile go out with the flush from that handler.
    if (writeInFlight_ || pending_.empty() || shutdownStarted_) return;
    writing_.swap(pending_);
    pending_.clear();
    writeInFlight_ = true;
    net::async_write(stream_, net::buffer(writing_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->writeInFlight_ = false;
        self->writing_.clear();
        if (self->closed_) return self->finishIfIdle();
        if (ec) return self->close("write failed");
        // Closing waits until the final frame has really been written.
        if (self->finalFrameQueued_ && self->pending_.empty()) return self->close("frame limit reached");
        self->flush();
        self->waitTun();
    });
}

void TunnelSession::close(const char* reason) {
    if (closed_) return;
    closed_ = true;
    std::cerr << "devserver: tunnel " << plan_.serverId << " for device " << plan_.deviceId << " ended: " << reason
              << " (frames in " << counters_.framesIn << ", out " << counters_.framesOut << ")\n";
    timer_.cancel();
    if (tunWaiting_ && tun_) tun_->cancel();
    // A peer that stopped reading must not hold the session open: drop what is in flight.
    if (readInFlight_ || writeInFlight_) stream_.socket().cancel();
    finishIfIdle();
}

// close_notify once no read or write is outstanding on the TLS stream, then
// the socket closes (the client sees the end of the stream). A client that
// does not answer within kShutdownTimeout has its socket closed under the
// shutdown; the keep-alive timer, idle since close(), keeps that deadline.
void TunnelSession::finishIfIdle() {
    if (!closed_ || readInFlight_ || writeInFlight_ || shutdownStarted_) return;
    shutdownStarted_ = true;
    timer_.expires_after(kShutdownTimeout);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        beast::error_code ignored;
        if (!ec) self->stream_.socket().close(ignored);
    });
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
        self->timer_.cancel();
        beast::error_code ignored;
        auto& socket = self->stream_.socket();
        socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        self->slot_.reset();
    });
}

}  // namespace tavi::devserver
