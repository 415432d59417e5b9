// Connecting to a host whose first address drops packets silently: the race
// moves on to the next address after its head start instead of waiting for
// TCP to give up. Runs in namespaces of its own (root): the host name
// resolves to 2001:db8::2 on a veth link (where packets vanish) before
// 127.0.0.1, where a TLS peer listens.

#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include "platform/network/address_race.h"
#include "platform/network/asio_network_platform.h"
#include "tests/support/tls_peer/private_network.h"
#include "tests/support/tls_peer/tls_test_peer.h"

namespace tavi::test {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using platform::ConnectionState;
using Kind = ConnectionState::Kind;

constexpr const char* kHost = "race.tavi.test";

const TestCertificateAuthority& ca() {
    static const TestCertificateAuthority authority;
    return authority;
}

// After the private network: a veth pair holding 2001:db8::1/64 on one end,
// and a fixed neighbour entry for 2001:db8::2 with a MAC address that the
// other end does not have, so every packet to it is dropped unanswered.
class SilentAddressEnvironment : public testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(std::system("ip link add tavisilent0 type veth peer name tavisilent1 && "
                              "ip link set tavisilent0 up && ip link set tavisilent1 up && "
                              "ip -6 address add 2001:db8::1/64 dev tavisilent0 nodad && "
                              "ip -6 neigh add 2001:db8::2 lladdr 02:00:00:00:00:02 dev tavisilent0 nud permanent"),
                  0);
    }
};

const auto* const kNetwork = testing::AddGlobalTestEnvironment(new PrivateNetworkEnvironment({
    .hosts = {{kHost, "2001:db8::2"}, {kHost, "127.0.0.1"}},
    .trustedCertificatesPem = ca().certificatePem(),
}));
const auto* const kSilentAddress = testing::AddGlobalTestEnvironment(new SilentAddressEnvironment);

TEST(AddressRace, SilentFirstAddressLosesToTheNextOne) {
    TlsTestPeer peer(ca().issue({kHost}));
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    platform::AsioNetworkPlatform network(io);
    auto queue = network.makeSerialQueue("ru.tavivpn.transport");
    auto connection = network.makeConnection(kHost, 443, queue);
    std::promise<Kind> outcome;
    bool reported = false;
    connection->setStateUpdateHandler([&](const ConnectionState& state) {
        if (reported || (state.kind != Kind::ready && state.kind != Kind::waiting && state.kind != Kind::failed)) {
            return;
        }
        reported = true;
        outcome.set_value(state.kind);
    });
    std::thread thread([&] { io.run(); });
    connection->start();

    // Without the race the first attempt holds the connection for about two
    // minutes (the kernel's SYN retries); with it the peer is reached after
    // the first address's 250 ms head start.
    auto session = peer.accept(std::chrono::seconds(10));
    ASSERT_TRUE(session.has_value()) << session.error();
    auto kind = outcome.get_future();
    ASSERT_EQ(kind.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(kind.get(), Kind::ready);

    connection->cancel();
    guard.reset();
    thread.join();
}

TEST(AddressRace, InterleavesFamiliesStartingWithTheFirst) {
    const auto v4a = tcp::endpoint(make_address("192.0.2.1"), 443);
    const auto v4b = tcp::endpoint(make_address("192.0.2.2"), 443);
    const auto v6a = tcp::endpoint(make_address("2001:db8::1"), 443);
    const auto v6b = tcp::endpoint(make_address("2001:db8::2"), 443);
    const auto v6c = tcp::endpoint(make_address("2001:db8::3"), 443);
    struct Case {
        std::vector<tcp::endpoint> resolved;
        std::vector<tcp::endpoint> tried;
    } cases[] = {
        {{v6a, v6b, v6c, v4a, v4b}, {v6a, v4a, v6b, v4b, v6c}},
        {{v4a, v4b, v6a}, {v4a, v6a, v4b}},
        {{v6a, v6b}, {v6a, v6b}},
        {{v4a}, {v4a}},
    };
    for (const Case& c : cases) {
        const auto results = tcp::resolver::results_type::create(c.resolved.begin(), c.resolved.end(), kHost, "443");
        EXPECT_EQ(platform::AddressRace::interleaveFamilies(results), c.tried);
    }
}

TEST(AddressRace, ReportsTheLastErrorWhenEveryAddressRefuses) {
    boost::asio::io_context io;
    auto strand = boost::asio::make_strand(io);
    // Nobody listens on these ports of the namespace's loopback.
    auto race = std::make_shared<platform::AddressRace>(
        strand, platform::AddressRace::Endpoints{tcp::endpoint(make_address("127.0.0.1"), 9),
                                                 tcp::endpoint(make_address("::1"), 9)});
    std::optional<boost::system::error_code> result;
    race->start([&](const boost::system::error_code& ec, tcp::socket socket) {
        result = ec;
        EXPECT_FALSE(socket.is_open());
    });
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, boost::asio::error::connection_refused);
}

}  // namespace
}  // namespace tavi::test
