#pragma once
// A host for a provider under test without any framework around it: a
// protocol configuration set by the test, a FakeTunnelInterface, and a record
// of cancelTunnelWithError calls. Settings completions run inline, on the
// calling thread.

#include <mutex>
#include <optional>
#include <vector>

#include "platform/vpn/fake/fake_tunnel_interface.h"
#include "platform/vpn/tunnel_provider_host.h"

namespace tavi::vpn {

class FakeProviderHost final : public TunnelProviderHost {
public:
    void setProtocol(std::optional<TunnelProviderProtocol> protocol);

    std::optional<TunnelProviderProtocol> protocolConfiguration() const override;
    void setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                  SettingsCompletion completion) override;
    PacketFlow& packetFlow() override { return interface_; }
    void cancelTunnelWithError(std::optional<Error> error) override;

    FakeTunnelInterface& interface() { return interface_; }
    // Every cancelTunnelWithError, in order.
    std::vector<std::optional<Error>> cancellations() const;

private:
    mutable std::mutex mutex_;
    std::optional<TunnelProviderProtocol> protocol_;
    std::vector<std::optional<Error>> cancellations_;
    FakeTunnelInterface interface_;
};

}  // namespace tavi::vpn
