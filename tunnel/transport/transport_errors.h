#pragma once
// The texts of the tunnel session's own failures (made with appError).

namespace tavi::transport_errors {

inline constexpr const char* kAccessDenied =
    "Доступ отклонён. Войдите по email в настройках и проверьте срок доступа.";
inline constexpr const char* kMalformedResponse = "Некорректный ответ сервера";
inline constexpr const char* kMalformedFrame = "Некорректный пакет сервера";
inline constexpr const char* kServerClosed = "Сервер завершил соединение";
inline constexpr const char* kServerSilent = "Сервер не отвечает";
inline constexpr const char* kOverloaded = "Соединение перегружено";

}  // namespace tavi::transport_errors
