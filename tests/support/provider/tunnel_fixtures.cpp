/*
 * Builds the inputs of a tunnel provider: a saved configuration with its embedded catalog, start
 * options, the server's welcome, and the frames and packets that follow. Each function returns a
 * fresh value, so a test can alter its copy freely.
 */
#include "tests/support/provider/tunnel_fixtures.h"

#include <stdexcept>

#include "TaviCore/catalog.h"
#include "shared/server_tables.h"

namespace tavi::test {

vpn::Bytes testCatalogBytes() {
    auto bundled = Catalog::bundled();
    if (!bundled) throw std::runtime_error("built-in catalog unreadable");
    // Only the services are replaced in this copy; everything else stays as in the bundled
    // catalog.
    Catalog catalog = *bundled;
    catalog.services = {
        {"alpha", "Alpha", Direction::international, {"alpha.example", "cdn.alpha.example"}},
        {"beta", "Beta", Direction::international, {"beta.example"}},
        {"home", "Home", Direction::russia, {"home.example"}},
    };
    return vpn::toBytes(encodeCatalog(catalog));
}

vpn::TunnelProviderProtocol savedProtocol(const std::string& serverID, std::vector<std::string> services) {
    vpn::TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = "ru.tavivpn.macos.TaviTunnel";
    // An ID for which serverHost gives no host still produces a configuration, with "no-host" as
    // its address.
    protocol.serverAddress = serverHost(serverID).value_or("no-host");
    protocol.providerConfiguration = vpn::ProviderConfiguration{
        {"serverID", serverID},
        {"services", std::move(services)},
        {"catalog", testCatalogBytes()},
    };
    protocol.enforceRoutes = true;
    return protocol;
}

vpn::StartOptions startOptions(const std::string& accessKey) { return {{"accessKey", accessKey}}; }

// The two addresses equal kClientAddress and kServerAddress in the devserver's packets.h. An empty
// rule list becomes an empty JSON array.
nlohmann::json welcomeJSON(const std::vector<std::string>& domainRules) {
    return {{"version", 1},         {"ipv4", "10.77.0.2"},          {"dnsServer", "10.77.0.1"},
            {"mtu", 1280},          {"domainRules", domainRules},  {"route", "198.18.0.0/15"}};
}

vpn::Bytes frame(const vpn::Bytes& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    vpn::Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

vpn::Bytes frame(const std::string& payload) { return frame(vpn::toBytes(payload)); }

vpn::Bytes ipPacket(std::size_t size, int version, std::uint8_t fill) {
    vpn::Bytes packet(size, fill);
    // Version 4 gives 0x45 and version 6 gives 0x65. All other bytes, including length and address
    // fields, stay filler, and size 0 returns an empty packet.
    if (!packet.empty()) packet[0] = static_cast<std::uint8_t>((version << 4) | 5);
    return packet;
}

}  // namespace tavi::test
