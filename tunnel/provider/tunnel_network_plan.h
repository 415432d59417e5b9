#pragma once
// The fixed address plan of tunnel format 1 and the interface settings built
// from an accepted welcome: only 198.18.0.0/15 and the resolver are routed
// into the tunnel, and only the selected domains are resolved through it.

#include <string>
#include <vector>

#include "platform/vpn/packet_tunnel_network_settings.h"
#include "tunnel/transport/welcome.h"

namespace tavi {

// version 1, ipv4 10.77.0.2, dnsServer 10.77.0.1, mtu 1280, route
// 198.18.0.0/15, and every selected domain among domainRules (exact strings;
// order, duplicates and extra rules do not matter).
bool welcomeMatchesPlan(const Welcome& welcome, const std::vector<std::string>& selectedDomains);

// The settings of an accepted welcome.
vpn::PacketTunnelNetworkSettings tunnelNetworkSettings(const Welcome& welcome,
                                                       const std::vector<std::string>& selectedDomains);

}  // namespace tavi
