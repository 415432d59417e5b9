/*
 * Turns each account call into a JSON exchange with the API and the answer into a typed record or
 * an Error. The public methods choose path, verb and body and go through sendRequest(), which
 * joins send() (URL check, headers, redirects, status) to decodeBody() (strict reading by the
 * record's Decoder). JSON exceptions are caught here and returned as Result errors, as are network
 * failures. The session comes in with every call and is not kept, so calls share only the network
 * manager and the time-out.
 */
#include "TaviVPN/account/https_account_api.h"

#include "TaviCore/api_configuration.h"
#include "TaviVPN/account/json_members.h"
#include "platform/foundation/network_failure_text.h"
#include "platform/foundation/send_once.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <nlohmann/json.hpp>

namespace tavi {
namespace {

// Redirects followed for one request, within the API's origin.
constexpr int kMaxRedirects = 10;

// The API's records, strict like every record: a missing or mistyped member
// is the JSON reader's exception.
template <typename Record>
struct Decoder;

// {"ok": bool}: required, its value is not examined.
struct OKRecord {};

template <>
struct Decoder<OKRecord> {
    static OKRecord decode(const nlohmann::json& v) {
        json_members::boolean(v, "ok");
        return {};
    }
};

template <>
struct Decoder<CodeRequest> {
    static CodeRequest decode(const nlohmann::json& v) {
        // retryAfter counts seconds; the controller multiplies it by 1000 for its clock.
        return {QString::fromStdString(json_members::string(v, "challengeId")), json_members::number(v, "retryAfter")};
    }
};

template <>
struct Decoder<SignIn> {
    static SignIn decode(const nlohmann::json& v) {
        return {QString::fromStdString(json_members::string(v, "sessionToken")),
                AccountInfo::fromJSON(json_members::member(v, "account"))};
    }
};

template <>
struct Decoder<Registration> {
    static Registration decode(const nlohmann::json& v) {
        return {QString::fromStdString(json_members::string(v, "deviceId")),
                QString::fromStdString(json_members::string(v, "accessKey"))};
    }
};

template <>
struct Decoder<DeviceList> {
    static DeviceList decode(const nlohmann::json& v) {
        DeviceList list;
        // One malformed device throws and fails the whole list, so a partial list never comes
        // back; the server's order is kept.
        for (const auto& device : json_members::array(v, "devices")) list.devices.push_back(AccountDevice::fromJSON(device));
        return list;
    }
};

template <>
struct Decoder<std::optional<AccountInfo>> {
    static std::optional<AccountInfo> decode(const nlohmann::json& v) {
        // JSON null is a valid answer here, success without an account, whereas the account inside
        // SignIn is read as a required record.
        if (v.is_null()) return std::nullopt;
        return AccountInfo::fromJSON(v);
    }
};

// The JSON reader's own description, less the text it quotes from the body
// after "last read": in a garbled response that can be the session token
// or the access key, and secrets never go into an error text.
Error jsonError(const nlohmann::json::exception& e) {
    std::string description = e.what();
    // Cuts from the marker to the end, so a following "; expected ..." goes too; a description
    // without the marker stays whole.
    if (const auto quoted = description.find("; last read: "); quoted != std::string::npos) description.erase(quoted);
    return Error{"nlohmann::json", e.id, "Некорректный ответ сервера: " + description};
}

template <typename Record>
Result<Record> decodeBody(const QByteArray& body) {
    // Parsing and the Decoder's strict reads can both throw, so both sit inside the try. Only the
    // JSON library's exceptions are caught; one of another type would leave through the coroutine.
    try {
        return Decoder<Record>::decode(nlohmann::json::parse(body.begin(), body.end()));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(jsonError(e));
    }
}

// The error of a status outside 2xx: the server's own text when the body is
// a Failure record ({"error": string}), a fixed text otherwise.
Error failureError(int status, const QByteArray& body) {
    // With exceptions off, unreadable input yields a discarded value, for which is_object() is
    // false; an HTML error page or an empty body thus ends at the fixed text.
    const auto value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_object()) {
        const auto it = value.find("error");
        if (it != value.end() && it->is_string()) return httpStatusError(status, it->get<std::string>());
    }
    return httpStatusError(status, "Сервис временно недоступен");
}

// The API URL for a path, only when base URL + path is a valid URL that is
// sent exactly as written (nothing re-encoded, no query, no fragment).
std::optional<QUrl> requestURL(const QString& path) {
    const QString text = QString::fromStdString(APIConfiguration::baseURL()) + path;
    QUrl url(text, QUrl::StrictMode);
    // The comparison refuses whatever QUrl would rewrite: ü in a path would go out as %C3%BC, the
    // two texts differ, and no request is made.
    if (!url.isValid() || url.hasQuery() || url.hasFragment() || url.toString(QUrl::FullyEncoded) != text) {
        return std::nullopt;
    }
    return url;
}

Result<QString> devicePath(const QString& id) {
    const QString path = QString::fromLatin1("/v1/devices/") + id;
    if (!isPlainDeviceID(id) || !requestURL(path)) return std::unexpected(appError(kInvalidDeviceIDText));
    return path;
}

// The coroutine resumes from the reply's own finished signal, where Qt forbids deleting the reply
// directly; deletion waits for the event loop.
struct DeleteLater {
    void operator()(QObject* o) const { o->deleteLater(); }
};

}  // namespace

