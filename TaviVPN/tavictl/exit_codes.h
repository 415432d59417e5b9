#pragma once
// tavictl's exit statuses. `status` follows `systemctl is-active`: 0 only
// while the tunnel is connected, 3 otherwise, so scripts can test it.

namespace tavi::cli {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;         // misuse: unknown command, wrong arguments
inline constexpr int kExitNotConnected = 3;  // `status`: the tunnel is not connected

}  // namespace tavi::cli
