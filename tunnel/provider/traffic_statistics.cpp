// The provider's answer to the application's traffic query: a snapshot of
// the counters as a TrafficSnapshot in JSON, taken on the transport's queue.

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/traffic_snapshot.h"
#include "tunnel/provider/packet_tunnel_provider.h"

namespace tavi {

namespace {
constexpr std::string_view kTrafficQuery = "traffic-v1";
}  // namespace

// A query counts only if its bytes and length equal kTrafficQuery: "traffic-v1" plus a newline
// gets nullopt. transport_ stays set after a stop, so its test refuses only before the first
// accepted start.
void PacketTunnelProvider::handleAppMessage(vpn::Bytes message, vpn::MessageCompletion completion) {
    if (!std::ranges::equal(message, kTrafficQuery, [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }) ||
        !transport_) {
        if (completion) completion(std::nullopt);
        return;
    }
    // The counters change on the transport's queue, so they are read there too. A provider gone by
    // then still gets its caller an answer, nullopt.
    transport_->queue()->async([weak = weak_from_this(), completion = std::move(completion)]() mutable {
        if (auto self = weak.lock())
            self->answerTraffic(std::move(completion));
        else if (completion)
            completion(std::nullopt);
    });
}

void PacketTunnelProvider::answerTraffic(vpn::MessageCompletion completion) {
    const auto session = statisticsSession_;
    const auto time = uptime_();
    if (!completion) return;
    const TrafficSnapshot snapshot{session, time, receivedBytes_, sentBytes_};
    std::string json;
    // An encoding failure becomes nullopt here, so the exception does not escape into the queue
    // and the caller still hears back.
    try {
        json = encodeTrafficSnapshot(snapshot);
    } catch (const nlohmann::json::exception&) {
        completion(std::nullopt);
        return;
    }
    completion(vpn::Bytes(json.begin(), json.end()));
}

}  // namespace tavi