HttpsAccountApi::HttpsAccountApi(std::chrono::milliseconds requestTimeout)
    : requestTimeout_(requestTimeout), network_(std::make_unique<QNetworkAccessManager>()) {}

HttpsAccountApi::~HttpsAccountApi() = default;

QCoro::Task<Result<HttpsAccountApi::Response>> HttpsAccountApi::send(Session session, QString path, Method method,
                                                                     std::optional<Body> body) {
    const auto url = requestURL(path);
    if (!url) co_return std::unexpected(appError("Некорректный адрес запроса"));

    QByteArray payload;
    if (body) {
        auto object = nlohmann::ordered_json::object();
        for (const auto& [key, value] : *body) object[key.toStdString()] = value.toStdString();
        try {
            payload = QByteArray::fromStdString(object.dump());
        } catch (const nlohmann::json::exception& e) {
            co_return std::unexpected(jsonError(e));
        }
    }

    QByteArray verb = method == Method::GET    ? QByteArrayLiteral("GET")
                      : method == Method::POST ? QByteArrayLiteral("POST")
                                               : QByteArrayLiteral("DELETE");
    QUrl target = *url;
    std::unique_ptr<QNetworkReply, DeleteLater> reply;
    QVariant status;
    // Following redirects by hand lets origin, count and method be checked at each hop. Every pass
    // builds a new request, so the time-out starts over with each redirect.
    for (int redirects = 0;; ++redirects) {
        QNetworkRequest request(target);
        request.setTransferTimeout(static_cast<int>(requestTimeout_.count()));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        // Goes out again on every hop, which is why a redirect to another origin must be refused
        // before the loop comes round.
        if (session) request.setRawHeader("Authorization", "Bearer " + session->toUtf8());
        reply.reset(sendOnce(*network_, request, verb, payload));
        co_await reply.get();

        // Qt reports HTTP statuses as errors too; only the ones below 201
        // (connection, TLS, time-out, proxy) mean the exchange itself failed.
        const auto networkError = reply->error();
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // A 404 arrives as ContentNotFoundError (203) with a status, so it is no transport failure
        // and its body is read below. ProtocolUnknownError (301) without a status is one.
        const bool transportFailure = networkError != QNetworkReply::NoError &&
                                      (networkError < QNetworkReply::ContentAccessDenied || !status.isValid());
        if (closedWithoutAnswer(*reply)) {
            co_return std::unexpected(Error{"QNetworkReply", QNetworkReply::RemoteHostClosedError, kClosedWithoutAnswerText});
        }
        if (transportFailure) {
            co_return std::unexpected(
                Error{"QNetworkReply", networkError, networkFailureText(networkError, reply->errorString())});
        }
        const auto next = redirectTarget(*reply);
        if (!next) break;
        // port() is -1 when the URL names none, so an explicit default port on one side only
        // counts as another address. As each hop must match the one before, the first origin holds
        // for the whole chain.
        if (next->scheme() != target.scheme() || next->host() != target.host() || next->port() != target.port())
            co_return std::unexpected(appError("Сервер перенаправил запрос на другой адрес"));
        // Ten redirects are followed, eleven requests in all; a redirect in the eleventh answer
        // fails.
        if (redirects == kMaxRedirects) co_return std::unexpected(appError("Слишком много перенаправлений"));
        // A switch to GET drops the body with it and lasts for the remaining hops.
        if (!redirectKeepsMethod(status.toInt())) {
            verb = QByteArrayLiteral("GET");
            payload.clear();
        }
        target = *next;
    }
    // Reached when Qt reports no error and yet no HTTP status.
    if (!status.isValid()) co_return std::unexpected(appError("Нет ответа сервера"));

    const int code = status.toInt();
    const QByteArray responseBody = reply->readAll();
    // Every 2xx passes, but the body must still decode: an empty 204 fails in decodeBody(), since
    // empty input is a parse error.
    if (code >= 200 && code <= 299) co_return Response{responseBody};
    co_return std::unexpected(failureError(code, responseBody));
}

