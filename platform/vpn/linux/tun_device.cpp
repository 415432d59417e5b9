#include "platform/vpn/linux/tun_device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/vpn/linux/posix_error.h"

namespace tavi::vpn {

Result<std::shared_ptr<TunDevice>> TunDevice::open(boost::asio::any_io_executor executor, const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) return std::unexpected(posixError(EINVAL));
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(posixError(errno));
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(request.ifr_name, name.data(), name.size());
    // ip tuntap add dev <name> mode tun (not persistent: it lives as long as this fd)
    if (::ioctl(fd, TUNSETIFF, &request) < 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(posixError(err));
    }
    unsigned ifindex = ::if_nametoindex(request.ifr_name);
    if (ifindex == 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(posixError(err));
    }
    return std::shared_ptr<TunDevice>(new TunDevice(std::move(executor), fd, request.ifr_name, ifindex));
}

TunDevice::TunDevice(boost::asio::any_io_executor executor, int fd, std::string name, unsigned ifindex)
    : descriptor_(std::move(executor), fd), name_(std::move(name)), ifindex_(ifindex) {}

TunDevice::~TunDevice() { close(); }

void TunDevice::readPackets(ReadHandler handler) {
    if (!descriptor_.is_open()) return;
    pending_ = std::move(handler);
    descriptor_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                           [weak = weak_from_this()](const boost::system::error_code& ec) {
                               auto self = weak.lock();
                               if (!self || ec == boost::asio::error::operation_aborted) return;
                               if (ec) {
                                   if (auto handler = std::exchange(self->pending_, nullptr))
                                       handler(std::unexpected(posixError(ec.value())));
                                   return;
                               }
                               self->drain();
                           });
}

void TunDevice::drain() {
    if (!descriptor_.is_open()) return;
    arena_.reset();
    for (auto slot = arena_.nextSlot(); !slot.empty(); slot = arena_.nextSlot()) {
        ssize_t n = ::read(descriptor_.native_handle(), slot.data(), slot.size());
        if (n > 0) {
            arena_.commit(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && arena_.packets().empty()) {
            auto handler = std::exchange(pending_, nullptr);
            if (handler) handler(std::unexpected(posixError(errno)));
            return;
        }
        break;  // EAGAIN: the device is drained
    }
    if (arena_.packets().empty()) {  // woken without data: wait again
        readPackets(std::exchange(pending_, nullptr));
        return;
    }
    if (auto handler = std::exchange(pending_, nullptr)) handler(arena_.packets());
}

bool TunDevice::writePacket(std::span<const std::uint8_t> packet) {
    if (!descriptor_.is_open() || packet.empty()) return false;
    for (;;) {
        ssize_t n = ::write(descriptor_.native_handle(), packet.data(), packet.size());
        if (n >= 0) return static_cast<std::size_t>(n) == packet.size();
        if (errno != EINTR) return false;
    }
}

void TunDevice::close() {
    pending_ = nullptr;
    boost::system::error_code ignored;  // closing an fd cannot fail in a way we could act on
    descriptor_.close(ignored);
}

}  // namespace tavi::vpn
