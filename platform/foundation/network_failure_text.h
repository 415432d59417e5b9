#pragma once
// What the user reads when an HTTPS exchange fails: what happened, in the
// product's own words, then Qt's description of the failure where it says
// more (the refused connection, the TLS library's reason).

#include <QNetworkReply>
#include <QString>

#include <string>

namespace tavi {

std::string networkFailureText(QNetworkReply::NetworkError error, const QString& qtDescription);

// The server closed the connection without answering (closedWithoutAnswer()).
inline constexpr const char* kClosedWithoutAnswerText = "Сервер закрыл соединение, не ответив на запрос";

}  // namespace tavi
