/*
 * Converts between raw IPv4 packets carrying UDP and their fields, writing and reading multi-byte
 * numbers high byte first. The builder always emits a 20-byte IP header without options, while the
 * parser accepts longer ones. Ports and payload given to the builder come back unchanged from the
 * parser, and addresses come back as dotted text.
 */
#pragma once
// IPv4/UDP packets for tests: build one (UDP checksum 0 = none, allowed over
// IPv4), and read the fields a test checks.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavi::test {

// Addresses are copied as they are, so they must be in network order, while ports are in host
// order. The 16-bit total length limits the payload to 65535 - 28 = 65507 bytes.
inline std::vector<std::uint8_t> udpPacket(in_addr source, std::uint16_t sourcePort, in_addr destination,
                                           std::uint16_t destinationPort, const std::string& payload) {
    std::vector<std::uint8_t> packet(28 + payload.size());
    const auto total = static_cast<std::uint16_t>(packet.size());
    // Version 4 and a header of five 32-bit words, 20 bytes.
    packet[0] = 0x45;
    packet[2] = total >> 8;
    packet[3] = total & 0xff;
    packet[8] = 64;  // TTL
    packet[9] = 17;  // UDP
    std::memcpy(&packet[12], &source, 4);
    std::memcpy(&packet[16], &destination, 4);
    // Summed while the checksum field is still zero. Carries are folded back in before inverting:
    // 0x2345f becomes 0x345f + 2 = 0x3461, stored as 0xcb9e.
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (packet[i] << 8) | packet[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    const auto checksum = static_cast<std::uint16_t>(~sum);
    packet[10] = checksum >> 8;
    packet[11] = checksum & 0xff;
    packet[20] = sourcePort >> 8;
    packet[21] = sourcePort & 0xff;
    packet[22] = destinationPort >> 8;
    packet[23] = destinationPort & 0xff;
    const auto udpLength = static_cast<std::uint16_t>(8 + payload.size());
    packet[24] = udpLength >> 8;
    packet[25] = udpLength & 0xff;
    std::memcpy(&packet[28], payload.data(), payload.size());
    return packet;
}

struct UdpDatagram {
    std::string source;
    std::string destination;
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    std::string payload;
};

// The UDP datagram in an IPv4 packet; none for anything else.
inline std::optional<UdpDatagram> parseUdp(std::span<const std::uint8_t> packet) {
    // 28 bytes are the shortest IP header plus the UDP header; checking this first keeps the fixed
    // offsets below in range.
    if (packet.size() < 28 || (packet[0] >> 4) != 4 || packet[9] != 17) return std::nullopt;
    // The low four bits count 32-bit words, so 0x46 means 24 bytes and the packet then needs at
    // least 32.
    const std::size_t header = (packet[0] & 0x0f) * 4u;
    if (packet.size() < header + 8) return std::nullopt;
    char text[INET_ADDRSTRLEN];
    UdpDatagram d;
    d.source = ::inet_ntop(AF_INET, &packet[12], text, sizeof text);
    d.destination = ::inet_ntop(AF_INET, &packet[16], text, sizeof text);
    d.sourcePort = static_cast<std::uint16_t>((packet[header] << 8) | packet[header + 1]);
    d.destinationPort = static_cast<std::uint16_t>((packet[header + 2] << 8) | packet[header + 3]);
    // The payload runs to the end of the span, so pass exactly one packet.
    d.payload.assign(packet.begin() + static_cast<std::ptrdiff_t>(header + 8), packet.end());
    return d;
}

}  // namespace tavi::test
