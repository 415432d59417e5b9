// What the server sends on the tunnel connection, through the real
// PacketTransport over the scripted network platform: the upgrade answer,
// the welcome frame and packet frames, in reads of any size (split points
// from the input), then the end of the stream. The transport must report
// the same events whatever the reads, and never more than one failure.

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/support/split_input.h"
#include "platform/network/fake_network_platform.h"
#include "tunnel/transport/frame.h"
#include "tunnel/transport/packet_transport.h"
#include "tunnel/transport/upgrade_response.h"

namespace {

using tavi::platform::ConnectionState;
using tavi::platform::FakeNetworkPlatform;

void check(bool condition) {
    if (!condition) std::abort();
}

struct Events {
    std::vector<std::string> list;
    int welcomes = 0;
    int failures = 0;
};

Events run(const std::vector<std::span<const std::uint8_t>>& reads) {
    auto platform = std::make_shared<FakeNetworkPlatform>();
    auto transport = tavi::PacketTransport::make(platform);
    Events events;
    transport->onWelcome = [&](const tavi::Welcome& welcome) {
        check(events.failures == 0);
        ++events.welcomes;
        events.list.push_back("welcome " + welcome.ipv4 + " " + std::to_string(welcome.domainRules.size()));
    };
    transport->onPackets = [&](tavi::PacketTransport::PacketViews packets) {
        check(events.welcomes == 1 && events.failures == 0 && !packets.empty());
        for (const auto packet : packets) {
            check(!packet.empty() && packet.size() <= tavi::kMaxFramePayload);
            events.list.push_back("packet " + std::string(packet.begin(), packet.end()));
        }
    };
    transport->onFailure = [&](const tavi::Error& error) {
        ++events.failures;
        events.list.push_back("failure " + error.domain + " " + std::to_string(error.code) + " " +
                              error.localizedDescription);
    };

    transport->start("tunnel.tavi.test", "/v1/tunnel/de-1", std::string(64, 'a'));
    platform->runUntilIdle();
    auto connection = platform->lastConnection();
    check(connection != nullptr);
    connection->deliverState(ConnectionState::preparing());
    connection->deliverState(ConnectionState::ready());
    platform->runUntilIdle();

    for (const auto& read : reads) {
        if (!connection->hasPendingReceive()) break;
        check(connection->lastMinimumLength == 1 && read.size() <= connection->lastMaximumLength);
        connection->deliverReceive(read);
        platform->runUntilIdle();
    }
    if (connection->hasPendingReceive()) {
        connection->deliverReceive({}, /*isComplete=*/true);
        platform->runUntilIdle();
    }
    check(events.failures <= 1 && events.welcomes <= 1);
    transport->stop();
    platform->runUntilIdle();
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = tavi::fuzz::splitInput({data, size});
    std::vector<std::span<const std::uint8_t>> reads;
    for (auto chunk : input.chunks) {
        // No read is longer than the transport asks for.
        while (chunk.size() > tavi::PacketTransport::kReadMaximum) {
            reads.push_back(chunk.first(tavi::PacketTransport::kReadMaximum));
            chunk = chunk.subspan(tavi::PacketTransport::kReadMaximum);
        }
        reads.push_back(chunk);
    }
    const Events split = run(reads);

    // The same stream in the largest reads the transport allows.
    std::vector<std::span<const std::uint8_t>> whole;
    for (auto rest = input.stream; !rest.empty();) {
        const auto n = std::min(rest.size(), tavi::PacketTransport::kReadMaximum);
        whole.push_back(rest.first(n));
        rest = rest.subspan(n);
    }
    const Events once = run(whole);

    // An answer whose header block runs past the limit is judged by where the
    // reads fall (the limit counts only while no end of header is in), so
    // only streams with a short enough header must match.
    const auto header = tavi::judgeUpgradeResponse(input.stream.first(
        std::min(input.stream.size(), tavi::kMaxResponseHeaderBytes)));
    if (header.kind != tavi::UpgradeVerdict::Kind::incomplete || input.stream.size() <= tavi::kMaxResponseHeaderBytes)
        check(split.list == once.list);
    return 0;
}
