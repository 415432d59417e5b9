/*
 * Sends packets to a TUN descriptor, each write led by a virtio-net header. A batch is first
 * planned by coalesce, then each planned entry goes out through writeOne or, for several merged
 * segments, writeRun; both end in writeAll. The plan and the iovec list are members reused between
 * calls, so batch writes on one object must not overlap.
 */
#include "platform/vpn/linux/tun_writer.h"

#include <cerrno>

namespace tavi::vpn {

namespace {

// writev until it is not interrupted; true when all `total` bytes went.
bool writeAll(int fd, const iovec* parts, int count, std::size_t total) {
    for (;;) {
        const ssize_t n = ::writev(fd, parts, count);
        // A short write counts as failure and the rest is not sent, because a second write would
        // start a new packet.
        if (n >= 0) return static_cast<std::size_t>(n) == total;
        if (errno != EINTR) return false;
    }
}

}  // namespace

bool TunWriter::writeOne(int fd, std::span<const std::uint8_t> packet) {
    if (packet.empty()) return false;
    static const offload::VirtioNetHeader kPlain{};  // a whole packet, checksums done
    const iovec parts[] = {{const_cast<offload::VirtioNetHeader*>(&kPlain), sizeof kPlain},
                           {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    return writeAll(fd, parts, 2, sizeof kPlain + packet.size());
}

std::uint64_t TunWriter::write(int fd, Batch packets) {
    writes_.clear();
    offload::coalesce(packets, writes_);
    std::uint64_t accepted = 0;
    for (const auto& planned : writes_) {
        const auto run = packets.subspan(planned.first, planned.count);
        // count picks the form: a lone packet has no rewritten head.
        if (planned.count == 1 ? writeOne(fd, run.front()) : writeRun(fd, planned, packets)) {
            // Counts the original packets with their own headers, not the bytes written, so
            // merging does not change the total.
            for (const auto& packet : run) accepted += packet.size();
            continue;
        }
        // A refused run is retried packet by packet; this works because coalesce changed only its
        // copy of the headers. A lone packet has already had its one attempt.
        if (planned.count > 1)
            for (const auto& packet : run)
                if (writeOne(fd, packet)) accepted += packet.size();
    }
    return accepted;
}

bool TunWriter::writeRun(int fd, const offload::MergedWrite& run, Batch packets) {
    parts_.clear();
    parts_.push_back({const_cast<offload::VirtioNetHeader*>(&run.header), sizeof run.header});
    parts_.push_back({const_cast<std::uint8_t*>(run.head.data()), run.headLength});
    std::size_t total = sizeof run.header + run.headLength;
    for (const auto& packet : packets.subspan(run.first, run.count)) {
        // Skips this segment's own headers, which have the same length as the head throughout a
        // run.
        const auto payload = packet.subspan(run.headLength);
        parts_.push_back({const_cast<std::uint8_t*>(payload.data()), payload.size()});
        total += payload.size();
    }
    return writeAll(fd, parts_.data(), static_cast<int>(parts_.size()), total);
}

}  // namespace tavi::vpn
