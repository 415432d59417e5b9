#pragma once
// The VPN framework's own refusals, numbered as the platform's NEVPNError,
// with the texts the user reads. One table for every part of the framework:
// the service and its lifecycle, the Linux interface, the socket client and
// the in-process framework.

#include <string>

#include "shared/error.h"

namespace tavi::vpn {

inline constexpr const char* kVPNErrorDomain = "NEVPNErrorDomain";

inline Error vpnConfigurationInvalidError() { return {kVPNErrorDomain, 1, "Конфигурация VPN недействительна."}; }
inline Error vpnConfigurationDisabledError() { return {kVPNErrorDomain, 2, "Конфигурация VPN отключена."}; }
inline Error vpnConnectionFailedError() { return {kVPNErrorDomain, 3, "Не удалось установить VPN-подключение."}; }
inline Error vpnConfigurationStaleError() { return {kVPNErrorDomain, 4, "Конфигурация VPN изменена или удалена."}; }
// `detail` is the system's own description of what failed.
inline Error vpnConfigurationReadWriteFailedError(std::string detail) {
    return {kVPNErrorDomain, 5, "Не удалось прочитать или записать конфигурацию VPN: " + std::move(detail)};
}
// Settings the virtual interface cannot apply as asked (configuration
// invalid); `what` says which part.
inline Error vpnNetworkSettingsUnsupportedError(std::string what) {
    return {kVPNErrorDomain, 1, "Сетевые настройки туннеля не поддерживаются: " + std::move(what)};
}

}  // namespace tavi::vpn
