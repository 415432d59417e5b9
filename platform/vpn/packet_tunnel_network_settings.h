#pragma once
// What the provider asks the framework to put on the virtual interface:
// addresses, routes, resolver and MTU. Addresses and masks are dotted IPv4
// text, as the provider writes them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavi::vpn {

struct IPv4Route {
    std::string destinationAddress;
    std::string subnetMask;

    bool operator==(const IPv4Route&) const = default;
};

struct IPv4Settings {
    std::vector<std::string> addresses;
    std::vector<std::string> subnetMasks;
    std::vector<IPv4Route> includedRoutes;
    std::vector<IPv4Route> excludedRoutes;

    bool operator==(const IPv4Settings&) const = default;
};

struct DNSSettings {
    std::vector<std::string> servers;
    // Only names under these domains are resolved through `servers`.
    std::vector<std::string> matchDomains;
    // True: the match domains are not added to the system's search domains.
    bool matchDomainsNoSearch = false;

    bool operator==(const DNSSettings&) const = default;
};

struct PacketTunnelNetworkSettings {
    std::string tunnelRemoteAddress;
    std::optional<IPv4Settings> ipv4Settings;
    std::optional<DNSSettings> dnsSettings;
    std::optional<std::uint32_t> mtu;

    bool operator==(const PacketTunnelNetworkSettings&) const = default;
};

}  // namespace tavi::vpn
