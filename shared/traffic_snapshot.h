#pragma once
// A reading of the tunnel's traffic counters, as the extension answers the
// "traffic-v1" provider message.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavi {

struct TrafficSnapshot {
    std::string session;        // statisticsSession, canonical upper-case UUID
    double time = 0;            // system uptime in seconds
    std::uint64_t received = 0; // receivedBytes
    std::uint64_t sent = 0;     // sentBytes

    bool operator==(const TrafficSnapshot&) const = default;
};

// Compact JSON; `time` is written with enough digits to read back exactly.
std::string encodeTrafficSnapshot(const TrafficSnapshot& snapshot);
// All four members required, in any order; other members ignored.
std::optional<TrafficSnapshot> decodeTrafficSnapshot(std::span<const std::uint8_t> bytes);
std::optional<TrafficSnapshot> decodeTrafficSnapshot(const std::string& text);

}  // namespace tavi
