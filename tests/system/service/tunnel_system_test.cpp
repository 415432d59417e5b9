// The whole tunnel on real devices: two network namespaces (scripts/test-netns),
// a TLS tunnel peer on port 443 in the server one, tavitunnel with
// systemd-resolved on a private bus in the client one
// (scripts/with-private-resolved). The client namespace reaches the peer by
// the test build's API host name and trusts the test's private CA through
// SSL_CERT_FILE in tavitunnel's environment only. A UDP datagram crosses the
// real TUN both ways; names of the selected services are resolved through the
// tunnel and others are not.

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/service/command_output.h"
#include "tests/support/service/process_memory.h"
#include "tests/support/service/socket_test_client.h"
#include "tests/support/service/tavitunnel_process.h"
#include "tests/support/service/tunnel_peer_helpers.h"
#include "tests/support/service/udp_packet.h"
#include "tests/support/tls_peer/test_certificate_authority.h"
#include "tests/support/tls_peer/tls_test_peer.h"
#include "shared/provider_errors.h"

extern char** environ;

namespace tavi::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

constexpr const char* kAccessKey = "5f1c0de5f1c0de5f1c0de5f1c0de5f1c0de5f1c0de5f1c0de5f1c0de5f1c0de5";

const std::string kSourceDir = std::getenv("TAVI_SOURCE_DIR") ? std::getenv("TAVI_SOURCE_DIR") : ".";

class TunnelSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        int status = 0;
        commandOutput(kSourceDir + "/scripts/test-netns up " + name_ + " 2>&1", &status);
        ASSERT_EQ(status, 0) << "could not make the test namespaces";
        caFile_ = service_.directory() / "ca.pem";
        std::ofstream(caFile_) << authority_.certificatePem();
        {
            InNetworkNamespace server(name_ + "-server");
            ASSERT_TRUE(server.entered());
            peer_ = std::make_unique<TlsTestPeer>(authority_.issue({"api.tavi.test"}), 443, "10.99.0.1");
        }
        busDirectory_ = service_.directory() / "bus";
        service_.addEnvironment("SSL_CERT_FILE=" + caFile_.string());
        std::vector<std::string> prefix = {"ip", "netns", "exec", client(), kSourceDir + "/scripts/with-private-resolved",
                                           "--dir", busDirectory_.string(), "--"};
        const auto identity = serviceIdentity();
        prefix.insert(prefix.end(), identity.begin(), identity.end());
        service_.setPrefix(std::move(prefix));
        ASSERT_TRUE(service_.start()) << service_.log();
    }

    // What the service runs as, put in front of it: nothing runs it as root.
    virtual std::vector<std::string> serviceIdentity() { return {}; }

    void TearDown() override {
        service_.stop();
        peer_.reset();
        commandOutput(kSourceDir + "/scripts/test-netns down " + name_);
    }

    // Runs a command in the client namespace (with the private bus).
    std::string inClient(const std::string& command, int* status = nullptr) {
        return commandOutput("ip netns exec " + client() + " env DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + busDirectory_.string() +
                                 "/bus " + command + " 2>&1",
                             status);
    }
    std::string resolvectl(const std::string& args, int* status = nullptr) {
        return inClient(kSourceDir + "/.cache/resolved/usr/bin/resolvectl " + args, status);
    }
    std::string client() const { return name_ + "-client"; }

    // The description of the error that ended the last session ("" for none).
    static std::string lastDisconnectError(SocketTestClient& app) {
        auto last = app.request({{"op", "lastDisconnectError"}});
        if (!last || !last->contains("result")) return "no reply";
        const Json& error = (*last)["result"]["error"];
        return error.is_null() ? "" : error.value("description", error.dump());
    }

    // The configuration the application would save for "auto".
    static Json tunnelConfiguration() {
        return {{"localizedDescription", "TaviVPN"},
                {"enabled", true},
                {"protocol",
                 {{"providerBundleIdentifier", "ru.tavivpn.macos.TaviTunnel"},
                  {"serverAddress", "api.tavi.test"},
                  {"providerConfiguration", {{"serverID", "auto"}, {"services", {"youtube"}}}}}}};
    }

    // Saves a configuration, starts it and plays the server until connected.
    std::string connectTunnel(SocketTestClient& app, std::unique_ptr<TlsPeerSession>& session) {
        const std::string identifier = startAndWelcome(app, session);
        EXPECT_EQ(app.nextStatus(), 3) << service_.log();
        return identifier;
    }

    // The same up to the server's welcome: what the service does with it is the caller's.
    std::string startAndWelcome(SocketTestClient& app, std::unique_ptr<TlsPeerSession>& session) {
        Json configuration = tunnelConfiguration();
        auto saved = app.request({{"op", "save"}, {"configuration", configuration}});
        EXPECT_TRUE(saved && saved->contains("result"));
        if (!saved || !saved->contains("result")) return {};
        const std::string identifier = (*saved)["result"]["configuration"]["identifier"];
        auto started = app.request({{"op", "start"}, {"identifier", identifier}, {"options", {{"accessKey", kAccessKey}}}});
        EXPECT_TRUE(started && started->contains("result"));
        EXPECT_EQ(app.nextStatus(), 2);

        // The tunnel server's side: TLS with the private CA, the upgrade, the welcome.
        auto accepted = peer_->accept();
        EXPECT_TRUE(accepted.has_value()) << (accepted ? "" : accepted.error());
        if (!accepted) return {};
        session = std::move(*accepted);
        const std::string request = session->readRequest();
        EXPECT_THAT(request, HasSubstr("POST /v1/tunnel/de-1 HTTP/1.1\r\n"));
        EXPECT_THAT(request, HasSubstr(std::string("Authorization: Bearer ") + kAccessKey));
        const Json welcome = {{"version", 1},        {"ipv4", "10.77.0.2"}, {"dnsServer", "10.77.0.1"},
                              {"mtu", 1280},         {"route", "198.18.0.0/15"},
                              {"domainRules", catalogDomains("youtube")}};
        auto frame = tunnelFrame(welcome.dump());
        session->write("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: tavivpn/1\r\n\r\n");
        session->write(std::span<const std::uint8_t>(frame));
        return identifier;
    }

    // The service keeps no copy of the access key anywhere in its memory.
    static void expectNoAccessKeyInMemory(const SocketTestClient& app) {
        const pid_t servicePid = app.peerPid();
        ASSERT_GT(servicePid, 0);
        // Its tail: a freed copy loses its first bytes to the allocator's own links.
        const MemorySearch search = searchProcessMemory(servicePid, std::string(kAccessKey).substr(24));
        ASSERT_TRUE(search.error.empty()) << search.error;
        EXPECT_GT(search.bytesRead, 0u);
        EXPECT_FALSE(search.found) << "the access key at 0x" << std::hex << search.found.value_or(0);
    }

    const std::string name_ = "tsvc" + std::to_string(::getpid());
    TestCertificateAuthority authority_;
    TavitunnelProcess service_;
    std::filesystem::path caFile_;
    std::filesystem::path busDirectory_;
    std::unique_ptr<TlsTestPeer> peer_;
};

