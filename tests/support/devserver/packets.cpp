/*
 * Builds packets as byte strings in network byte order, from the inside out. UDP and ICMP messages
 * pass through the same IPv4 builder, and a finished packet can then be wrapped in a
 * length-prefixed frame.
 */
#include "tests/support/devserver/packets.h"

#include <sstream>

namespace tavi::devserver::test {
namespace {

void put16(std::string& p, std::size_t at, std::uint16_t v) {
    p[at] = static_cast<char>(v >> 8);
    p[at + 1] = static_cast<char>(v & 0xFF);
}

// Sums big-endian 16-bit words, pads an odd last byte with a zero low byte, and returns the
// complement. Folding repeats because adding the carries can carry again: 0x2FFFF becomes 0x10001,
// then 0x0002.
std::uint16_t checksum(const std::string& p, std::size_t from, std::size_t to) {
    std::uint32_t sum = 0;
    for (std::size_t i = from; i < to; i += 2) {
        sum += (std::uint32_t(std::uint8_t(p[i])) << 8) | (i + 1 < to ? std::uint8_t(p[i + 1]) : 0);
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

}  // namespace

std::string ipv4Packet(std::uint8_t protocol, Address source, Address destination, const std::string& payload) {
    std::string p(20, '\0');
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint16_t>(20 + payload.size()));
    p[8] = 64;
    p[9] = static_cast<char>(protocol);
    std::copy(source.begin(), source.end(), p.begin() + 12);
    std::copy(destination.begin(), destination.end(), p.begin() + 16);
    // Comes last because the sum covers the whole header, with its own field still zero.
    put16(p, 10, checksum(p, 0, 20));
    return p + payload;
}

std::string echoRequest(Address source, Address destination, std::uint16_t sequence) {
    std::string icmp(8, '\0');
    icmp[0] = 8;  // echo request
    put16(icmp, 4, 0x7A71);
    put16(icmp, 6, sequence);
    icmp += "tavi-tst";
    // The ICMP checksum also covers the data, so the text must be appended first.
    put16(icmp, 2, checksum(icmp, 0, icmp.size()));
    return ipv4Packet(1, source, destination, icmp);
}

std::string udpPacket(Address source, std::uint16_t sourcePort, Address destination, std::uint16_t destinationPort,
                      const std::string& payload) {
    std::string udp(8, '\0');
    put16(udp, 0, sourcePort);
    put16(udp, 2, destinationPort);
    put16(udp, 4, static_cast<std::uint16_t>(8 + payload.size()));
    return ipv4Packet(17, source, destination, udp + payload);
}

std::string dnsQueryA(std::uint16_t id, const std::string& name) {
    std::string q(12, '\0');
    put16(q, 0, id);
    q[2] = 0x01;  // recursion desired
    put16(q, 4, 1);
    std::istringstream labels(name);
    // Each label gets a length byte: "beta.example" becomes 4 "beta" 7 "example", then the zero
    // that ends the name.
    for (std::string label; std::getline(labels, label, '.');) {
        q.push_back(static_cast<char>(label.size()));
        q += label;
    }
    q.push_back('\0');
    q += std::string{0, 1, 0, 1};  // type A, class IN
    return q;
}

// A 300-byte payload gets the prefix 00 00 01 2C; the prefix does not count itself.
std::string frame(const std::string& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + payload;
}

}  // namespace tavi::devserver::test
