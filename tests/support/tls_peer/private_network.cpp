/*
 * Gives the calling process its own view of the network and of three system files, using Linux
 * namespaces and bind mounts. enterPrivateNetwork runs the steps in a fixed order: network
 * namespace, private mounts, loopback, then one bindContent call per file. The mount namespace
 * must exist before the binds, or they would show up outside this process. A failed step returns
 * its error string at once, and the steps before it stay in effect.
 */
#include "tests/support/tls_peer/private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace tavi::test {

namespace {

std::unexpected<std::string> failure(const std::string& what) {
    return std::unexpected(what + ": " + std::strerror(errno));
}

// Writes `content` to a file of a fresh temporary folder, bind-mounts it over
// `target`, and removes the temporary file again: the mount keeps it alive.
std::expected<void, std::string> bindContent(const std::string& content, const char* target) {
    // mkdtemp fills in the X characters in place, so this has to be a writable array.
    char dir[] = "/tmp/tavi-netns-XXXXXX";
    if (!::mkdtemp(dir)) return failure("mkdtemp");
    const std::string file = std::string(dir) + "/content";
    {
        // The inner scope closes the stream, which flushes the content before the file is mounted.
        std::ofstream out(file, std::ios::binary);
        out << content;
        if (!out) return std::unexpected("writing " + file);
    }
    const bool mounted = ::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
    // unlink and rmdir can overwrite errno, and failure() below must report the one from mount.
    const int saved = errno;
    ::unlink(file.c_str());
    ::rmdir(dir);
    errno = saved;
    if (!mounted) return failure(std::string("bind-mounting over ") + target);
    return {};
}

}  // namespace

std::expected<void, std::string> enterPrivateMounts() {
    if (::unshare(CLONE_NEWNS) != 0) return failure("unshare mounts (needs root)");
    // Our mounts stay ours.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("making / private");
    return {};
}

std::expected<void, std::string> bringLoopbackUp() {
    // The socket sends nothing; it is only a handle for the interface ioctls.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the current flags first, so that IFF_UP is added to them instead of replacing them.
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    if (!ok) return failure("bringing lo up");
    return {};
}

std::expected<void, std::string> enterPrivateNetwork(const PrivateNetworkSetup& setup) {
    if (::unshare(CLONE_NEWNET) != 0) return failure("unshare network (needs root)");
    if (auto mounts = enterPrivateMounts(); !mounts) return mounts;
    if (auto up = bringLoopbackUp(); !up) return up;

    std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
    // The pair holds the name first, the hosts file wants the address first.
    for (const auto& [name, address] : setup.hosts) hosts += address + " " + name + "\n";
    if (auto r = bindContent(hosts, "/etc/hosts"); !r) return r;
    if (auto r = bindContent("", "/etc/resolv.conf"); !r) return r;
    if (auto r = bindContent(setup.trustedCertificatesPem, "/etc/ssl/certs/ca-certificates.crt"); !r) return r;
    // The variables would point the default paths elsewhere.
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    return {};
}

}  // namespace tavi::test
