#pragma once
// The server's end of the tunnel: a TUN device (IFF_TUN | IFF_NO_PI |
// IFF_VNET_HDR: each read and write starts with a virtio-net header) with TCP
// segmentation offload where the kernel has it, so one read may bring up to
// 64 KB of one TCP flow (platform/vpn/linux/tun_offload.h). Attaches to a persistent device of that name
// if one exists (the namespace script makes and addresses it), otherwise the
// kernel creates a device that lives as long as the descriptor.

#include <string>

#include "shared/error.h"

namespace tavi::devserver {

// A non-blocking descriptor for the device, or the system's error.
Result<int> openTunDevice(const std::string& name);

}  // namespace tavi::devserver
