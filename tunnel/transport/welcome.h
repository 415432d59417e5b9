#pragma once
// The tunnel server's welcome message: the payload of its first non-empty
// frame, one JSON object. Decoding checks presence and JSON types only; the
// provider judges the values.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "shared/error.h"

namespace tavi {

struct Welcome {
    std::int64_t version = 0;              // "version": 1
    std::string ipv4;                      // "ipv4": "10.77.0.2"
    std::string dnsServer;                 // "dnsServer": "10.77.0.1"
    std::int64_t mtu = 0;                  // "mtu": 1280
    std::vector<std::string> domainRules;  // "domainRules": names served this session
    std::string route;                     // "route": "198.18.0.0/15"

    bool operator==(const Welcome&) const = default;
};

// All six members required with their JSON types; others are ignored. A
// failure is the JSON reader's own error (domain "nlohmann.json", its
// exception id as code, its message as description).
Result<Welcome> decodeWelcome(std::span<const std::uint8_t> payload);

}  // namespace tavi