template <typename Record>
QCoro::Task<Result<Record>> HttpsAccountApi::sendRequest(Session session, QString path, Method method,
                                                         std::optional<Body> body) {
    const auto response = co_await send(std::move(session), std::move(path), method, std::move(body));
    if (!response) co_return std::unexpected(response.error());
    co_return decodeBody<Record>(response->body);
}

// An absent session just leaves out the Authorization header, so this works before sign-in.
QCoro::Task<Result<CodeRequest>> HttpsAccountApi::requestCode(Session session, QString email) {
    Body body;
    body.emplace_back(QString::fromLatin1("email"), email);
    co_return co_await sendRequest<CodeRequest>(std::move(session), QString::fromLatin1("/v1/auth/request"),
                                                Method::POST, std::move(body));
}

QCoro::Task<Result<SignIn>> HttpsAccountApi::verifyCode(Session session, QString challengeId, QString code) {
    Body body;
    body.emplace_back(QString::fromLatin1("challengeId"), challengeId);
    body.emplace_back(QString::fromLatin1("code"), code);
    co_return co_await sendRequest<SignIn>(std::move(session), QString::fromLatin1("/v1/auth/verify"), Method::POST,
                                           std::move(body));
}

QCoro::Task<Result<std::optional<AccountInfo>>> HttpsAccountApi::account(Session session) {
    co_return co_await sendRequest<std::optional<AccountInfo>>(std::move(session), QString::fromLatin1("/v1/account"),
                                                               Method::GET);
}

QCoro::Task<Result<DeviceList>> HttpsAccountApi::devices(Session session) {
    co_return co_await sendRequest<DeviceList>(std::move(session), QString::fromLatin1("/v1/devices"), Method::GET);
}

// Shares its path with devices(); the verb alone makes it a registration.
QCoro::Task<Result<Registration>> HttpsAccountApi::registerDevice(Session session, QString installationId,
                                                                   QString name) {
    Body body;
    body.emplace_back(QString::fromLatin1("installationId"), installationId);
    body.emplace_back(QString::fromLatin1("name"), name);
    co_return co_await sendRequest<Registration>(std::move(session), QString::fromLatin1("/v1/devices"), Method::POST,
                                                 std::move(body));
}

QCoro::Task<Result<void>> HttpsAccountApi::removeDevice(Session session, QString id) {
    const auto path = devicePath(id);
    if (!path) co_return std::unexpected(path.error());
    // The record is decoded only to be checked: a 2xx answer without a boolean ok still counts as
    // a failure.
    const auto removed = co_await sendRequest<OKRecord>(std::move(session), *path, Method::DELETE);
    if (!removed) co_return std::unexpected(removed.error());
    co_return ok();
}

QCoro::Task<Result<void>> HttpsAccountApi::logout(Session session) {
    // A POST without a body: the payload is empty, though the JSON content type is still set.
    const auto loggedOut = co_await sendRequest<OKRecord>(std::move(session), QString::fromLatin1("/v1/auth/logout"),
                                                          Method::POST);
    if (!loggedOut) co_return std::unexpected(loggedOut.error());
    co_return ok();
}

}  // namespace tavi
