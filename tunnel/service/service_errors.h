/*
 * Builds the Error values that go back to clients, in two families. The configuration and
 * connection refusals forward to the shared VPN constructors, while request errors carry this
 * service's own domain and a code from 1 to 7. Clients can tell request errors apart by domain and
 * code, so a new one needs an unused number.
 */
#pragma once
// Errors of the service itself: the framework's refusals (the shared NEVPNError
// table) and requests the service cannot take. The texts are the user's:
// tavictl and the application show them as they come.

#include <string>

#include "platform/vpn/vpn_errors.h"
#include "shared/error.h"

namespace tavi::service {

using vpn::kVPNErrorDomain;
inline Error configurationInvalidError() { return vpn::vpnConfigurationInvalidError(); }
inline Error configurationDisabledError() { return vpn::vpnConfigurationDisabledError(); }
inline Error connectionFailedError() { return vpn::vpnConnectionFailedError(); }
inline Error configurationStaleError() { return vpn::vpnConfigurationStaleError(); }
inline Error configurationReadWriteFailedError(std::string detail) {
    return vpn::vpnConfigurationReadWriteFailedError(std::move(detail));
}

inline constexpr const char* kRequestErrorDomain = "ru.tavivpn.tavitunnel";
// Also the answer when id is missing, not an integer, or below 1; the reply then carries id 0.
inline Error malformedRequestError() {
    return {kRequestErrorDomain, 1, "Служба туннеля получила запрос, который не является JSON-объектом с полями id и op."};
}
inline Error unknownOperationError() { return {kRequestErrorDomain, 2, "Служба туннеля не знает такой операции."}; }
inline Error invalidArgumentsError() {
    return {kRequestErrorDomain, 3, "В запросе к службе туннеля нет нужных значений или они не того типа."};
}
// Sent in place of a result whose body exceeds vpn::kMaxMessageSize, under the same id. The size
// in the text is written out and does not follow that constant.
inline Error replyTooLargeError() { return {kRequestErrorDomain, 4, "Ответ службы туннеля больше 1 МиБ."}; }
// Both limits are in KiB, not bytes: 256 * 1024 bytes is passed as 256.
inline Error configurationTooLargeError(std::size_t eachKiB, std::size_t allKiB) {
    return {kRequestErrorDomain, 5,
            "Конфигурация больше, чем хранит служба туннеля (до " + std::to_string(eachKiB) + " КиБ каждая, до " +
                std::to_string(allKiB) + " КиБ всего)."};
}
inline Error tooManyConfigurationsError(std::size_t most) {
    return {kRequestErrorDomain, 6, "Служба туннеля хранит не больше " + std::to_string(most) + " конфигураций."};
}
inline Error requestTooDeepError(std::size_t levels) {
    return {kRequestErrorDomain, 7,
            "Запрос к службе туннеля вложен глубже " + std::to_string(levels) + " уровней."};
}

}  // namespace tavi::service