TEST_F(TunnelSystemTest, ADatagramCrossesTheTunnelBothWaysAndOnlySelectedNamesUseIt) {
    SocketTestClient app(service_.socketPath());
    std::unique_ptr<TlsPeerSession> connection;
    const std::string identifier = connectTunnel(app, connection);
    ASSERT_TRUE(connection);
    auto* session = &connection;

    // Exactly the provider's settings on the device.
    const std::string ns = "ip -n " + client() + " ";
    EXPECT_THAT(commandOutput(ns + "-4 addr show dev tavi0"), HasSubstr("inet 10.77.0.2 peer 10.77.0.1/32"));
    EXPECT_THAT(commandOutput(ns + "link show dev tavi0"), HasSubstr("mtu 1280"));
    EXPECT_EQ(commandOutput(ns + "-6 addr show dev tavi0"), "");
    const std::string routes = commandOutput(ns + "-4 route show dev tavi0");
    EXPECT_THAT(routes, HasSubstr("198.18.0.0/15"));
    EXPECT_THAT(routes, HasSubstr("10.77.0.1"));
    EXPECT_THAT(commandOutput(ns + "-4 route show"), Not(HasSubstr("default")));
    EXPECT_THAT(resolvectl("dns tavi0"), HasSubstr("10.77.0.1"));
    EXPECT_THAT(resolvectl("domain tavi0"), HasSubstr("~youtube.com"));
    EXPECT_THAT(resolvectl("default-route tavi0"), HasSubstr("no"));

    // Out: a datagram to the routed prefix reaches the peer as an IPv4 packet.
    int udp = -1;
    {
        InNetworkNamespace in(client());
        ASSERT_TRUE(in.entered());
        udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    sockaddr_in any{AF_INET, 0, {htonl(INADDR_ANY)}, {}};
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&local), &localLength);
    sockaddr_in target{AF_INET, htons(7777), {}, {}};
    ::inet_pton(AF_INET, "198.18.0.5", &target.sin_addr);
    ASSERT_EQ(::sendto(udp, "ping", 4, 0, reinterpret_cast<sockaddr*>(&target), sizeof target), 4);
    auto out = nextPacket(
        **session,
        [](auto packet) {
            auto d = parseUdp(packet);
            return d && d->payload == "ping";
        },
        nullptr, 200);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ((*out)[0] >> 4, 4);
    auto datagram = parseUdp(*out);
    EXPECT_EQ(datagram->source, "10.77.0.2");
    EXPECT_EQ(datagram->destination, "198.18.0.5");
    EXPECT_EQ(datagram->destinationPort, 7777);

    // Back: the peer answers, the client's socket receives it.
    in_addr tunnelAddress{};
    ::inet_pton(AF_INET, "10.77.0.2", &tunnelAddress);
    auto answer = udpPacket(target.sin_addr, 7777, tunnelAddress, ntohs(local.sin_port), "pong");
    auto answerFrame = tunnelFrame(std::span<const std::uint8_t>(answer));
    (*session)->write(std::span<const std::uint8_t>(answerFrame));
    timeval timeout{10, 0};
    ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[16] = {};
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ASSERT_EQ(::recvfrom(udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 4);
    EXPECT_STREQ(buffer, "pong");
    EXPECT_EQ(from.sin_addr.s_addr, target.sin_addr.s_addr);
    ::close(udp);

    // Split DNS: a name outside the selected domains is not sent anywhere
    // (this namespace has no other resolver); a selected one goes into the tunnel.
    int otherStatus = 0;
    resolvectl("query --cache=no --timeout=3 www.example.org", &otherStatus);
    EXPECT_NE(otherStatus, 0);
    std::vector<std::vector<std::uint8_t>> skipped;
    pid_t query = 0;
    {
        const std::string command = "ip netns exec " + client() + " env DBUS_SYSTEM_BUS_ADDRESS=unix:path=" +
                                    busDirectory_.string() + "/bus timeout 5 " + kSourceDir +
                                    "/.cache/resolved/usr/bin/resolvectl query --cache=no www.youtube.com >/dev/null 2>&1";
        const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
        ASSERT_EQ(::posix_spawnp(&query, "sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    }
    auto dns = nextPacket(
        **session,
        [](auto packet) {
            auto d = parseUdp(packet);
            return d && d->destination == "10.77.0.1" && d->destinationPort == 53 && containsName(packet, "youtube");
        },
        &skipped, 200);
    ::waitpid(query, nullptr, 0);
    ASSERT_TRUE(dns.has_value());
    for (const auto& packet : skipped) EXPECT_FALSE(containsName(packet, "example"));

    // Stop: the device, its routes and the resolver link are gone.
    auto stopped = app.request({{"op", "stop"}, {"identifier", identifier}});
    ASSERT_TRUE(stopped && stopped->contains("result"));
    EXPECT_EQ(app.nextStatus(), 5);
    EXPECT_EQ(app.nextStatus(), 1);
    EXPECT_EQ(lastDisconnectError(app), "");  // a stop once connected leaves no error
    EXPECT_TRUE((*session)->waitForClose());
    int linkStatus = 0;
    commandOutput(ns + "link show dev tavi0 2>&1", &linkStatus);
    EXPECT_NE(linkStatus, 0);
    EXPECT_EQ(commandOutput(ns + "-4 route show 198.18.0.0/15"), "");
    EXPECT_THAT(resolvectl("status"), Not(HasSubstr("tavi0")));

    expectNoAccessKeyInMemory(app);

    // The access key went nowhere on disk.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(service_.directory())) {
        if (entry.is_regular_file()) {
            EXPECT_THAT(fileText(entry.path()), Not(HasSubstr(kAccessKey))) << entry.path();
        }
    }
}

// A server that goes away while the tunnel is up: the provider cancels, the
// status goes disconnecting -> disconnected and nothing is left on the machine.
TEST_F(TunnelSystemTest, AServerThatGoesAwayEndsTheTunnelDisconnected) {
    SocketTestClient app(service_.socketPath());
    SocketTestClient bystander(service_.socketPath());
    std::unique_ptr<TlsPeerSession> session;
    connectTunnel(app, session);
    ASSERT_TRUE(session);
    EXPECT_EQ(bystander.nextStatus(), 2);
    EXPECT_EQ(bystander.nextStatus(), 3);

    session->close();
    for (auto* client : {&app, &bystander}) {
        EXPECT_EQ(client->nextStatus(), 5);
        EXPECT_EQ(client->nextStatus(), 1);
    }
    EXPECT_THAT(commandOutput("ip -n " + client() + " link show"), Not(HasSubstr("tavi0")));
    EXPECT_EQ(commandOutput("ip -n " + client() + " -4 route show 198.18.0.0/15"), "");
    EXPECT_THAT(resolvectl("status"), Not(HasSubstr("tavi0")));
    auto hello = app.request({{"op", "hello"}});
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["result"]["tunnelActive"], false);
}

// The device deleted from outside while the tunnel is up: its read fails,
// the tunnel is cancelled and ends disconnected, the server's session closes.
TEST_F(TunnelSystemTest, ADeviceDeletedFromOutsideEndsTheTunnel) {
    SocketTestClient app(service_.socketPath());
    std::unique_ptr<TlsPeerSession> session;
    connectTunnel(app, session);
    ASSERT_TRUE(session);

    commandOutput("ip -n " + client() + " link del tavi0");
    EXPECT_EQ(app.nextStatus(), 5);
    EXPECT_EQ(app.nextStatus(), 1);
    EXPECT_TRUE(session->waitForClose());
    auto hello = app.request({{"op", "hello"}});
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["result"]["tunnelActive"], false);
}

