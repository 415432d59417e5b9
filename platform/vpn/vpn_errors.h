#pragma once
// The VPN framework's own refusals, numbered as the platform's NEVPNError,
// with the texts the user reads. One table for every framework of the
// system: the service, its socket client and the in-process one.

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

}  // namespace tavi::vpn
