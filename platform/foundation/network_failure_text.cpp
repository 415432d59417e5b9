/*
 * Turns a Qt network error code into one Russian sentence for the user and appends Qt's own
 * description when that adds something. The code alone picks the sentence, and the description
 * only ever follows it after a colon, so the result is never empty.
 */
#include "platform/foundation/network_failure_text.h"

namespace tavi {
namespace {

const char* ownText(QNetworkReply::NetworkError error) {
    switch (error) {
        case QNetworkReply::ConnectionRefusedError: return "Сервер отклонил соединение";
        case QNetworkReply::RemoteHostClosedError: return "Сервер закрыл соединение";
        case QNetworkReply::HostNotFoundError: return "Сервер не найден";
        // Qt also ends a reply that exceeds its transfer timeout with OperationCanceledError, so a
        // cancelled request reads as a timeout.
        case QNetworkReply::TimeoutError:
        case QNetworkReply::OperationCanceledError: return "Сервер не ответил вовремя";
        case QNetworkReply::SslHandshakeFailedError: return "Не удалось установить защищённое соединение";
        case QNetworkReply::InsecureRedirectError: return "Сервер перенаправил запрос на небезопасный адрес";
        case QNetworkReply::TooManyRedirectsError: return "Слишком много перенаправлений";
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::BackgroundRequestNotAllowedError: return "Нет связи с сервером";
        case QNetworkReply::ProtocolUnknownError:
        case QNetworkReply::ProtocolInvalidOperationError:
        case QNetworkReply::ProtocolFailure: return "Некорректный ответ сервера";
        default: break;
    }
    // Relies on Qt numbering its proxy errors in one block, from 101 to 199; ProxyTimeoutError
    // (104), for instance, lands here.
    if (error >= QNetworkReply::ProxyConnectionRefusedError && error <= QNetworkReply::UnknownProxyError)
        return "Не удалось связаться с сервером через прокси";
    return "Не удалось связаться с сервером";
}

}  // namespace

std::string networkFailureText(QNetworkReply::NetworkError error, const QString& qtDescription) {
    std::string text = ownText(error);
    // Qt's generic texts ("Unknown error", "Operation canceled") add nothing.
    const QString detail = qtDescription.trimmed();
    // Compared after trimming and by exact text, so a blank description leaves the sentence
    // without a dangling colon.
    if (!detail.isEmpty() && detail != QLatin1String("Unknown error") && detail != QLatin1String("Operation canceled"))
        text += ": " + detail.toStdString();
    return text;
}

}  // namespace tavi
