#pragma once
// The status dot of the tray icon.

#include "platform/vpn/vpn_status.h"

namespace tavi::screens {

enum class StatusDot {
    none,    // no tunnel: no dot at all
    hollow,  // connecting, reasserting or disconnecting: the outline only
    filled,  // connected
};

constexpr StatusDot statusDot(vpn::VPNStatus status) {
    switch (status) {
        case vpn::VPNStatus::connected:
            return StatusDot::filled;
        case vpn::VPNStatus::connecting:
        case vpn::VPNStatus::reasserting:
        case vpn::VPNStatus::disconnecting:
            return StatusDot::hollow;
        case vpn::VPNStatus::invalid:
        case vpn::VPNStatus::disconnected:
            break;
    }
    return StatusDot::none;
}

}  // namespace tavi::screens
