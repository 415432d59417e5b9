/*
 * Turns a counter reading into JSON text and back; the decoder answers none for input it cannot
 * accept.
 */
#include "shared/traffic_snapshot.h"

#include <nlohmann/json.hpp>

namespace tavi {

std::string encodeTrafficSnapshot(const TrafficSnapshot& s) {
    nlohmann::ordered_json j;
    j["session"] = s.session;
    // A NaN or infinite time is written as null, which decodeTrafficSnapshot then refuses.
    j["time"] = s.time;  // nlohmann writes doubles with round-trip precision
    j["received"] = s.received;
    j["sent"] = s.sent;
    return j.dump();
}

std::optional<TrafficSnapshot> decodeTrafficSnapshot(std::span<const std::uint8_t> bytes) {
    // The final false turns parse exceptions off, so malformed text comes back as a discarded
    // value.
    const auto j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    const auto session = j.find("session");
    const auto time = j.find("time");
    const auto received = j.find("received");
    const auto sent = j.find("sent");
    if (session == j.end() || time == j.end() || received == j.end() || sent == j.end())
        return std::nullopt;
    // The counters must be non-negative integers that fit 64 bits: 5 passes, -5 and 5.0 are
    // refused. The time may be whole or fractional.
    if (!session->is_string() || !time->is_number() || !received->is_number_unsigned() ||
        !sent->is_number_unsigned())
        return std::nullopt;
    return TrafficSnapshot{session->get<std::string>(), time->get<double>(),
                           received->get<std::uint64_t>(), sent->get<std::uint64_t>()};
}

std::optional<TrafficSnapshot> decodeTrafficSnapshot(const std::string& text) {
    return decodeTrafficSnapshot(std::span{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace tavi
