#pragma once
// A reusable buffer for one batch of packets read from the TUN device: the
// packets are laid end to end in one allocation made once, and the batch is
// handed on as views into it. Nothing is allocated per packet, and the
// buffer is not zeroed: an idle tunnel keeps its pages untouched.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tavi::vpn {

class PacketArena {
public:
    // Largest packet a read may return (an IPv4 packet's length field).
    static constexpr std::size_t kMaxPacketSize = 65535;

    explicit PacketArena(std::size_t capacity = 512 * 1024, std::size_t maxPackets = 1024)
        : capacity_(capacity < kMaxPacketSize ? kMaxPacketSize : capacity),
          storage_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity_)),
          maxPackets_(maxPackets) {
        packets_.reserve(maxPackets_);
    }

    // Starts a new batch; earlier views become invalid.
    void reset() {
        used_ = 0;
        packets_.clear();
    }

    // Room for the next packet (kMaxPacketSize bytes), or empty when the batch is full.
    std::span<std::uint8_t> nextSlot() {
        if (packets_.size() >= maxPackets_ || capacity_ - used_ < kMaxPacketSize) return {};
        return {storage_.get() + used_, kMaxPacketSize};
    }

    // Records the packet of `size` bytes just written into nextSlot().
    void commit(std::size_t size) {
        packets_.emplace_back(storage_.get() + used_, size);
        used_ += size;
    }

    // Everything still free, for a writer that lays out several packets at
    // once; empty when the batch is full.
    std::span<std::uint8_t> room() {
        if (packets_.size() >= maxPackets_) return {};
        return {storage_.get() + used_, capacity_ - used_};
    }
    // The views of the batch, for such a writer to append to; it then reports
    // the bytes it used with commitRoom().
    std::vector<std::span<const std::uint8_t>>& views() { return packets_; }
    void commitRoom(std::size_t size) { used_ += size; }

    std::span<const std::span<const std::uint8_t>> packets() const { return packets_; }

private:
    std::size_t capacity_;
    std::unique_ptr<std::uint8_t[]> storage_;
    std::vector<std::span<const std::uint8_t>> packets_;
    std::size_t used_ = 0;
    std::size_t maxPackets_;
};

}  // namespace tavi::vpn
