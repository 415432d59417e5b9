#include "tunnel/transport/packet_transport.h"

#include <algorithm>
#include <limits>

#include "shared/secret_wipe.h"
#include "tunnel/transport/frame.h"
#include "tunnel/transport/transport_errors.h"
#include "tunnel/transport/upgrade_request.h"
#include "tunnel/transport/upgrade_response.h"

namespace tavi {

namespace {

std::span<const std::uint8_t> asBytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::shared_ptr<PacketTransport> PacketTransport::make(std::shared_ptr<platform::NetworkPlatform> platform) {
    return std::make_shared<PacketTransport>(PrivateTag{}, std::move(platform));
}

PacketTransport::PacketTransport(PrivateTag, std::shared_ptr<platform::NetworkPlatform> platform)
    : platform_(std::move(platform)),
      queue_(platform_->makeSerialQueue(kQueueLabel)),
      lastReceive_(platform_->clock().now()) {}

PacketTransport::~PacketTransport() {
    // Both cancels are safe from any thread; nothing of ours runs after this.
    if (timer_) timer_->cancel();
    if (connection_) connection_->cancel();
    wipeSecret(accessKey_);
}

void PacketTransport::start(std::string host, std::string path, std::string accessKey) {
    queue_->async([weak = weak_from_this(), host = std::move(host), path = std::move(path),
                   accessKey = std::move(accessKey)]() mutable {
        if (auto self = weak.lock()) self->connect(std::move(host), std::move(path), std::move(accessKey));
        wipeSecret(accessKey);
    });
}

void PacketTransport::send(std::vector<std::uint8_t> packet) {
    queue_->async([weak = weak_from_this(), packet = std::move(packet)] {
        auto self = weak.lock();
        if (self && self->welcomed_) self->writeFrame(packet);
    });
}

void PacketTransport::send(std::span<const std::uint8_t> packet) {
    if (!queue_->isCurrent()) {
        send(std::vector<std::uint8_t>(packet.begin(), packet.end()));
        return;
    }
    if (welcomed_) writeFrame(packet);
}

void PacketTransport::notifyWhenPendingAtMost(std::int64_t limit, std::function<void()> ready) {
    if (stopped_) return;
    if (pendingBytes_ <= limit) {
        onDrained_ = nullptr;
        queue_->async([weak = weak_from_this(), ready = std::move(ready)] {
            if (auto self = weak.lock(); self && !self->stopped_) ready();
        });
        return;
    }
    drainLimit_ = limit;
    onDrained_ = std::move(ready);
}

void PacketTransport::stop() {
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->teardown();
    });
}

void PacketTransport::connect(std::string host, std::string path, std::string accessKey) {
    connection_ = platform_->makeConnection(host, platform::kTLSPort, queue_);
    host_ = std::move(host);
    path_ = std::move(path);
    accessKey_ = std::move(accessKey);
    connection_->setStateUpdateHandler([weak = weak_from_this()](const platform::ConnectionState& state) {
        if (auto self = weak.lock()) self->handleState(state);
    });

    timer_ = platform_->makeTimer(queue_);
    timer_->schedule(platform::Seconds(kTickInterval), platform::Seconds(kTickInterval));
    timer_->setEventHandler([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->tick();
    });
    timer_->resume();

    connection_->start();
}

void PacketTransport::handleState(const platform::ConnectionState& state) {
    using Kind = platform::ConnectionState::Kind;
    if (stopped_) return;
    switch (state.kind) {
        case Kind::waiting:  // no waiting for the network to come back
        case Kind::failed:
            fail(state.error.value_or(Error{"tavi.platform", 0, "connection failed"}));
            return;
        case Kind::ready: {
            std::string request = buildUpgradeRequest(host_, path_, accessKey_);
            wipeSecret(accessKey_);
            enqueue(asBytes(request));
            wipeSecret(request);
            if (connection_) receiveNext();
            return;
        }
        case Kind::setup:
        case Kind::preparing:
        case Kind::cancelled:
            return;
    }
}

