#pragma once
// The server's end of the tunnel: a TUN device (IFF_TUN | IFF_NO_PI, so each
// read is one bare IP packet). Attaches to a persistent device of that name
// if one exists (the namespace script makes and addresses it), otherwise the
// kernel creates a device that lives as long as the descriptor.

#include <string>

#include "shared/error.h"

namespace tavi::devserver {

// A non-blocking descriptor for the device, or the system's error.
Result<int> openTunDevice(const std::string& name);

}  // namespace tavi::devserver