// A stop while the server has not answered yet: connecting -> disconnecting
// -> disconnected with the cancellation as the session's ending error, the
// transport closed, no copy of the key left behind, and a new start is
// accepted again.
TEST_F(TunnelSystemTest, AStopBeforeTheWelcomeEndsDisconnected) {
    SocketTestClient app(service_.socketPath());
    const Json configuration = tunnelConfiguration();
    auto saved = app.request({{"op", "save"}, {"configuration", configuration}});
    ASSERT_TRUE(saved && saved->contains("result"));
    const std::string identifier = (*saved)["result"]["configuration"]["identifier"];
    const Json start = {{"op", "start"}, {"identifier", identifier}, {"options", {{"accessKey", kAccessKey}}}};
    ASSERT_TRUE(app.request(start));
    EXPECT_EQ(app.nextStatus(), 2);
    auto accepted = peer_->accept();
    ASSERT_TRUE(accepted.has_value()) << (accepted ? "" : accepted.error());
    (*accepted)->readRequest();

    auto stopped = app.request({{"op", "stop"}, {"identifier", identifier}});
    ASSERT_TRUE(stopped && stopped->contains("result"));
    EXPECT_EQ(app.nextStatus(), 5);
    EXPECT_EQ(app.nextStatus(), 1);
    EXPECT_EQ(lastDisconnectError(app), provider_errors::kCancelled);
    EXPECT_TRUE((*accepted)->waitForClose());
    EXPECT_THAT(commandOutput("ip -n " + client() + " link show"), Not(HasSubstr("tavi0")));
    expectNoAccessKeyInMemory(app);

    auto again = app.request(start);
    ASSERT_TRUE(again && again->contains("result")) << (again ? again->dump() : "no reply");
    EXPECT_EQ(app.nextStatus(), 2);
}

