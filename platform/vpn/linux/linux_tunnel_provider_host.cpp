/*
 * Carries a tunnel provider's settings and packets to a Linux TUN interface. New settings are
 * converted and checked as a whole, then handed to TunnelInterface. A read request waits in
 * pendingRead_ until a device exists: either the read call itself or a successful apply starts it,
 * and clearing the settings drops it. A read error on the device still in use ends the tunnel
 * through the cancel handler. Writes go straight to the current device and report failure when
 * there is none.
 */
#include "platform/vpn/linux/linux_tunnel_provider_host.h"

#include <arpa/inet.h>

#include <boost/asio/post.hpp>

#include "platform/vpn/linux/rt_netlink.h"
#include "platform/vpn/vpn_errors.h"

namespace tavi::vpn {

namespace {

Error unsupported(std::string what) { return vpnNetworkSettingsUnsupportedError(std::move(what)); }

// inet_pton takes strict dotted-decimal IPv4, so a host name, an IPv6 address or a "/24" suffix
// ends in the error. The result is in network byte order.
Result<in_addr> parseAddress(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::unexpected(unsupported("не адрес IPv4: " + text));
    return address;
}

Result<std::uint8_t> parseMask(const std::string& text) {
    auto mask = parseAddress(text);
    if (!mask) return std::unexpected(mask.error());
    auto prefix = prefixLength(*mask);
    if (!prefix) return std::unexpected(unsupported("не маска префикса: " + text));
    return *prefix;
}

}  // namespace

// Returns at the first value it cannot represent, so the caller gets either complete settings or
// an error and nothing is applied halfway.
Result<InterfaceSettings> interfaceSettings(const PacketTunnelNetworkSettings& settings) {
    InterfaceSettings out;
    auto peer = parseAddress(settings.tunnelRemoteAddress);
    if (!peer) return std::unexpected(peer.error());
    out.peer = *peer;
    if (!settings.ipv4Settings) return std::unexpected(unsupported("нет настроек IPv4"));
    const IPv4Settings& ipv4 = *settings.ipv4Settings;
    if (ipv4.addresses.size() != 1 || ipv4.subnetMasks.size() != 1)
        return std::unexpected(unsupported("поддерживаются ровно один адрес IPv4 и одна маска"));
    if (!ipv4.excludedRoutes.empty()) return std::unexpected(unsupported("исключённые маршруты"));
    auto address = parseAddress(ipv4.addresses.front());
    auto prefix = parseMask(ipv4.subnetMasks.front());
    if (!address) return std::unexpected(address.error());
    if (!prefix) return std::unexpected(prefix.error());
    out.address = *address;
    out.addressPrefix = *prefix;
    for (const auto& route : ipv4.includedRoutes) {
        auto destination = parseAddress(route.destinationAddress);
        auto length = parseMask(route.subnetMask);
        if (!destination) return std::unexpected(destination.error());
        if (!length) return std::unexpected(length.error());
        out.routes.push_back({*destination, *length});
    }
    if (settings.dnsSettings) {
        // Domains that must also serve as search domains are refused even when the domain list is
        // empty, because the flag alone decides.
        if (!settings.dnsSettings->matchDomainsNoSearch)
            return std::unexpected(unsupported("домены сопоставления, которые одновременно домены поиска"));
        for (const auto& server : settings.dnsSettings->servers) {
            auto parsed = parseAddress(server);
            if (!parsed) return std::unexpected(parsed.error());
            out.dnsServers.push_back(*parsed);
        }
        out.matchDomains = settings.dnsSettings->matchDomains;
    }
    if (settings.mtu) out.mtu = *settings.mtu;
    return out;
}

LinuxTunnelProviderHost::LinuxTunnelProviderHost(boost::asio::any_io_executor executor,
                                                 std::shared_ptr<TunnelInterface> interface)
    : executor_(std::move(executor)), interface_(std::move(interface)) {}

void LinuxTunnelProviderHost::setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                                       SettingsCompletion completion) {
    auto report = [completion = std::move(completion)](Result<void> result) {
        if (completion) completion(result ? std::nullopt : std::optional<Error>(result.error()));
    };
    if (!settings) {
        pendingRead_ = nullptr;  // a read outstanding when the device goes never completes
        interface_->clear(std::move(report));
        return;
    }
    auto converted = interfaceSettings(*settings);
    if (!converted) {
        // Posted so that the completion does not run inside this call. The interface and a parked
        // read stay as they were.
        boost::asio::post(executor_, [report, error = converted.error()] { report(std::unexpected(error)); });
        return;
    }
    // A read parked before the device existed starts before success is reported. The callback uses
    // this, so the host must outlive it.
    interface_->apply(*converted, [this, report](Result<void> result) {
        if (result) startPendingRead();
        report(result);
    });
}

