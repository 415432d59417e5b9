// The Linux virtual interface against the real kernel and a real
// systemd-resolved on a private bus, in a network namespace of the test's own
// (see CMakeLists.txt for the wrapper that sets them up).

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/vpn/linux/linux_tunnel_provider_host.h"
#include "platform/vpn/linux/rt_netlink.h"
#include "platform/vpn/linux/tunnel_interface.h"
#include "tests/support/service/command_output.h"
#include "tests/support/service/udp_packet.h"

// Drives the tunnel host through applying and clearing settings, then compares what the kernel and
// the resolver report, as text from ip and resolvectl, with the settings asked for. The fixture's
// interface and host share one io_context that no thread runs, so completion handlers fire only
// while a test pumps it through runUntil. The tests use the fixed device name tavi0, so each has
// to end without that device or the next starts from a dirty state. Other cases cover refused
// settings, kernel errors, leftovers of a killed run, and a resolver that restarts or is absent.
extern char** environ;

namespace tavi::vpn {
namespace {

using test::commandOutput;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// The settings the provider asks for, exactly.
PacketTunnelNetworkSettings providerSettings() {
    PacketTunnelNetworkSettings settings;
    settings.tunnelRemoteAddress = "10.77.0.1";
    settings.ipv4Settings = IPv4Settings{{"10.77.0.2"},
                                         {"255.255.255.255"},
                                         {{"198.18.0.0", "255.254.0.0"}, {"10.77.0.1", "255.255.255.255"}},
                                         {}};
    settings.dnsSettings = DNSSettings{{"10.77.0.1"}, {"youtube.com", "googlevideo.com"}, true};
    settings.mtu = 1280;
    return settings;
}

// Pumps io in slices of 20 ms until the predicate holds or the timeout passes. The predicate is
// checked first, so a condition that is already true returns without running a handler.
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Once a run has used up its work the context counts as stopped, and later runs would
        // return at once; restart clears that.
        io.restart();
        io.run_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string resolvectl(const std::string& args) {
    const char* tool = std::getenv("TAVI_RESOLVECTL");
    // Merging stderr puts the tool's failure messages into the text the matchers see and print.
    return commandOutput(std::string(tool ? tool : "resolvectl") + " " + args + " 2>&1");
}

class TunnelInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override { commandOutput("ip link set lo up"); }

    // Turns the asynchronous call into a blocking one by pumping io until the completion handler
    // has run. A timeout is reported by the EXPECT, not by the return value, which is then nullopt
    // just as on success.
    std::optional<Error> applySettings(LinuxTunnelProviderHost& host, std::optional<PacketTunnelNetworkSettings> settings) {
        bool done = false;
        std::optional<Error> error;
        host.setTunnelNetworkSettings(std::move(settings), [&](std::optional<Error> e) {
            error = std::move(e);
            done = true;
        });
        EXPECT_TRUE(runUntil(io, [&] { return done; }));
        return error;
    }

