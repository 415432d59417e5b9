#pragma once
// Shared pieces of the provider tests: a small valid catalog, saved
// configurations and start options as the application writes them, welcome
// payloads, frames and IP packets.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/vpn/configuration_value.h"
#include "platform/vpn/tunnel_provider_protocol.h"

namespace tavi::test {

// Services, in catalog order: "alpha" (international: alpha.example,
// cdn.alpha.example), "beta" (international: beta.example), "home"
// (russia: home.example). Excluded domains as built in.
vpn::Bytes testCatalogBytes();
inline const std::vector<std::string> kAlphaBetaDomains = {"alpha.example", "cdn.alpha.example", "beta.example"};

// What the application saves: serverID, services, catalog; serverAddress =
// serverHost(serverID).
vpn::TunnelProviderProtocol savedProtocol(const std::string& serverID = "de-1",
                                          std::vector<std::string> services = {"alpha", "beta", "home"});

inline const std::string kAccessKey = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123";
vpn::StartOptions startOptions(const std::string& accessKey = kAccessKey);

// The welcome of the fixed plan with the given domain rules.
nlohmann::json welcomeJSON(const std::vector<std::string>& domainRules = kAlphaBetaDomains);

vpn::Bytes frame(const vpn::Bytes& payload);
vpn::Bytes frame(const std::string& payload);
// An IPv4 (or IPv6) packet of `size` bytes: version nibble set, rest filler.
vpn::Bytes ipPacket(std::size_t size, int version = 4, std::uint8_t fill = 0xAB);

}  // namespace tavi::test
