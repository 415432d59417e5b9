#pragma once
// tavitunnel's refusals of socket requests it cannot take (the framework's
// own refusals are the NEVPNError table of platform/vpn/vpn_errors.h). The
// texts are the user's: tavictl and the application show them as they come.

#include <cstddef>
#include <string>

#include "shared/error.h"

namespace tavi::service {

inline constexpr const char* kRequestErrorDomain = "ru.tavivpn.tavitunnel";
inline Error malformedRequestError() {
    return {kRequestErrorDomain, 1, "Служба туннеля получила запрос, который не является JSON-объектом с полями id и op."};
}
inline Error unknownOperationError() { return {kRequestErrorDomain, 2, "Служба туннеля не знает такой операции."}; }
inline Error invalidArgumentsError() {
    return {kRequestErrorDomain, 3, "В запросе к службе туннеля нет нужных значений или они не того типа."};
}
inline Error replyTooLargeError() { return {kRequestErrorDomain, 4, "Ответ службы туннеля больше 1 МиБ."}; }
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
