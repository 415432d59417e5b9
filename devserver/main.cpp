// devserver: the reference TaviVPN server for development, tests and the
// demo. One HTTPS listener serves the account API, the catalog and the
// tunnel endpoint; an optional loopback listener takes fault switches.

#include <csignal>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include "devserver/admin_server.h"
#include "devserver/listener.h"
#include "devserver/options.h"
#include "devserver/server_state.h"
#include "devserver/tun_device.h"

namespace net = boost::asio;
using namespace tavi::devserver;

namespace {

int fail(const std::string& text) {
    std::cerr << "devserver: " << text << '\n';
    return 1;
}

std::optional<std::string> loadTls(net::ssl::context& tls, const Options& o) {
    // OpenSSL's own message for a missing file is only "asio.ssl error".
    for (const auto& file : {o.certificate, o.privateKey}) {
        std::error_code fsError;
        if (!std::filesystem::is_regular_file(file, fsError)) return file.string() + ": no such file";
    }
    boost::system::error_code ec;
    tls.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                        net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1,
                    ec);
    if (!ec) tls.use_certificate_chain_file(o.certificate.string(), ec);
    if (ec) return o.certificate.string() + ": " + ec.message();
    // Loaded after the certificate so that OpenSSL can compare the two and refuse a key that does
    // not belong to it.
    tls.use_private_key_file(o.privateKey.string(), net::ssl::context::pem, ec);
    if (ec) return o.privateKey.string() + ": " + ec.message();
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    // By default a write to a closed pipe or socket can end the process; ignored, it fails with
    // EPIPE and is handled as an ordinary error.
    std::signal(SIGPIPE, SIG_IGN);
    std::error_code fsError;
    // The link names the running binary whatever argv[0] or the working directory is; the default
    // catalog is searched from there. On failure the path is empty and that search becomes
    // relative to the working directory.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", fsError);
    auto options = parseOptions(std::vector<std::string>(argv + 1, argv + argc), executable);
    if (!options) {
        std::cerr << kUsage;
        return fail(options.error().localizedDescription);
    }
    if (options->help) {
        std::cout << kUsage;
        return 0;
    }
    auto faults = parseFaults(options->faults);
    if (!faults) return fail(faults.error().localizedDescription);

    // The hint of 1 tells Asio that one thread runs the loop. The listener and its sessions share
    // state without locks, so a second thread in io.run() would break them.
    net::io_context io(1);
    net::ssl::context tls(net::ssl::context::tls_server);
    if (auto problem = loadTls(tls, *options)) return fail(*problem);

    // The listener and its sessions hold references to this object, so it is declared before the
    // listener.
    ServerState state{
        AccountStore({.retryAfter = options->retryAfter},
                     [] { return std::chrono::steady_clock::now(); },
                     [] {
                         // Wall-clock seconds since the Unix epoch, fractions included; the steady
                         // clock above does not jump when the system time is set.
                         return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                             .count();
                     }),
        *faults, options->catalog, Outbox(options->outbox), std::nullopt, nullptr, options->repository};

    // Opened before any port, so a TUN failure ends the start before a client can connect.
    if (options->tun) {
        auto fd = openTunDevice(*options->tun);
        if (!fd) return fail(fd.error().localizedDescription);
        state.tun.emplace(io, *fd);
    }

    boost::system::error_code ec;
    // Takes numeric addresses only: a host name such as localhost is an error.
    const auto address = net::ip::make_address(options->listenAddress, ec);
    if (ec) return fail("--listen " + options->listenAddress + ": " + ec.message());
    auto acceptor = listenOn(io, {address, options->port});
    if (!acceptor) return fail(acceptor.error().localizedDescription);
    Listener listener(std::move(*acceptor), tls, state, options->maxConnections);
    listener.start();

    std::optional<AdminServer> admin;
    if (options->adminPort != 0) {
        auto adminAcceptor = listenOn(io, {net::ip::address_v4::loopback(), options->adminPort});
        if (!adminAcceptor) return fail(adminAcceptor.error().localizedDescription);
        admin.emplace(std::move(*adminAcceptor), state);
        admin->start();
    }

    // Stopping the loop lets io.run() return and main leave by its normal path, running the
    // destructors.
    net::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });

    // Printed once the sockets listen, so whoever waits for this line can connect at once.
    std::cerr << "devserver: listening on " << options->listenAddress << ':' << options->port
              << ", catalog " << options->catalog.string()
              << (options->tun ? ", TUN " + *options->tun : std::string(", no TUN"))
              << (options->adminPort ? ", admin 127.0.0.1:" + std::to_string(options->adminPort) : std::string())
              << (options->repository ? ", repository " + options->repository->string() + " at /apt/" : std::string())
              << std::endl;
    io.run();
    return 0;
}
