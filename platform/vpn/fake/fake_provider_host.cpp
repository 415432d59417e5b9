/*
 * Plays the tunnel host from memory: settings pass to the fake interface, while the protocol and
 * the recorded cancellations share one mutex.
 */
#include "platform/vpn/fake/fake_provider_host.h"

namespace tavi::vpn {

void FakeProviderHost::setProtocol(std::optional<TunnelProviderProtocol> protocol) {
    std::lock_guard lock(mutex_);
    protocol_ = std::move(protocol);
}

std::optional<TunnelProviderProtocol> FakeProviderHost::protocolConfiguration() const {
    std::lock_guard lock(mutex_);
    return protocol_;
}

void FakeProviderHost::setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                                SettingsCompletion completion) {
    // The host's mutex is not held here, so the completion may call back into this host, for
    // example to cancel the tunnel.
    auto error = interface_.applySettings(std::move(settings));
    if (completion) completion(std::move(error));
}

void FakeProviderHost::cancelTunnelWithError(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    cancellations_.push_back(std::move(error));
}

std::vector<std::optional<Error>> FakeProviderHost::cancellations() const {
    std::lock_guard lock(mutex_);
    return cancellations_;
}

}  // namespace tavi::vpn
