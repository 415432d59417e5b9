#pragma once
// What the fault cases share: a client network namespace with
// systemd-resolved on a private bus (scripts/with-private-resolved, kept
// running on its own so that tavitunnel can be killed and restarted beside
// it), tavitunnel in that namespace, and a server side: either the TLS test
// peer in a second namespace (scripts/test-netns) or the reference server
// (scripts/devserver-netns). Every case ends by checking that nothing it made
// is left: no device, route or resolver link in the client namespace, no
// process in either namespace, no namespace, no mount.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/service/command_output.h"
#include "tests/support/service/socket_test_client.h"
#include "tests/support/service/tavitunnel_process.h"
#include "tests/support/service/tunnel_peer_helpers.h"
#include "tests/support/service/udp_packet.h"
#include "tests/support/tls_peer/test_certificate_authority.h"
#include "tests/support/tls_peer/tls_test_peer.h"

extern char** environ;

namespace tavi::test::faults {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kAccessKey = "0fa17c0de0fa17c0de0fa17c0de0fa17c0de0fa17c0de0fa17c0de0fa17c0de0";

enum Status { kDisconnected = 1, kConnecting = 2, kConnected = 3, kDisconnecting = 5 };

inline const std::string& sourceDir() {
    static const std::string dir = std::getenv("TAVI_SOURCE_DIR") ? std::getenv("TAVI_SOURCE_DIR") : ".";
    return dir;
}

inline std::string resolvedRoot() {
    const char* root = std::getenv("TAVI_RESOLVED_ROOT");
    return root ? root : sourceDir() + "/.cache/resolved";
}

// Spawns argv with stdout and stderr to `log`; the pid.
inline pid_t spawnLogged(std::vector<std::string> args, const std::string& log) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Signals a child of ours and reaps it (SIGCONT too, in case it was stopped).
inline void endChild(pid_t& pid, int signal = SIGTERM) {
    if (pid <= 0) return;
    ::kill(pid, signal);
    ::kill(pid, SIGCONT);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

inline bool alive(pid_t pid) {
    const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The configuration the application would save for "auto" with YouTube.
inline Json tunnelConfiguration() {
    return {{"localizedDescription", "TaviVPN"},
            {"enabled", true},
            {"protocol",
             {{"providerBundleIdentifier", "ru.tavivpn.macos.TaviTunnel"},
              {"serverAddress", "api.tavi.test"},
              {"providerConfiguration", {{"serverID", "auto"}, {"services", {"youtube"}}}}}}};
}

// Base of the cases: the client namespace's resolver and tavitunnel. A
// subclass makes the namespaces (makeNetwork / removeNetwork) and names the
// client one.
class FaultCase : public ::testing::Test {
protected:
    void SetUp() override {
        busDirectory_ = service_.directory() / "bus";
        ASSERT_NO_FATAL_FAILURE(makeNetwork());
        ASSERT_NO_FATAL_FAILURE(startResolver());
        // tavitunnel itself (the pid stays its own through the execs), its
        // stdout away from ctest's pipe, and env setting these over any the
        // machine's environment already has.
        std::vector<std::string> prefix = {"ip", "netns", "exec", client(), "sh", "-c", "exec \"$@\" >/dev/null", "sh",
                                           "env", "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress()};
        if (!caFile_.empty()) prefix.push_back("SSL_CERT_FILE=" + caFile_);
        service_.setPrefix(prefix);
        ASSERT_TRUE(service_.start()) << service_.log();
    }

    void TearDown() override {
        const int serviceExit = service_.stop();
        EXPECT_TRUE(serviceExit == 0 || killedService_) << "tavitunnel exited " << serviceExit << '\n' << service_.log();
        // In the client namespace after the service: no device, route or resolver link.
        if (resolverPid_ > 0) {
            ::kill(resolvedPid(), SIGCONT);
            expectCleanClient();
        }
        endChild(restartedResolvedPid_);
        endChild(resolverPid_);
        // (the server namespace's own processes are its set-up script's to end)
        EXPECT_TRUE(eventually([&] { return commandOutput("ip netns pids " + client() + " 2>/dev/null").empty(); }, 5s))
            << "a process left in " << client() << ": " << commandOutput("ip netns pids " + client());
        removeNetwork();
        const std::string list = commandOutput("ip netns list");
        const std::string mounts = fileText("/proc/self/mountinfo");
        for (const auto& ns : namespaces()) {
            EXPECT_THAT(list, Not(HasSubstr(ns))) << "namespace left behind";
            EXPECT_THAT(mounts, Not(HasSubstr("/run/netns/" + ns + " "))) << "a mount left behind";
            EXPECT_FALSE(std::filesystem::exists("/etc/netns/" + ns));
        }
        EXPECT_THAT(mounts, Not(HasSubstr(service_.directory().string())));
    }

    virtual void makeNetwork() = 0;
    virtual void removeNetwork() = 0;
    virtual std::string client() const = 0;
    virtual std::vector<std::string> namespaces() const = 0;

    std::string busAddress() const { return "unix:path=" + (busDirectory_ / "bus").string(); }

    // systemd-resolved and its bus in the client namespace, in a process of
    // their own that outlives any tavitunnel.
    void startResolver() {
        const std::string pidFile = (service_.directory() / "resolved.pid").string();
        resolverPid_ = spawnLogged({"ip", "netns", "exec", client(), sourceDir() + "/scripts/with-private-resolved",
                                    "--dir", busDirectory_.string(), "--", "sh", "-c",
                                    "echo $TAVI_RESOLVED_PID > " + pidFile + "; exec sleep infinity"},
                                   (service_.directory() / "resolver-host.log").string());
        ASSERT_TRUE(eventually([&] { return !fileText(pidFile).empty(); }))
            << fileText(service_.directory() / "resolver-host.log");
        originalResolvedPid_ = std::stoi(fileText(pidFile));
    }

    pid_t resolvedPid() const { return restartedResolvedPid_ > 0 ? restartedResolvedPid_ : originalResolvedPid_; }

    // Ends resolved and starts it again in the same namespaces; false when the
    // new one did not come on the bus.
    bool restartResolved() {
        const pid_t old = resolvedPid();
        if (old == restartedResolvedPid_)
            endChild(restartedResolvedPid_);
        else
            ::kill(old, SIGTERM);
        if (!eventually([&] { return !alive(old); }, 5s)) return false;
        restartedResolvedPid_ = spawnLogged(
            {"nsenter", "-t", std::to_string(resolverPid_), "-m", "-n", "env", "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress(),
             "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
             "--inh-caps=+net_raw,+net_bind_service,+setpcap", "--ambient-caps=+net_raw,+net_bind_service,+setpcap",
             resolvedRoot() + "/lib/systemd/systemd-resolved"},
            (service_.directory() / "resolved-again.log").string());
        return eventually([&] {
            return commandOutput("busctl --address=" + busAddress() +
                                 " call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus NameHasOwner s "
                                 "org.freedesktop.resolve1 2>/dev/null") == "b true\n";
        });
    }

    // Runs a command in the client namespace, with the private bus.
    std::string inClient(const std::string& command, int* status = nullptr) {
        return commandOutput("ip netns exec " + client() + " env DBUS_SYSTEM_BUS_ADDRESS=" + busAddress() + " " +
                                 command + " 2>&1",
                             status);
    }
    std::string resolvectl(const std::string& args, int* status = nullptr) {
        return inClient("timeout 10 " + resolvedRoot() + "/usr/bin/resolvectl " + args, status);
    }
    bool tunnelDevicePresent() {
        int status = 0;
        commandOutput("ip -n " + client() + " link show dev tavi0 >/dev/null 2>&1", &status);
        return status == 0;
    }

    void expectCleanClient() {
        EXPECT_FALSE(tunnelDevicePresent()) << "tavi0 left behind";
        EXPECT_EQ(commandOutput("ip -n " + client() + " -4 route show 198.18.0.0/15"), "") << "route left behind";
        EXPECT_EQ(commandOutput("ip -n " + client() + " -4 route show 10.77.0.1"), "") << "route left behind";
        EXPECT_THAT(resolvectl("status"), Not(HasSubstr("tavi0"))) << "resolver link left behind";
    }

    // Saves the configuration and asks for a start with `accessKey`; the
    // configuration's identifier.
    std::string requestStart(SocketTestClient& app, const std::string& accessKey = kAccessKey) {
        auto saved = app.request({{"op", "save"}, {"configuration", tunnelConfiguration()}});
        EXPECT_TRUE(saved && saved->contains("result")) << (saved ? saved->dump() : "no reply");
        if (!saved || !saved->contains("result")) return {};
        const std::string identifier = (*saved)["result"]["configuration"]["identifier"];
        auto started =
            app.request({{"op", "start"}, {"identifier", identifier}, {"options", {{"accessKey", accessKey}}}});
        EXPECT_TRUE(started && started->contains("result")) << (started ? started->dump() : "no reply");
        EXPECT_EQ(app.nextStatus(), kConnecting);
        return identifier;
    }

    // The description of the error that ended the last session ("" for none).
    std::string lastDisconnectError(SocketTestClient& app) {
        auto last = app.request({{"op", "lastDisconnectError"}});
        if (!last || !last->contains("result")) return "no reply";
        const Json& error = (*last)["result"]["error"];
        return error.is_null() ? "" : error.value("description", error.dump());
    }

    // Status events until `status` arrives; false on a 10 s gap between events.
    static bool statusReaches(SocketTestClient& app, int status, std::chrono::milliseconds timeout = 10s) {
        for (int i = 0; i < 8; ++i) {
            auto next = app.nextStatus(timeout);
            if (!next) return false;
            if (*next == status) return true;
        }
        return false;
    }

    TavitunnelProcess service_;
    std::filesystem::path busDirectory_;
    pid_t resolverPid_ = -1;
    pid_t originalResolvedPid_ = -1;
    pid_t restartedResolvedPid_ = -1;
    bool killedService_ = false;
    std::string caFile_;  // the trust tavitunnel gets, set by makeNetwork
};

// The TLS test peer on 10.99.0.1:443 in NAME-server, the client in NAME-client.
class PeerFaultCase : public FaultCase {
protected:
    // The host names on the peer's certificate.
    virtual std::vector<std::string> certificateHosts() const { return {"api.tavi.test"}; }

    void makeNetwork() override {
        int status = 0;
        const std::string out = commandOutput(sourceDir() + "/scripts/test-netns up " + name_ + " 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
        caFile_ = (service_.directory() / "ca.pem").string();
        std::ofstream(caFile_) << authority_.certificatePem();
        InNetworkNamespace server(name_ + "-server");
        ASSERT_TRUE(server.entered());
        peer_ = std::make_unique<TlsTestPeer>(authority_.issue(certificateHosts()), 443, "10.99.0.1");
    }
    void removeNetwork() override {
        session_.reset();
        peer_.reset();
        commandOutput(sourceDir() + "/scripts/test-netns down " + name_);
    }
    std::string client() const override { return name_ + "-client"; }
    std::vector<std::string> namespaces() const override { return {name_ + "-client", name_ + "-server"}; }

    // The server's side of a start: TLS, the upgrade request, then `answer`.
    void acceptAndAnswer(const std::string& answer) {
        auto accepted = peer_->accept();
        ASSERT_TRUE(accepted.has_value()) << accepted.error();
        session_ = std::move(*accepted);
        EXPECT_THAT(session_->readRequest(), HasSubstr(std::string("Authorization: Bearer ") + kAccessKey));
        session_->write(answer);
    }
    void sendWelcome() {
        const Json welcome = {{"version", 1},  {"ipv4", "10.77.0.2"},         {"dnsServer", "10.77.0.1"},
                              {"mtu", 1280},   {"route", "198.18.0.0/15"}, {"domainRules", catalogDomains("youtube")}};
        auto frame = tunnelFrame(welcome.dump());
        session_->write(std::span<const std::uint8_t>(frame));
    }
    static constexpr const char* kUpgraded =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: tavivpn/1\r\n\r\n";

    // Start, upgrade and welcome: connected.
    void connect(SocketTestClient& app) {
        requestStart(app);
        ASSERT_NO_FATAL_FAILURE(acceptAndAnswer(kUpgraded));
        sendWelcome();
        ASSERT_EQ(app.nextStatus(), kConnected) << service_.log();
    }

    // A UDP socket in the client namespace, bound to any port.
    int clientUdpSocket() {
        InNetworkNamespace in(client());
        EXPECT_TRUE(in.entered());
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{AF_INET, 0, {htonl(INADDR_ANY)}, {}};
        ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
        return fd;
    }
    static bool sendDatagram(int fd, const std::string& payload, const char* to = "198.18.0.5") {
        sockaddr_in target{AF_INET, htons(7777), {}, {}};
        ::inet_pton(AF_INET, to, &target.sin_addr);
        return ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target) ==
               static_cast<ssize_t>(payload.size());
    }
    // True when the peer receives a datagram with this payload through the tunnel.
    bool peerReceives(const std::string& payload) {
        return nextPacket(*session_, [&](auto packet) {
                   auto d = parseUdp(packet);
                   return d && d->payload == payload;
               }).has_value();
    }

    const std::string name_ = "tflt" + std::to_string(::getpid());
    TestCertificateAuthority authority_;
    std::unique_ptr<TlsTestPeer> peer_;
    std::unique_ptr<TlsPeerSession> session_;
};

}  // namespace tavi::test::faults
