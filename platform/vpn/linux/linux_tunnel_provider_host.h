#pragma once
// The virtual interface on Linux, as the framework hands it to the provider:
// network settings applied to a TUN device (rtnetlink + systemd-resolved), the
// device's packets, and cancellation (the provider's own, or a device that
// failed) reported to the framework. The saved protocol is the framework's to
// give (TunnelLifecycle): this host has none. Everything runs on the
// io_context the host was made with; the TUN is read in batches.

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "platform/vpn/linux/tunnel_interface.h"
#include "platform/vpn/tunnel_provider_host.h"

namespace tavi::vpn {

// Turns the provider's settings into what the interface applies; an error for
// anything it cannot apply faithfully (a second address, excluded routes, a
// non-IPv4 address, a mask that is not a prefix).
Result<InterfaceSettings> interfaceSettings(const PacketTunnelNetworkSettings& settings);

class LinuxTunnelProviderHost final : public TunnelProviderHost, public PacketFlow {
public:
    using CancelHandler = std::function<void(std::optional<Error>)>;

    LinuxTunnelProviderHost(boost::asio::any_io_executor executor, std::shared_ptr<TunnelInterface> interface);

    // Hears every cancel, on the host's executor.
    void setCancelHandler(CancelHandler handler) { cancel_ = std::move(handler); }
    TunnelInterface& tunnelInterface() { return *interface_; }

    // TunnelProviderHost
    std::optional<TunnelProviderProtocol> protocolConfiguration() const override { return std::nullopt; }
    void setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                  SettingsCompletion completion) override;
    PacketFlow& packetFlow() override { return *this; }
    void cancelTunnelWithError(std::optional<Error> error) override;

    // PacketFlow
    void readPackets(ReadPacketsCompletion completion) override;
    // The views point into the device's read arena.
    void readPacketViews(ReadPacketViewsCompletion completion) override;
    bool writePackets(const std::vector<Packet>& packets, const std::vector<int>& protocols) override;
    bool writePacket(std::span<const std::uint8_t> packet, int protocol) override;
    std::uint64_t writePacketViews(PacketViews packets) override;

private:
    void startPendingRead();

    boost::asio::any_io_executor executor_;
    std::shared_ptr<TunnelInterface> interface_;
    CancelHandler cancel_;
    ReadPacketViewsCompletion pendingRead_;  // asked for before the device exists
};

}  // namespace tavi::vpn
