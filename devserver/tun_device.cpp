/*
 * Opens the kernel's TUN control device and turns the descriptor into one for the named interface.
 * The order matters: TUNSETIFF attaches the interface first, then the header size and the offloads
 * are set on it. The caller owns the returned descriptor; on a failed required step it is closed
 * here.
 */
#include "devserver/tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/vpn/linux/tun_offload.h"

namespace tavi::devserver {

Result<int> openTunDevice(const std::string& name) {
    // IFNAMSIZ counts the terminating NUL, so a name has at most IFNAMSIZ - 1 characters and the
    // zeroed ifr_name stays terminated after the memcpy.
    if (name.empty() || name.size() >= IFNAMSIZ) {
        return std::unexpected(Error{"POSIX", EINVAL, "TUN device name \"" + name + "\" is not a valid interface name"});
    }
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error{"POSIX", errno, std::string("/dev/net/tun: ") + std::strerror(errno)});
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return std::unexpected(Error{"POSIX", err, "TUNSETIFF " + name + ": " + std::strerror(err)});
    }
    int headerSize = sizeof(vpn::offload::VirtioNetHeader);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &headerSize) < 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(Error{"POSIX", err, "TUNSETVNETHDRSZ " + name + ": " + std::strerror(err)});
    }
    // Without the offloads (an older kernel) reads are single packets behind the same header.
    (void)::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO_ECN);
    return fd;
}

}  // namespace tavi::devserver