    // Declared first because the two members below take its executor; it is therefore also
    // destroyed last.
    boost::asio::io_context io;
    std::shared_ptr<TunnelInterface> interface = TunnelInterface::create(io.get_executor());
    LinuxTunnelProviderHost host{io.get_executor(), interface};
};

TEST_F(TunnelInterfaceTest, AppliesExactlyTheProviderSettingsAndClearsThem) {
    ASSERT_EQ(applySettings(host, providerSettings()), std::nullopt);

    const std::string address = commandOutput("ip -4 addr show dev tavi0");
    EXPECT_THAT(address, HasSubstr("inet 10.77.0.2 peer 10.77.0.1/32"));
    EXPECT_THAT(commandOutput("ip link show dev tavi0"), AllOf(HasSubstr("mtu 1280"), HasSubstr("qlen 2000")));
    // The comma matters: the flag list may also hold LOWER_UP, which ",UP" does not match, so this
    // checks the administrative state.
    EXPECT_THAT(commandOutput("ip link show dev tavi0"), HasSubstr(",UP"));
    // Empty output means not even a link-local IPv6 address was assigned.
    EXPECT_EQ(commandOutput("ip -6 addr show dev tavi0"), "");
    const std::string routes = commandOutput("ip -4 route show dev tavi0");
    EXPECT_THAT(routes, HasSubstr("198.18.0.0/15"));
    EXPECT_THAT(routes, HasSubstr("10.77.0.1"));
    // The kernel marks routes linkdown while their device has no carrier.
    EXPECT_THAT(routes, Not(HasSubstr("linkdown")));
    // Looks at the whole main table, not just tavi0: only the listed prefixes may go through the
    // tunnel.
    EXPECT_THAT(commandOutput("ip -4 route show"), Not(HasSubstr("default")));

    EXPECT_THAT(resolvectl("dns tavi0"), HasSubstr("10.77.0.1"));
    const std::string domains = resolvectl("domain tavi0");
    // The tilde marks a routing-only domain: it steers lookups to this link but is not used as a
    // search suffix.
    EXPECT_THAT(domains, HasSubstr("~youtube.com"));
    EXPECT_THAT(domains, HasSubstr("~googlevideo.com"));
    EXPECT_THAT(resolvectl("default-route tavi0"), HasSubstr("no"));

    ASSERT_EQ(applySettings(host, std::nullopt), std::nullopt);
    // if_nametoindex returns 0 when no interface has that name.
    EXPECT_EQ(::if_nametoindex("tavi0"), 0u);
    EXPECT_THAT(resolvectl("status"), Not(HasSubstr("tavi0")));
    EXPECT_EQ(commandOutput("ip -4 route show 198.18.0.0/15"), "");
}

TEST_F(TunnelInterfaceTest, PacketsCrossTheDeviceBothWaysInBatches) {
    std::optional<std::vector<Packet>> batch;
    // The read is requested before the device exists, so it has to stay pending until the settings
    // are applied and packets arrive.
    host.packetFlow().readPackets([&](std::vector<Packet> packets, std::vector<int> protocols) {
        EXPECT_EQ(protocols, std::vector<int>(packets.size(), kProtocolIPv4));
        batch = std::move(packets);
    });
    ASSERT_EQ(applySettings(host, providerSettings()), std::nullopt);

    // Outbound: three datagrams to the routed prefix, read as one batch.
    int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{AF_INET, htons(9), {}, {}};
    ::inet_pton(AF_INET, "198.18.0.5", &target.sin_addr);
    // Nothing pumps io during these sends, so all three datagrams are queued on the device before
    // the first read, which is why a single batch of 3 is expected.
    for (const char* text : {"one", "two", "three"})
        ASSERT_EQ(::sendto(out, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&target), sizeof target),
                  static_cast<ssize_t>(std::strlen(text)));
    ASSERT_TRUE(runUntil(io, [&] { return batch.has_value(); }));
    ASSERT_EQ(batch->size(), 3u);
    // The packet must begin directly with the IP header, whose high four bits hold the version:
    // 0x45 >> 4 is 4.
    EXPECT_EQ((*batch)[0][0] >> 4, 4);
    // The UDP payload ends the packet, so its last five bytes are the text; index 2 also proves
    // that order is kept.
    EXPECT_EQ(std::string((*batch)[2].end() - 5, (*batch)[2].end()), "three");

    // Inbound: a datagram from the routed prefix reaches a socket on the tunnel address.
    int in = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{AF_INET, htons(5555), {}, {}};
    ::inet_pton(AF_INET, "10.77.0.2", &local.sin_addr);
    ASSERT_EQ(::bind(in, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    // io is not pumped between this write and the recv below, so the packet has to reach the
    // kernel without it.
    EXPECT_TRUE(host.packetFlow().writePackets({test::udpPacket(target.sin_addr, 12345, local.sin_addr, 5555, "back")}, {kProtocolIPv4}));
    // Bounds the blocking recv to 5 seconds, so a lost packet fails the test instead of hanging
    // it.
    timeval timeout{5, 0};
    ::setsockopt(in, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[64] = {};
    ASSERT_EQ(::recv(in, buffer, sizeof buffer, 0), 4);
    EXPECT_STREQ(buffer, "back");
    ::close(in);
    ::close(out);
    EXPECT_EQ(applySettings(host, std::nullopt), std::nullopt);
}

TEST_F(TunnelInterfaceTest, SettingsItCannotApplyFaithfullyAreRefused) {
    auto withExcluded = providerSettings();
    withExcluded.ipv4Settings->excludedRoutes.push_back({"10.0.0.0", "255.0.0.0"});
    auto oddMask = providerSettings();
    // The set bits are not contiguous, so no prefix length can express this mask.
    oddMask.ipv4Settings->includedRoutes[0].subnetMask = "255.0.255.0";
    auto notAddress = providerSettings();
    notAddress.ipv4Settings->addresses = {"fd00::2"};
    for (const auto& settings : {withExcluded, oddMask, notAddress}) {
        auto error = applySettings(host, settings);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->domain, "NEVPNErrorDomain");
        EXPECT_EQ(::if_nametoindex("tavi0"), 0u);
    }
}

TEST_F(TunnelInterfaceTest, KernelRefusalsAreErrorValuesWithTheirDescription) {
    auto netlink = RtNetlink::open();
    ASSERT_TRUE(netlink.has_value());
    in_addr destination{};
    ::inet_pton(AF_INET, "198.18.0.0", &destination);
    // No interface has index 999999, so the kernel itself answers with ENODEV.
    auto result = netlink->replaceRoute(999999, destination, 15);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, ENODEV);
    EXPECT_EQ(result.error().localizedDescription, "No such device");
    auto deleted = netlink->deleteLink(999999);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(deleted.error().code, ENODEV);
}

TEST_F(TunnelInterfaceTest, RemovesWhatAKilledRunLeftBehind) {
    // A device made by ip tuntap is persistent: it stays with no process holding it, like one left
    // by a killed run.
    commandOutput("ip tuntap add dev tavi0 mode tun && ip addr add 10.77.0.2 peer 10.77.0.1 dev tavi0 && "
                  "ip link set tavi0 up && ip route add 198.18.0.0/15 dev tavi0");
    // Without this check the test could pass with nothing to remove.
    ASSERT_NE(::if_nametoindex("tavi0"), 0u);
    // Two layers: the outer optional says the handler ran, the inner Result whether removal
    // succeeded.
    std::optional<Result<void>> result;
    TunnelInterface::removeStale(io.get_executor(), "tavi0", [&](Result<void> r) { result = r; });
    ASSERT_TRUE(runUntil(io, [&] { return result.has_value(); }));
    EXPECT_TRUE(result->has_value());
    EXPECT_EQ(::if_nametoindex("tavi0"), 0u);
    EXPECT_EQ(commandOutput("ip -4 route show 198.18.0.0/15"), "");
}

// Starts the resolver under an unprivileged id. Ambient capabilities survive the exec there, and
// they must be inheritable too, hence both lists. setpriv replaces itself with the binary, so the
// returned pid is the resolver's own, and the caller can signal and reap it. TAVI_RESOLVED_BIN
// must be set.
pid_t startResolved() {
    const std::string binary = std::getenv("TAVI_RESOLVED_BIN");
    std::vector<std::string> args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "--inh-caps=+net_raw,+net_bind_service,+setpcap",
                                     "--ambient-caps=+net_raw,+net_bind_service,+setpcap", binary};
    std::vector<char*> argv;
    // These pointers refer into args, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ::posix_spawnp(&pid, "setpriv", nullptr, nullptr, argv.data(), environ);
    return pid;
}

