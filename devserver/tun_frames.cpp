#include "devserver/tun_frames.h"

#include <cstring>

#include "devserver/welcome.h"

namespace tavi::devserver {

AppendedFrames appendTunReadFrames(FrameBuffer& frames, const vpn::offload::VirtioNetHeader& header,
                                   std::span<const std::uint8_t> read, std::size_t maxFrames,
                                   std::vector<std::span<const std::uint8_t>>& views) {
    const std::size_t room = vpn::offload::splitSize(header, read, kFrameHeaderBytes);
    if (room == 0 || maxFrames == 0) return {};
    const std::size_t start = frames.size();
    frames.resize(start + room);
    views.clear();
    if (!vpn::offload::splitRead(header, read, std::span(frames).subspan(start), views, kFrameHeaderBytes)) {
        frames.resize(start);
        return {};
    }
    AppendedFrames appended;
    std::uint8_t* end = frames.data() + start;
    for (const auto packet : views) {
        if (appended.frames == maxFrames) break;
        if (packet.size() > kMaxFramePayload || (packet[0] >> 4) != 4) continue;
        // Each packet sits right behind its frame header's room, unless one
        // left out before it makes it move down.
        std::uint8_t* frame = end;
        std::uint8_t* payload = frame + kFrameHeaderBytes;
        if (packet.data() != payload) std::memmove(payload, packet.data(), packet.size());
        putFrameLength(frame, static_cast<std::uint32_t>(packet.size()));
        end = frame + kFrameHeaderBytes + packet.size();
        ++appended.frames;
        appended.packetBytes += packet.size();
    }
    frames.resize(static_cast<std::size_t>(end - frames.data()));
    return appended;
}

}  // namespace tavi::devserver
