#pragma once
// The TUN device of the tunnel: /dev/net/tun with IFF_TUN | IFF_NO_PI |
// IFF_VNET_HDR, non-blocking, driven by Asio. With TCP segmentation offload
// (TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO_ECN) one read brings up to 64 KB of one
// TCP flow, which is split into packets of the MTU (tun_offload.h); a kernel
// that refuses the offloads gives packets one by one as before. A read waits
// until the device is readable, then drains it into a reusable arena until
// EAGAIN (or the arena is full) and hands the whole batch on at once. Writes
// go through a TunWriter, which merges the segments of one TCP flow.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/vpn/linux/packet_arena.h"
#include "platform/vpn/linux/tun_writer.h"
#include "shared/error.h"

namespace tavi::vpn {

class TunDevice : public std::enable_shared_from_this<TunDevice> {
public:
    // The views are valid until the next readPackets() call.
    using Batch = std::span<const std::span<const std::uint8_t>>;
    using ReadHandler = std::function<void(Result<Batch>)>;

    // Creates (or attaches to) the device `name` in the calling thread's
    // network namespace. The device goes away when the last fd closes.
    static Result<std::shared_ptr<TunDevice>> open(boost::asio::any_io_executor executor, const std::string& name);

    ~TunDevice();
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;

    const std::string& name() const { return name_; }
    unsigned ifindex() const { return ifindex_; }

    // One read outstanding at a time; the handler runs on the executor.
    // Nothing is delivered after close().
    void readPackets(ReadHandler handler);
    // False when the kernel did not take the packet (queue full, device gone).
    bool writePacket(std::span<const std::uint8_t> packet);
    // Writes a batch in order; returns the bytes of the packets the kernel
    // took. One writer at a time (it reuses the device's write plan).
    std::uint64_t writePackets(Batch packets);
    void close();

private:
    TunDevice(boost::asio::any_io_executor executor, int fd, std::string name, unsigned ifindex);
    void drain();

    boost::asio::posix::stream_descriptor descriptor_;
    std::string name_;
    unsigned ifindex_;
    PacketArena arena_;
    // One read: the virtio-net header and up to 64 KB of packet (not zeroed).
    static constexpr std::size_t kReadBufferSize = sizeof(offload::VirtioNetHeader) + PacketArena::kMaxPacketSize;
    std::unique_ptr<std::uint8_t[]> readBuffer_;
    ReadHandler pending_;
    TunWriter writer_;
};

}  // namespace tavi::vpn
