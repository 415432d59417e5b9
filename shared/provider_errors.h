#pragma once
// The texts of the tunnel provider's own refusals and failures (made with
// appError). The application reads them too: a session that ended as
// kCancelled was stopped while connecting, which somebody asked for.

namespace tavi::provider_errors {

inline constexpr const char* kReconfigure = "Настройте подключение заново";
inline constexpr const char* kNoServices = "Не выбраны сервисы";
inline constexpr const char* kStartFromApp = "Откройте TaviVPN и подключитесь из приложения.";
inline constexpr const char* kUnsupportedPolicy = "Неподдерживаемая политика сервера";
inline constexpr const char* kCancelled = "Подключение отменено";

}  // namespace tavi::provider_errors