void PacketTransport::enqueue(std::span<const std::uint8_t> bytes) {
    const std::span<const std::uint8_t> parts[] = {bytes};
    enqueueParts(parts);
}

void PacketTransport::enqueueParts(std::span<const std::span<const std::uint8_t>> parts) {
    if (stopped_ || !connection_) return;
    std::int64_t count = 0;
    for (const auto& part : parts) count += static_cast<std::int64_t>(part.size());
    if (pendingBytes_ + count > kMaxPendingBytes) {
        fail(appError(transport_errors::kOverloaded));
        return;
    }
    if (pendingBytes_ == 0) lastConfirmation_ = platform_->clock().now();
    pendingBytes_ += count;
    // weak_ptr + 32-bit count fit the completion's inline storage: no
    // allocation per frame.
    platform::Connection::SendCompletion completion = [weak = weak_from_this(),
                                                       count = static_cast<std::uint32_t>(count)](
                                                          std::optional<Error> error) {
        auto self = weak.lock();
        if (!self) return;
        self->pendingBytes_ -= count;
        self->lastConfirmation_ = self->platform_->clock().now();
        if (error) return self->fail(std::move(*error));
        if (self->onDrained_ && self->pendingBytes_ <= self->drainLimit_) std::exchange(self->onDrained_, nullptr)();
    };
    if (parts.size() == 1) {
        connection_->send(parts.front(), std::move(completion));
    } else {
        connection_->sendParts(parts, std::move(completion));
    }
}

void PacketTransport::writeFrame(std::span<const std::uint8_t> payload) {
    if (payload.size() > kMaxFramePayload) return;  // dropped, not reported
    // Prefix and payload go to the connection as one message, joined in its
    // write buffer.
    const auto header = frameHeader(static_cast<std::uint32_t>(payload.size()));
    const std::span<const std::uint8_t> parts[] = {header, payload};
    enqueueParts(parts);
}

void PacketTransport::tick() {
    const platform::TimePoint now = platform_->clock().now();
    // Bytes waiting and none of them taken for a whole tick: the server
    // stopped reading. Reading from the device is paused meanwhile, so every
    // packet sent now is lost; the session ends rather than look connected.
    // Before the silence rule: a server that neither reads nor talks is
    // overloaded as well.
    if (pendingBytes_ > 0 && platform::Seconds(now - lastConfirmation_).count() >= kStallLimit) {
        fail(appError(transport_errors::kOverloaded));
        return;
    }
    const platform::Seconds silence = now - lastReceive_;
    if (silence.count() > kSilenceLimit) {
        fail(appError(transport_errors::kServerSilent));
        return;
    }
    if (welcomed_) writeFrame({});  // keep-alive 00 00 00 00
}

void PacketTransport::receiveNext() {
    connection_->receive(1, kReadMaximum,
                         [weak = weak_from_this()](std::span<const std::uint8_t> bytes, bool isComplete,
                                                   std::optional<Error> error) {
                             if (auto self = weak.lock()) self->handleReceive(bytes, isComplete, std::move(error));
                         });
}

void PacketTransport::handleReceive(std::span<const std::uint8_t> bytes, bool isComplete,
                                    std::optional<Error> error) {
    if (stopped_) return;
    if (!bytes.empty()) {
        lastReceive_ = platform_->clock().now();
        receive(bytes);
    }
    // Whatever came with the error or the end of the stream was delivered first.
    if (error) {
        fail(std::move(*error));
    } else if (isComplete) {
        fail(appError(transport_errors::kServerClosed));
    } else if (!stopped_ && connection_) {
        receiveNext();
    }
}

