// tavitunnel: the system service that plays the VPN framework's part for the
// application (platform/vpn/service) and hosts PacketTunnelProvider in it over
// a TUN device. It removes what a killed earlier run left (device, routes,
// resolver link), then serves the socket.
//
//   tavitunnel [--socket PATH] [--state-dir DIR] [--group NAME]
//     --socket     the application's socket (default /run/tavivpn/tavitunnel.sock)
//     --state-dir  where the saved configurations live (default /var/lib/tavivpn)
//     --group      who besides root may connect (default tavivpn)
//
// SIGTERM stops a running tunnel and exits. SIGHUP says a new version of the
// binary has been installed (the package's upgrade sends it): the service
// exits with kExitReplaced as soon as no tunnel is up, at once when idle, so
// systemd starts the new binary (RestartForceExitStatus=) without cutting a
// user's tunnel.

#include <malloc.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "platform/network/asio_network_platform.h"
#include "platform/vpn/linux/linux_tunnel_provider_host.h"
#include "platform/vpn/linux/tunnel_interface.h"
#include "platform/vpn/service/configuration_store.h"
#include "platform/vpn/service/socket_server.h"
#include "platform/vpn/service/tunnel_lifecycle.h"
#include "platform/vpn/service/tunnel_service.h"
#include "tavi_build_config.h"
#include "tunnel/provider/packet_tunnel_provider.h"

namespace {

// The exit status that has systemd start the new binary (EX_TEMPFAIL).
constexpr int kExitReplaced = 75;

struct Flags {
    std::filesystem::path socket = "/run/tavivpn/tavitunnel.sock";
    std::filesystem::path stateDirectory = "/var/lib/tavivpn";
    std::string group = "tavivpn";
    std::chrono::milliseconds messageDeadline = tavi::service::SocketServer::kMessageDeadline;
};

int usage(int status) {
    (status ? std::cerr : std::cout)
        << "usage: tavitunnel [--socket PATH] [--state-dir DIR] [--group NAME]\n"
           "  --socket     the application's socket (default /run/tavivpn/tavitunnel.sock)\n"
           "  --state-dir  saved configurations (default /var/lib/tavivpn)\n"
           "  --group      members may connect besides root (default tavivpn)\n"
           "  --message-deadline-ms N  time a client has for its first message, for\n"
           "               finishing any message it began and for taking a reply (default 10000)\n";
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tavi;
    Flags flags;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (arg == "--help") return usage(0);
        if (arg == "--version") {
            std::cout << "tavitunnel " << kBuildVersion << '\n';
            return 0;
        }
        if (arg == "--socket" && (v = value()))
            flags.socket = v;
        else if (arg == "--state-dir" && (v = value()))
            flags.stateDirectory = v;
        else if (arg == "--group" && (v = value()))
            flags.group = v;
        else if (arg == "--message-deadline-ms" && (v = value()) && std::atoi(v) > 0)
            flags.messageDeadline = std::chrono::milliseconds(std::atoi(v));
        else
            return usage(2);
    }

    ::signal(SIGPIPE, SIG_IGN);
    // Large buffers (a client's message, a reply) are mapped on their own and
    // unmapped when freed. glibc would otherwise raise this threshold after
    // the first such buffer is freed and keep later ones in the heap, where a
    // flood of large requests leaves its pages with the process.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // The access key passes through this process: it never goes into a core
    // dump (and other users cannot read its memory).
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    std::error_code fsError;
    std::filesystem::create_directories(flags.stateDirectory, fsError);
    if (fsError) {
        std::cerr << "tavitunnel: " << flags.stateDirectory << ": " << fsError.message() << '\n';
        return 1;
    }
    ::chmod(flags.stateDirectory.c_str(), 0700);

    boost::asio::io_context io;
    // Caught from here on; one that comes before the service is ready waits
    // in the set until then.
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    boost::asio::signal_set upgrades(io, SIGHUP);

    // A killed earlier run may have left the device and its resolver link.
    bool cleaned = false;
    vpn::TunnelInterface::removeStale(io.get_executor(), vpn::kTunnelInterfaceName, [&](Result<void> result) {
        if (!result) std::cerr << "tavitunnel: removing the earlier tunnel's state: " << result.error() << '\n';
        cleaned = true;
    });
    while (!cleaned && io.run_one() > 0) {
    }
    io.restart();

    // The transport's queue and the TUN device share one strand: a batch read
    // from the device goes to the transport from the read buffer itself.
    const auto dataPath = boost::asio::make_strand(io);
    auto network = std::make_shared<platform::AsioNetworkPlatform>(io, dataPath);
    auto host = std::make_shared<vpn::LinuxTunnelProviderHost>(dataPath, vpn::TunnelInterface::create(dataPath));
    auto tunnel = std::make_shared<vpn::TunnelLifecycle>(io.get_executor(), host, PacketTunnelProvider::factory(network));
    // The provider's cancels and a device that fails end the tunnel.
    host->setCancelHandler([weak = std::weak_ptr(tunnel)](std::optional<Error> error) {
        if (auto tunnel = weak.lock()) tunnel->cancelTunnel(std::move(error));
    });
    tunnel->setJournal([](const std::string& line) { std::cerr << "tavitunnel: " << line << '\n'; });
    auto service =
        std::make_shared<service::TunnelService>(io, service::ConfigurationStore(flags.stateDirectory), tunnel);
    auto server = std::make_shared<service::SocketServer>(io, flags.socket, flags.group, service,
                                                          flags.messageDeadline);

    int exitStatus = 0;
    bool stopping = false;
    const auto stop = [&](int status) {
        if (stopping) return;
        stopping = true;
        exitStatus = status;
        server->close();
        service->shutdown([&io] { io.stop(); });
    };
    bool replaced = false;  // a new binary waits for the tunnel to end
    const auto exitIfReplacedAndIdle = [&] {
        if (!replaced || service->tunnelActive()) return;
        std::cerr << "tavitunnel: no tunnel is up; exiting for the new version to start\n";
        stop(kExitReplaced);
    };

    service->setStatusListener([&io, &exitIfReplacedAndIdle, weak = std::weak_ptr(server)](
                                   vpn::VPNStatus status, const std::string& identifier) {
        if (auto server = weak.lock()) server->broadcastStatus(status, identifier);
        // After the change has been handled and told.
        boost::asio::post(io, exitIfReplacedAndIdle);
    });
    if (auto listening = server->listen(); !listening) {
        std::cerr << "tavitunnel: " << flags.socket.string() << ": " << listening.error().localizedDescription << '\n';
        return 1;
    }
    std::cerr << "tavitunnel " << kBuildVersion << " listening on " << flags.socket.string() << '\n';

    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) stop(0);
    });
    std::function<void()> awaitUpgrade = [&] {
        upgrades.async_wait([&](const boost::system::error_code& ec, int) {
            if (ec) return;
            if (!replaced) {
                replaced = true;
                std::cerr << "tavitunnel: a new version is installed"
                          << (service->tunnelActive() ? "; it starts once the tunnel has ended\n" : "\n");
            }
            exitIfReplacedAndIdle();
            awaitUpgrade();
        });
    };
    awaitUpgrade();
    io.run();
    server->close();
    return exitStatus;
}
