#pragma once
// Raw IPv4 packets that the devserver tests send through the tunnel, and the
// frame around them.

#include <array>
#include <cstdint>
#include <string>

namespace tavi::devserver::test {

using Address = std::array<std::uint8_t, 4>;
inline constexpr Address kClientAddress{10, 77, 0, 2};
inline constexpr Address kServerAddress{10, 77, 0, 1};

// IPv4 header (checksummed) + payload.
std::string ipv4Packet(std::uint8_t protocol, Address source, Address destination, const std::string& payload);
// ICMP echo request with the given sequence number.
std::string echoRequest(Address source, Address destination, std::uint16_t sequence);
// UDP datagram (checksum 0: "none", allowed over IPv4).
std::string udpPacket(Address source, std::uint16_t sourcePort, Address destination, std::uint16_t destinationPort,
                      const std::string& payload);
// A DNS query for the A record of `name`.
std::string dnsQueryA(std::uint16_t id, const std::string& name);
// 4-byte big-endian length + payload.
std::string frame(const std::string& payload);

}  // namespace tavi::devserver::test
