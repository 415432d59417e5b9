#pragma once
// One TUN read as frames for the client, built in place: the read is split
// (tun_offload.h) straight onto the end of the frames waiting to be sent,
// each packet behind room for its 4-byte length, so a packet is copied once
// on its way from the device to the TLS write.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/core/noinit_adaptor.hpp>

#include "platform/vpn/linux/tun_offload.h"

namespace tavi::devserver {

// Bytes of frames; growing it leaves the new bytes as they are (they are
// written over at once).
using FrameBuffer = std::vector<std::uint8_t, boost::noinit_adaptor<std::allocator<std::uint8_t>>>;

struct AppendedFrames {
    std::size_t frames = 0;
    std::uint64_t packetBytes = 0;
};

// Appends to `frames` one frame per packet of the read (`header` and the
// packet after it), in order, at most `maxFrames` of them. Packets the client
// does not take (not IPv4, larger than a frame) are left out, and so is a
// read that cannot be split. `views` is scratch space, reused.
AppendedFrames appendTunReadFrames(FrameBuffer& frames, const vpn::offload::VirtioNetHeader& header,
                                   std::span<const std::uint8_t> read, std::size_t maxFrames,
                                   std::vector<std::span<const std::uint8_t>>& views);

}  // namespace tavi::devserver
