#pragma once
// The tunnel's opening bytes: the 101 response, the welcome payload of the
// address plan (or a faulty one on request), and the frame format.
//
// Frame: 4-byte big-endian payload length, then the payload (at most
// 32768 bytes). Length 0 is the keep-alive. The first non-empty frame from
// the server is the welcome JSON object; every later one is one IPv4 packet.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/faults.h"

namespace tavi::devserver {

inline constexpr std::size_t kMaxFramePayload = 32768;
inline constexpr std::size_t kFrameHeaderBytes = 4;

// Writes a frame's 4-byte big-endian payload length at `at`.
inline void putFrameLength(std::uint8_t* at, std::uint32_t length) {
    at[0] = static_cast<std::uint8_t>(length >> 24);
    at[1] = static_cast<std::uint8_t>(length >> 16);
    at[2] = static_cast<std::uint8_t>(length >> 8);
    at[3] = static_cast<std::uint8_t>(length);
}
inline constexpr std::string_view kUpgradeToken = "tavivpn/1";
inline constexpr std::string_view kSwitchingProtocols =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: tavivpn/1\r\n\r\n";

// version 1, ipv4 10.77.0.2, dnsServer 10.77.0.1, mtu 1280, domainRules,
// route 198.18.0.0/15 -- in that member order -- or what the fault asks for.
std::string welcomePayload(const std::vector<std::string>& domainRules, const Faults& faults);

// Appends one frame (length prefix + payload) to `out`.
void appendFrame(std::vector<std::uint8_t>& out, std::string_view payload);

}  // namespace tavi::devserver
