#pragma once

namespace tavi {

// Identifier of the tunnel extension: the application activates it and names
// it as the tunnel provider of its saved configuration.
inline constexpr const char* extensionBundleID = "ru.tavivpn.macos.TaviTunnel";

}  // namespace tavi