TEST_F(TunnelSystemTest, StoppingTheServiceTakesTheTunnelDown) {
    SocketTestClient app(service_.socketPath());
    std::unique_ptr<TlsPeerSession> session;
    connectTunnel(app, session);
    ASSERT_TRUE(session);
    ASSERT_THAT(commandOutput("ip -n " + client() + " link show"), HasSubstr("tavi0"));

    EXPECT_EQ(service_.stop(), 0);
    EXPECT_TRUE(session->waitForClose());
    EXPECT_THAT(commandOutput("ip -n " + client() + " link show"), Not(HasSubstr("tavi0")));
    EXPECT_EQ(commandOutput("ip -n " + client() + " -4 route show 198.18.0.0/15"), "");
}

// A new version installed while the tunnel is up (SIGHUP, as the package's
// upgrade sends it through systemctl reload): the tunnel stays up and the
// service keeps answering; once the user disconnects, the service exits with
// 75, the status after which systemd starts the new binary, and leaves
// nothing of the tunnel behind.
TEST_F(TunnelSystemTest, AnUpgradeWaitsForTheTunnelToEndThenTheServiceExitsForTheNewBinary) {
    SocketTestClient app(service_.socketPath());
    std::unique_ptr<TlsPeerSession> session;
    const std::string identifier = connectTunnel(app, session);
    ASSERT_TRUE(session);

    ASSERT_TRUE(service_.signal(SIGHUP));
    ASSERT_TRUE(service_.waitForLog("it starts once the tunnel has ended", std::chrono::seconds(30))) << service_.log();
    auto hello = app.request({{"op", "hello"}});
    ASSERT_TRUE(hello) << service_.log();
    EXPECT_EQ((*hello)["result"]["tunnelActive"], true);
    EXPECT_THAT(commandOutput("ip -n " + client() + " link show"), HasSubstr("tavi0"));
    EXPECT_FALSE(service_.waitForExit(std::chrono::milliseconds(0)));
    // A second upgrade before the end changes nothing.
    ASSERT_TRUE(service_.signal(SIGHUP));
    ASSERT_TRUE(app.request({{"op", "hello"}}));

    auto stopped = app.request({{"op", "stop"}, {"identifier", identifier}});
    ASSERT_TRUE(stopped && stopped->contains("result"));
    EXPECT_EQ(app.nextStatus(), 5);
    EXPECT_EQ(service_.waitForExit(std::chrono::seconds(60)), std::optional<int>(75)) << service_.log();
    EXPECT_TRUE(session->waitForClose());
    EXPECT_THAT(commandOutput("ip -n " + client() + " link show"), Not(HasSubstr("tavi0")));
    EXPECT_EQ(commandOutput("ip -n " + client() + " -4 route show 198.18.0.0/15"), "");
}