TEST_F(TunnelInterfaceTest, AppliesTheResolverAgainWhenResolvedRestarts) {
    const char* pidText = std::getenv("TAVI_RESOLVED_PID");
    ASSERT_NE(pidText, nullptr);
    std::optional<Result<void>> reapplied;
    interface->setResolverReappliedHandler([&](Result<void> r) { reapplied = r; });
    ASSERT_EQ(applySettings(host, providerSettings()), std::nullopt);

    // The resolved the wrapper started (ours to stop); then a new one.
    ::kill(static_cast<pid_t>(std::atoi(pidText)), SIGTERM);
    // The predicate never holds, so this simply pumps io for 300 ms while the old resolver exits.
    runUntil(io, [] { return false; }, std::chrono::milliseconds(300));
    EXPECT_THAT(resolvectl("dns tavi0"), Not(HasSubstr("10.77.0.1")));
    pid_t second = startResolved();
    ASSERT_GT(second, 0);
    EXPECT_TRUE(runUntil(io, [&] { return reapplied.has_value(); }));
    EXPECT_TRUE(reapplied && reapplied->has_value());
    EXPECT_THAT(resolvectl("dns tavi0"), HasSubstr("10.77.0.1"));
    EXPECT_THAT(resolvectl("domain tavi0"), HasSubstr("~youtube.com"));

    EXPECT_EQ(applySettings(host, std::nullopt), std::nullopt);
    ::kill(second, SIGTERM);
    ::waitpid(second, nullptr, 0);
}

// Run by a second ctest entry with the bus but without resolved.
TEST(WithoutResolved, SettingsFailWithAClearErrorAndLeaveNothing) {
    // No fixture here, so loopback is brought up by hand.
    commandOutput("ip link set lo up");
    boost::asio::io_context io;
    LinuxTunnelProviderHost host{io.get_executor(), TunnelInterface::create(io.get_executor())};
    bool done = false;
    std::optional<Error> error;
    host.setTunnelNetworkSettings(providerSettings(), [&](std::optional<Error> e) {
        error = std::move(e);
        done = true;
    });
    ASSERT_TRUE(runUntil(io, [&] { return done; }));
    ASSERT_TRUE(error.has_value());
    EXPECT_THAT(error->localizedDescription, HasSubstr("systemd-resolved"));
    EXPECT_THAT(error->localizedDescription, HasSubstr("org.freedesktop.resolve1"));
    // A failed resolver step must not leave the device behind.
    EXPECT_EQ(::if_nametoindex("tavi0"), 0u);
}

}  // namespace
}  // namespace tavi::vpn
