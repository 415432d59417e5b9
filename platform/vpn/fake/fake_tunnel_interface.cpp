/*
 * Moves packets between a test and a provider through memory. An injected packet waits in a queue
 * until a read takes the whole queue; a read that finds it empty is parked and answered by a later
 * injection. Written packets and settings requests go to lists that tests read back as copies. One
 * mutex guards this state, and changes to packets, reads and settings bump a counter that
 * waitUntil watches.
 */
#include "platform/vpn/fake/fake_tunnel_interface.h"

#include <algorithm>
#include <utility>

namespace tavi::vpn {

int protocolNumberOf(const Packet& packet) {
    // The high four bits hold the IP version: 0x60 >> 4 is 6, 0x45 >> 4 is 4. An empty packet
    // counts as IPv4.
    if (!packet.empty() && (packet[0] >> 4) == 6) return kProtocolIPv6;
    return kProtocolIPv4;
}

void FakeTunnelInterface::changed() {
    ++generation_;
    cv_.notify_all();
}

std::optional<Error> FakeTunnelInterface::applySettings(std::optional<PacketTunnelNetworkSettings> settings) {
    std::lock_guard lock(mutex_);
    history_.push_back(settings);
    std::optional<Error> error;
    // The armed error is used up by one request, which enters the history but leaves current_ as
    // it was. A clear succeeds and keeps the error armed.
    if (settings && nextSettingsError_) {
        error = std::exchange(nextSettingsError_, std::nullopt);
    } else {
        if (!settings) pendingRead_ = nullptr;
        current_ = std::move(settings);
    }
    changed();
    return error;
}

void FakeTunnelInterface::failNextSettings(Error error) {
    std::lock_guard lock(mutex_);
    nextSettingsError_ = std::move(error);
}

std::vector<std::optional<PacketTunnelNetworkSettings>> FakeTunnelInterface::settingsHistory() const {
    std::lock_guard lock(mutex_);
    return history_;
}

std::optional<PacketTunnelNetworkSettings> FakeTunnelInterface::currentSettings() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void FakeTunnelInterface::readPackets(ReadPacketsCompletion completion) {
    std::unique_lock lock(mutex_);
    if (outbound_.empty()) {
        pendingRead_ = std::move(completion);
        changed();
        return;
    }
    handOver(std::move(lock), std::move(completion));
}

void FakeTunnelInterface::injectOutbound(std::vector<Packet> packets) {
    std::unique_lock lock(mutex_);
    for (auto& p : packets) outbound_.push_back(std::move(p));
    if (!pendingRead_ || outbound_.empty()) {
        changed();
        return;
    }
    handOver(std::move(lock), std::exchange(pendingRead_, nullptr));
}

void FakeTunnelInterface::handOver(std::unique_lock<std::mutex> lock, ReadPacketsCompletion completion) {
    auto batch = std::exchange(outbound_, {});
    changed();
    // Unlocked before the completion runs, because it may ask for the next read, which locks the
    // same non-recursive mutex.
    lock.unlock();
    std::vector<int> protocols;
    for (const auto& p : batch) protocols.push_back(protocolNumberOf(p));
    completion(std::move(batch), std::move(protocols));
}

bool FakeTunnelInterface::hasPendingRead() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(pendingRead_);
}

bool FakeTunnelInterface::writePackets(const std::vector<Packet>& packets, const std::vector<int>& protocols) {
    std::lock_guard lock(mutex_);
    // A refused batch is refused whole, so the packet and protocol lists stay the same length.
    if (!acceptsWrites_ || packets.size() != protocols.size()) return false;
    written_.insert(written_.end(), packets.begin(), packets.end());
    writtenProtocols_.insert(writtenProtocols_.end(), protocols.begin(), protocols.end());
    changed();
    return true;
}

void FakeTunnelInterface::setAcceptsWrites(bool accepts) {
    std::lock_guard lock(mutex_);
    acceptsWrites_ = accepts;
}

std::vector<Packet> FakeTunnelInterface::writtenPackets() const {
    std::lock_guard lock(mutex_);
    return written_;
}

std::vector<int> FakeTunnelInterface::writtenProtocols() const {
    std::lock_guard lock(mutex_);
    return writtenProtocols_;
}

bool FakeTunnelInterface::waitUntil(const std::function<bool()>& condition,
                                    std::chrono::milliseconds timeout) const {
    // Wakes on every change of this interface, and every few milliseconds for
    // conditions about other objects.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        // Noted before unlocking: a change made while the condition runs moves the counter past
        // this number, so the wait below ends at once instead of missing it.
        const auto seen = generation_;
        lock.unlock();
        if (condition()) return true;
        lock.lock();
        const auto now = std::chrono::steady_clock::now();
        // Tested after the condition, which therefore runs at least once even with a zero timeout.
        if (now >= deadline) return false;
        cv_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(10)),
                       [&] { return generation_ != seen; });
    }
}

}  // namespace tavi::vpn