// The same while no tunnel is up: the service exits for the new binary at once.
TEST_F(TunnelSystemTest, AnUpgradeWhileIdleEndsTheServiceForTheNewBinary) {
    SocketTestClient app(service_.socketPath());
    ASSERT_TRUE(app.request({{"op", "hello"}}));
    ASSERT_TRUE(service_.signal(SIGHUP));
    EXPECT_EQ(service_.waitForExit(std::chrono::seconds(60)), std::optional<int>(75)) << service_.log();
}

// tavitunnel as the installed unit runs it: an ordinary user whose one
// capability is CAP_NET_ADMIN, its socket handed to its own primary group.
// (The private bus has no polkit, so the private resolved, which runs as
// nobody, takes link settings only from root and from nobody: the user here is
// nobody. polkit's part is the install test's; this one is about the TUN
// device, its addresses and routes, and the socket without root.)
// Such a user opens /dev/net/tun only if the node lets everyone (0666, as
// udev makes it); the kernel's own node is root's alone (0600). The service
// gets a node of the mode the test is about in a mount namespace of its own
// (with-tun-node), never this machine's, whose mode is whatever was last
// installed: it changes the moment a package brings udev in.
class UnprivilegedTunnelSystemTest : public TunnelSystemTest {
protected:
    static constexpr uid_t kUser = 65534;
    static constexpr gid_t kGroup = 65534;

    virtual const char* tunNodeMode() const { return "0666"; }

    std::vector<std::string> serviceIdentity() override {
        // Its socket and state are made in the test's folder, now its own.
        EXPECT_EQ(::chown(service_.directory().c_str(), kUser, kGroup), 0);
        service_.setGroup(groupName(kGroup));
        return {kSourceDir + "/tests/system/service/with-tun-node",
                tunNodeMode(),
                "--",
                "setpriv",
                "--reuid=" + std::to_string(kUser),
                "--regid=" + std::to_string(kGroup),
                "--clear-groups",
                "--bounding-set=-all,+net_admin",
                "--inh-caps=-all,+net_admin",
                "--ambient-caps=-all,+net_admin",
                "--"};
    }

