#pragma once
// Connection status of a tunnel configuration, numbered as the platform does.

namespace tavi::vpn {

enum class VPNStatus : int {
    invalid = 0,        // the configuration is not saved or not usable
    disconnected = 1,   // no tunnel
    connecting = 2,     // a start was accepted; the provider has not answered yet
    connected = 3,      // the provider answered the start without error
    reasserting = 4,    // reconnecting (not produced by this system's provider)
    disconnecting = 5,  // a stop or a cancel is in progress
};

// A tunnel is active from an accepted start until it is down again
// (disconnecting still counts).
constexpr bool isActive(VPNStatus status) {
    return status != VPNStatus::invalid && status != VPNStatus::disconnected;
}

}  // namespace tavi::vpn