// The handler is copied into the posted task, so it runs after the caller has returned and
// replacing it later does not affect this cancel.
void LinuxTunnelProviderHost::cancelTunnelWithError(std::optional<Error> error) {
    if (cancel_) boost::asio::post(executor_, [cancel = cancel_, error] { cancel(error); });
}

// Built on readPacketViews(): the packets are copied out because the views point into a buffer the
// device reuses.
void LinuxTunnelProviderHost::readPackets(ReadPacketsCompletion completion) {
    readPacketViews([completion = std::move(completion)](PacketViews batch) {
        std::vector<Packet> packets;
        std::vector<int> protocols;
        packets.reserve(batch.size());
        protocols.reserve(batch.size());
        for (const auto& packet : batch) {
            packets.emplace_back(packet.begin(), packet.end());
            // The high four bits of an IP header hold the version: 0x60 >> 4 is 6, 0x45 >> 4 is 4.
            // Values other than 6 are labelled IPv4.
            protocols.push_back((packet.front() >> 4) == 6 ? kProtocolIPv6 : kProtocolIPv4);
        }
        completion(std::move(packets), std::move(protocols));
    });
}

// A request is good for one batch, so the reader asks again for the next. There is one slot: a new
// request replaces one still parked.
void LinuxTunnelProviderHost::readPacketViews(ReadPacketViewsCompletion completion) {
    pendingRead_ = std::move(completion);
    startPendingRead();
}

void LinuxTunnelProviderHost::startPendingRead() {
    auto device = interface_->device();
    if (!device || !pendingRead_) return;
    // The exchange empties the slot before the read begins, so the same request cannot start twice
    // and the completion may ask for another. The weak pointer identifies the device without
    // keeping it alive.
    device->readPackets([this, reading = std::weak_ptr(device),
                         completion = std::exchange(pendingRead_, nullptr)](Result<TunDevice::Batch> batch) {
        if (batch) {
            completion(*batch);
            return;
        }
        // Clearing the settings closes the device and aborts its read: nothing
        // to report. A device that fails while it is still the tunnel's (it
        // was deleted from outside, say) can carry no more packets: the
        // tunnel ends with the device's error, as a cancel.
        const auto current = interface_->device();
        if (current && current == reading.lock()) cancelTunnelWithError(batch.error());
    });
}

bool LinuxTunnelProviderHost::writePackets(const std::vector<Packet>& packets, const std::vector<int>& /*protocols*/) {
    // Without a packet-information header the kernel takes the IP version from the packet itself.
    auto device = interface_->device();
    if (!device) return false;
    bool accepted = true;
    // The write stands left of && so that a refused packet does not stop the rest: with the second
    // of three refused, the third is still tried and the result is false.
    for (const auto& packet : packets) accepted = device->writePacket(packet) && accepted;
    return accepted;
}

bool LinuxTunnelProviderHost::writePacket(std::span<const std::uint8_t> packet, int /*protocol*/) {
    auto device = interface_->device();
    return device && device->writePacket(packet);
}

std::uint64_t LinuxTunnelProviderHost::writePacketViews(PacketViews packets) {
    auto device = interface_->device();
    return device ? device->writePackets(packets) : 0;
}

}  // namespace tavi::vpn