    static std::string groupName(gid_t gid) {
        const group* entry = ::getgrgid(gid);
        return entry ? entry->gr_name : std::to_string(gid);
    }
    // One line of /proc/PID/status, e.g. "Uid:".
    static std::string statusLine(pid_t pid, const std::string& key) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with(key)) return line;
        return {};
    }
};

TEST_F(UnprivilegedTunnelSystemTest, AnOrdinaryUserWithCapNetAdminRunsTheTunnel) {
    SocketTestClient app(service_.socketPath());
    const pid_t pid = app.peerPid();
    ASSERT_GT(pid, 0);
    const std::string uid = std::to_string(kUser);
    EXPECT_EQ(statusLine(pid, "Uid:"), "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(statusLine(pid, "CapEff:"), "CapEff:\t0000000000001000");  // CAP_NET_ADMIN alone

    struct stat socket {};
    ASSERT_EQ(::stat(service_.socketPath().c_str(), &socket), 0);
    EXPECT_EQ(socket.st_uid, kUser);
    EXPECT_EQ(socket.st_gid, kGroup);
    EXPECT_EQ(socket.st_mode & 0777, 0660u);

    std::unique_ptr<TlsPeerSession> session;
    const std::string identifier = connectTunnel(app, session);
    ASSERT_TRUE(session) << service_.log();
    const std::string ns = "ip -n " + client() + " ";
    EXPECT_THAT(commandOutput(ns + "-4 addr show dev tavi0"), HasSubstr("inet 10.77.0.2 peer 10.77.0.1/32"));
    EXPECT_EQ(commandOutput(ns + "-6 addr show dev tavi0"), "");
    EXPECT_THAT(commandOutput(ns + "-4 route show dev tavi0"), HasSubstr("198.18.0.0/15"));
    EXPECT_THAT(resolvectl("domain tavi0"), HasSubstr("~youtube.com"));

    auto stopped = app.request({{"op", "stop"}, {"identifier", identifier}});
    ASSERT_TRUE(stopped && stopped->contains("result"));
    EXPECT_EQ(app.nextStatus(), 5);
    EXPECT_EQ(app.nextStatus(), 1);
    EXPECT_EQ(lastDisconnectError(app), "") << service_.log();
    EXPECT_THAT(commandOutput(ns + "link show"), Not(HasSubstr("tavi0")));
    EXPECT_EQ(commandOutput(ns + "-4 route show 198.18.0.0/15"), "");
    EXPECT_EQ(service_.stop(), 0) << service_.log();
}

// The same user on a machine whose /dev/net/tun is root's alone (no udev):
// the device cannot be made, so the start ends with the kernel's refusal as
// the session's error, nothing is left in the namespace, the server's session
// is closed and the service goes on serving.
class UnprivilegedTunnelWithoutTunAccessTest : public UnprivilegedTunnelSystemTest {
protected:
    const char* tunNodeMode() const override { return "0600"; }
};

TEST_F(UnprivilegedTunnelWithoutTunAccessTest, TheStartEndsWithTheDevicesRefusal) {
    SocketTestClient app(service_.socketPath());
    std::unique_ptr<TlsPeerSession> session;
    startAndWelcome(app, session);
    ASSERT_TRUE(session) << service_.log();

    EXPECT_EQ(app.nextStatus(), 1) << service_.log();
    EXPECT_EQ(lastDisconnectError(app), "Permission denied");
    ASSERT_TRUE(service_.waitForLog("the tunnel did not start: NSPOSIXErrorDomain 13: Permission denied",
                                    std::chrono::seconds(30)))
        << service_.log();
    EXPECT_TRUE(session->waitForClose());
    EXPECT_THAT(commandOutput("ip -n " + client() + " link show"), Not(HasSubstr("tavi0")));
    EXPECT_EQ(commandOutput("ip -n " + client() + " -4 route show 198.18.0.0/15"), "");
    auto hello = app.request({{"op", "hello"}});
    ASSERT_TRUE(hello) << service_.log();
    EXPECT_EQ((*hello)["result"]["tunnelActive"], false);
    EXPECT_EQ(service_.stop(), 0) << service_.log();
}

}  // namespace
}  // namespace tavi::test
