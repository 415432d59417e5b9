#include "platform/vpn/linux/tun_device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/vpn/linux/posix_error.h"
#include "platform/vpn/linux/tun_offload.h"

namespace tavi::vpn {

Result<std::shared_ptr<TunDevice>> TunDevice::open(boost::asio::any_io_executor executor, const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) return std::unexpected(posixError(EINVAL));
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(posixError(errno));
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::memcpy(request.ifr_name, name.data(), name.size());
    // ip tuntap add dev <name> mode tun (not persistent: it lives as long as this fd)
    if (::ioctl(fd, TUNSETIFF, &request) < 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(posixError(err));
    }
    int headerSize = sizeof(offload::VirtioNetHeader);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &headerSize) < 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(posixError(err));
    }
    // Without the offloads (an older kernel) the device still works, one
    // packet per read, behind the same header.
    (void)::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO_ECN);
    unsigned ifindex = ::if_nametoindex(request.ifr_name);
    if (ifindex == 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(posixError(err));
    }
    return std::shared_ptr<TunDevice>(new TunDevice(std::move(executor), fd, request.ifr_name, ifindex));
}

TunDevice::TunDevice(boost::asio::any_io_executor executor, int fd, std::string name, unsigned ifindex)
    : descriptor_(std::move(executor), fd),
      name_(std::move(name)),
      ifindex_(ifindex),
      readBuffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize)) {}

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
    constexpr std::size_t kHeader = sizeof(offload::VirtioNetHeader);
    // Room for the largest split: 64 KB in segments of the smallest MSS the
    // kernel allows (88 bytes), each repeating up to 120 bytes of headers.
    constexpr std::size_t kLargestSplit = PacketArena::kMaxPacketSize + (PacketArena::kMaxPacketSize / 88 + 1) * 120;
    for (auto room = arena_.room(); room.size() >= kLargestSplit; room = arena_.room()) {
        ssize_t n = ::read(descriptor_.native_handle(), readBuffer_.get(), kReadBufferSize);
        if (n > static_cast<ssize_t>(kHeader)) {
            offload::VirtioNetHeader header;
            std::memcpy(&header, readBuffer_.get(), kHeader);
            const std::size_t before = arena_.views().size();
            const offload::Bytes packet(readBuffer_.get() + kHeader, static_cast<std::size_t>(n) - kHeader);
            // What cannot be split is dropped, as a full queue would drop it.
            if (offload::splitRead(header, packet, room, arena_.views())) {
                std::size_t used = 0;
                for (std::size_t i = before; i < arena_.views().size(); ++i) used += arena_.views()[i].size();
                arena_.commitRoom(used);
            }
            continue;
        }
        if (n > 0) continue;  // shorter than its header: nothing to pass on
        if (n == 0) break;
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
    return descriptor_.is_open() && TunWriter::writeOne(descriptor_.native_handle(), packet);
}

std::uint64_t TunDevice::writePackets(Batch packets) {
    return descriptor_.is_open() ? writer_.write(descriptor_.native_handle(), packets) : 0;
}

void TunDevice::close() {
    pending_ = nullptr;
    boost::system::error_code ignored;  // closing an fd cannot fail in a way we could act on
    descriptor_.close(ignored);
}

}  // namespace tavi::vpn
