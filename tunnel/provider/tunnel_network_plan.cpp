/*
 * Compares a server's welcome with constants compiled in here, and builds the interface settings
 * from the same constants plus the selected domains. The provider calls the check first and builds
 * settings only for a welcome that passed, so the address and DNS server copied from it equal the
 * plan's.
 */
#include "tunnel/provider/tunnel_network_plan.h"

#include <set>

namespace tavi {

namespace {
constexpr const char* kClientAddress = "10.77.0.2";
constexpr const char* kResolverAddress = "10.77.0.1";
constexpr std::int64_t kMTU = 1280;
constexpr const char* kRoutedPrefix = "198.18.0.0/15";
}  // namespace

bool welcomeMatchesPlan(const Welcome& welcome, const std::vector<std::string>& selectedDomains) {
    if (welcome.version != 1 || welcome.ipv4 != kClientAddress || welcome.dnsServer != kResolverAddress ||
        welcome.mtu != kMTU || welcome.route != kRoutedPrefix)
        return false;
    const std::set<std::string, std::less<>> rules(welcome.domainRules.begin(), welcome.domainRules.end());
    // Each selected domain needs an identical rule: "a.example" is not covered by a rule
    // "example". An empty selection passes.
    for (const auto& domain : selectedDomains)
        if (!rules.contains(domain)) return false;
    return true;
}

vpn::PacketTunnelNetworkSettings tunnelNetworkSettings(const Welcome& welcome,
                                                       const std::vector<std::string>& selectedDomains) {
    vpn::PacketTunnelNetworkSettings settings;
    // The far end is the resolver's address, not the server's.
    settings.tunnelRemoteAddress = kResolverAddress;
    vpn::IPv4Settings ipv4;
    ipv4.addresses = {welcome.ipv4};
    ipv4.subnetMasks = {"255.255.255.255"};
    ipv4.includedRoutes = {{"198.18.0.0", "255.254.0.0"}, {kResolverAddress, "255.255.255.255"}};
    settings.ipv4Settings = std::move(ipv4);
    vpn::DNSSettings dns;
    dns.servers = {welcome.dnsServer};
    dns.matchDomains = selectedDomains;
    dns.matchDomainsNoSearch = true;
    settings.dnsSettings = std::move(dns);
    settings.mtu = static_cast<std::uint32_t>(kMTU);
    return settings;
}

}  // namespace tavi