// Frames are read in place from the connection's read buffer. Only a frame
// (or the upgrade response) split across reads is put together in buffer_,
// from as few of the new bytes as it needs; the rest of the read is then
// read in place too, and its incomplete tail kept for the next read.
void PacketTransport::receive(std::span<const std::uint8_t> bytes) {
    if (!buffer_.empty()) {
        std::size_t missing;
        while (!bytes.empty() && (missing = missingBytes()) > 0) {
            const std::size_t take = std::min(missing, bytes.size());
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            bytes = bytes.subspan(take);
        }
        const std::size_t used = consume(buffer_);
        if (stopped_) return;
        if (used < buffer_.size()) {
            // Still incomplete: every new byte went into the buffer.
            deliverPackets();
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used));
            return;
        }
        // The completed frame's payload is delivered below, with the rest.
    }
    const std::size_t used = bytes.empty() ? 0 : consume(bytes);
    if (stopped_) return;
    deliverPackets();
    buffer_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end());
}

// Bytes buffer_ still lacks for its frame; all that comes while the upgrade
// response is incomplete, 0 when the frame is complete or cannot be.
std::size_t PacketTransport::missingBytes() const {
    if (!httpReady_) return std::numeric_limits<std::size_t>::max();
    if (buffer_.size() < kFrameHeaderBytes) return kFrameHeaderBytes - buffer_.size();
    const std::size_t length = std::size_t{buffer_[0]} << 24 | std::size_t{buffer_[1]} << 16 |
                               std::size_t{buffer_[2]} << 8 | buffer_[3];
    if (length > kMaxFramePayload) return 0;
    return kFrameHeaderBytes + length - std::min(buffer_.size(), kFrameHeaderBytes + length);
}

// Reads the upgrade response and frames from the front of `input`, handing
// on the welcome at once and collecting packets for deliverPackets(); returns
// the bytes used. The payloads stay valid until they are delivered: the
// buffers change only on this queue, in receive(), and callbacks can only
// post work to it.
std::size_t PacketTransport::consume(std::span<const std::uint8_t> input) {
    std::size_t used = 0;
    auto unread = [&] { return input.subspan(used); };

    if (!httpReady_) {
        const UpgradeVerdict verdict = judgeUpgradeResponse(unread());
        switch (verdict.kind) {
            case UpgradeVerdict::Kind::incomplete:
                return used;
            case UpgradeVerdict::Kind::malformed:
                fail(appError(transport_errors::kMalformedResponse));
                return used;
            case UpgradeVerdict::Kind::refused:
                fail(appError(transport_errors::kAccessDenied));
                return used;
            case UpgradeVerdict::Kind::accepted:
                used += verdict.headerLength;  // what follows is frame stream
                httpReady_ = true;
                break;
        }
    }

    while (!stopped_ && unread().size() >= kFrameHeaderBytes) {
        const FrameRead frame = readFrame(unread());
        if (frame.kind == FrameRead::Kind::oversized) {
            deliverPackets();  // what came before the bad frame still goes through
            fail(appError(transport_errors::kMalformedFrame));
            return used;
        }
        if (frame.kind == FrameRead::Kind::needMore) break;
        used += frame.consumed;
        if (frame.payload.empty()) continue;  // keep-alive, in every state
        if (welcomed_) {
            inbound_.push_back(frame.payload);
            continue;
        }
        Result<Welcome> welcome = decodeWelcome(frame.payload);
        if (!welcome) {
            if (!stopped_) {
                teardown();
                if (onFailure) onFailure(welcome.error());
            }
            return used;
        }
        welcomed_ = true;
        if (onWelcome) onWelcome(*welcome);
    }
    return used;
}

void PacketTransport::deliverPackets() {
    if (inbound_.empty()) return;
    if (!stopped_ && onPackets) onPackets(inbound_);
    inbound_.clear();
}

void PacketTransport::fail(Error error) {
    if (stopped_) return;
    teardown();
    if (onFailure) onFailure(error);
}

void PacketTransport::teardown() {
    stopped_ = true;
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    if (connection_) {
        connection_->cancel();
        connection_.reset();
    }
    std::vector<std::uint8_t>().swap(buffer_);
    inbound_.clear();
    onDrained_ = nullptr;
    wipeSecret(accessKey_);
}

}  // namespace tavi
