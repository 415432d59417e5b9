#pragma once
// The tunnel's virtual interface on Linux: the TUN device, its address, routes,
// MTU and link state over rtnetlink, and its resolver through systemd-resolved.
// apply() brings up exactly the given settings; clear() reverts the resolver
// link and removes the device. The device has a fixed name, so a later run can
// find and remove what a killed run left behind (removeStale()).

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/vpn/linux/resolved_link.h"
#include "platform/vpn/linux/tun_device.h"
#include "shared/error.h"

namespace tavi::vpn {

inline constexpr const char* kTunnelInterfaceName = "tavi0";

struct LinkRoute {
    in_addr destination{};
    std::uint8_t prefixLength = 32;
};

struct InterfaceSettings {
    in_addr address{};          // local address
    std::uint8_t addressPrefix = 32;
    in_addr peer{};             // the tunnel's remote address
    std::vector<LinkRoute> routes;
    std::vector<in_addr> dnsServers;
    std::vector<std::string> matchDomains;  // routing-only: never search domains
    std::uint32_t mtu = 1280;
};

class TunnelInterface : public std::enable_shared_from_this<TunnelInterface> {
public:
    using Completion = std::function<void(Result<void>)>;

    // Packets the device queues towards this process (the kernel's default is
    // 500): a burst of an upload outruns one read loop, and a drop there costs
    // the sender a retransmit.
    static constexpr std::uint32_t kTransmitQueueLength = 2000;

    static std::shared_ptr<TunnelInterface> create(boost::asio::any_io_executor executor,
                                                   std::string name = kTunnelInterfaceName,
                                                   std::chrono::milliseconds resolverTimeout = std::chrono::seconds(5));

    // Replaces any earlier settings. On failure nothing is left behind.
    void apply(const InterfaceSettings& settings, Completion completion);
    // Reverts the resolver link and removes the device; fine when nothing is set.
    void clear(Completion completion);

    // The device while settings are applied (for the packet flow).
    std::shared_ptr<TunDevice> device() const { return device_; }
    const std::string& name() const { return name_; }

    // Removes a device of this name and its resolver link left by an earlier
    // process. Synchronous on the netlink side; the resolver revert is bounded.
    static void removeStale(boost::asio::any_io_executor executor, const std::string& name, Completion completion);

    // Test hook: resolved came back and the settings were applied again.
    void setResolverReappliedHandler(std::function<void(Result<void>)> handler);

private:
    TunnelInterface(boost::asio::any_io_executor executor, std::string name, std::chrono::milliseconds resolverTimeout);
    Result<void> configureLink(const InterfaceSettings& settings);
    Result<void> bringUp(const InterfaceSettings& settings);
    void discardDevice();

    boost::asio::any_io_executor executor_;
    std::string name_;
    std::shared_ptr<ResolvedLink> resolver_;
    std::shared_ptr<TunDevice> device_;
    std::uint64_t generation_ = 0;  // an apply() or clear() overtaken by a later one is dropped
};

}  // namespace tavi::vpn
