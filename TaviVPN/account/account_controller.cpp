#include "TaviVPN/account/account_controller.h"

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

#include <algorithm>
#include <memory>

namespace tavi {
namespace {

constexpr const char* kInvalidDeviceID = "Некорректный идентификатор устройства";
// Redirects followed for one request, within the API's origin.
constexpr int kMaxRedirects = 10;

// Response records local to the operations; strict like every record.
struct OKRecord {
    static OKRecord fromJSON(const nlohmann::json& v) {
        json_members::boolean(v, "ok");  // required, its value is not examined
        return {};
    }
};

struct RequestCodeResult {
    QString challengeId;
    double retryAfter = 0;
    static RequestCodeResult fromJSON(const nlohmann::json& v) {
        return {QString::fromStdString(json_members::string(v, "challengeId")), json_members::number(v, "retryAfter")};
    }
};

struct VerifyResult {
    QString sessionToken;
    AccountInfo account;
    static VerifyResult fromJSON(const nlohmann::json& v) {
        return {QString::fromStdString(json_members::string(v, "sessionToken")),
                AccountInfo::fromJSON(json_members::member(v, "account"))};
    }
};

struct RegistrationResult {
    QString deviceId;
    QString accessKey;
    static RegistrationResult fromJSON(const nlohmann::json& v) {
        return {QString::fromStdString(json_members::string(v, "deviceId")),
                QString::fromStdString(json_members::string(v, "accessKey"))};
    }
};

struct DeviceListResult {
    QList<AccountDevice> devices;
    static DeviceListResult fromJSON(const nlohmann::json& v) {
        DeviceListResult r;
        for (const auto& device : json_members::array(v, "devices")) r.devices.push_back(AccountDevice::fromJSON(device));
        return r;
    }
};

template <typename Record>
struct Decoder {
    static Record decode(const nlohmann::json& v) { return Record::fromJSON(v); }
};

// GET /v1/account: JSON null is "no account", not an error.
template <>
struct Decoder<std::optional<AccountInfo>> {
    static std::optional<AccountInfo> decode(const nlohmann::json& v) {
        if (v.is_null()) return std::nullopt;
        return AccountInfo::fromJSON(v);
    }
};

// The JSON reader's own description, less the text it quotes from the body
// after "last read": in a garbled response that can be the session token
// or the access key, and secrets never go into an error text.
Error jsonError(const nlohmann::json::exception& e) {
    std::string description = e.what();
    if (const auto quoted = description.find("; last read: "); quoted != std::string::npos) description.erase(quoted);
    return Error{"nlohmann::json", e.id, "Некорректный ответ сервера: " + description};
}

template <typename Record>
Result<Record> decodeBody(const QByteArray& body) {
    try {
        return Decoder<Record>::decode(nlohmann::json::parse(body.begin(), body.end()));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(jsonError(e));
    }
}

// The error of a status outside 2xx: the server's own text when the body is
// a Failure record ({"error": string}), a fixed text otherwise.
Error failureError(const QByteArray& body) {
    const auto value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_object()) {
        const auto it = value.find("error");
        if (it != value.end() && it->is_string()) return appError(it->get<std::string>());
    }
    return appError("Сервис временно недоступен");
}

// The API URL for a path, only when base URL + path is a valid URL that is
// sent exactly as written (nothing re-encoded, no query, no fragment).
std::optional<QUrl> requestURL(const QString& path) {
    const QString text = QString::fromStdString(APIConfiguration::baseURL()) + path;
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.hasQuery() || url.hasFragment() || url.toString(QUrl::FullyEncoded) != text) {
        return std::nullopt;
    }
    return url;
}

// A device identifier goes into the path verbatim, so it must be one plain
// path segment: RFC 3986 path characters without '/' and '%', and not a dot
// segment, or the request would address another resource.
Result<QString> devicePath(const QString& id) {
    static const QString allowed = QString::fromLatin1("-._~!$&'()*+,;=:@");
    const bool plain = std::ranges::all_of(id, [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || allowed.contains(c);
    });
    const QString path = QString::fromLatin1("/v1/devices/") + id;
    if (id.isEmpty() || id == u"." || id == u".." || !plain || !requestURL(path)) {
        return std::unexpected(appError(kInvalidDeviceID));
    }
    return path;
}

QDateTime distantPast() { return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC); }

struct DeleteLater {
    void operator()(QObject* o) const { o->deleteLater(); }
};

}  // namespace

// The frame of every public operation: busy while it runs, the message of
// its first failure, busy cleared on every way out.
class AccountController::Operation {
public:
    explicit Operation(AccountController& controller) : controller_(controller) {
        controller_.setBusy(true);
        controller_.setMessage(std::nullopt);
    }
    ~Operation() { controller_.setBusy(false); }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    void fail(const Error& error) { controller_.setMessage(QString::fromStdString(error.localizedDescription)); }

private:
    AccountController& controller_;
};

AccountController::AccountController(KeychainStore& store, QSettings& defaults, QObject* parent)
    : AccountController(store, defaults, Options{}, parent) {}

AccountController::AccountController(KeychainStore& store, QSettings& defaults, Options options, QObject* parent)
    : QObject(parent),
      store_(store),
      defaults_(defaults),
      clock_(options.clock ? std::move(options.clock) : Clock([] { return QDateTime::currentDateTimeUtc(); })),
      requestTimeout_(options.requestTimeout),
      deviceNames_(options.deviceNames ? std::move(options.deviceNames)
                                       : std::make_shared<const SystemDeviceNameSource>()),
      network_(new QNetworkAccessManager(this)),
      retryAt_(distantPast()) {
    if (auto token = store_.readSessionToken()) {
        session_ = std::move(*token);
        // Runs on; the task owns itself once this handle is gone.
        auto started = refresh();
    }
}

AccountController::~AccountController() = default;

// MARK: properties

QVariant AccountController::accountValue() const {
    return account_ ? QVariant::fromValue(*account_) : QVariant();
}

QVariantList AccountController::deviceValues() const {
    QVariantList list;
    list.reserve(devices_.size());
    for (const auto& device : devices_) list.push_back(QVariant::fromValue(device));
    return list;
}

QVariant AccountController::messageValue() const { return message_ ? QVariant(*message_) : QVariant(); }

void AccountController::setMessageValue(const QVariant& value) {
    setMessage(value.isNull() ? std::nullopt : std::optional<QString>(value.toString()));
}

QVariant AccountController::challengeIDValue() const { return challengeID_ ? QVariant(*challengeID_) : QVariant(); }

void AccountController::setChallengeIDValue(const QVariant& value) {
    setChallengeID(value.isNull() ? std::nullopt : std::optional<QString>(value.toString()));
}

void AccountController::setAccount(std::optional<AccountInfo> account) {
    if (account_ == account) return;
    account_ = std::move(account);
    Q_EMIT accountChanged();
}

void AccountController::setDevices(QList<AccountDevice> devices) {
    if (devices_ == devices) return;
    devices_ = std::move(devices);
    Q_EMIT devicesChanged();
}

void AccountController::setBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    Q_EMIT busyChanged();
}

void AccountController::setMessage(std::optional<QString> message) {
    if (message_ == message) return;
    message_ = std::move(message);
    Q_EMIT messageChanged();
}

void AccountController::setChallengeID(std::optional<QString> challengeID) {
    if (challengeID_ == challengeID) return;
    challengeID_ = std::move(challengeID);
    Q_EMIT challengeIDChanged();
}

void AccountController::setRetryAt(QDateTime retryAt) {
    if (retryAt_ == retryAt) return;
    retryAt_ = std::move(retryAt);
    Q_EMIT retryAtChanged();
}

std::optional<QString> AccountController::storedDeviceID() const {
    const QVariant value = defaults_.value(KeychainStore::kAccountDeviceIDKey);
    if (!value.isValid() || value.typeId() != QMetaType::QString) return std::nullopt;
    return value.toString();
}

QString AccountController::accountDeviceID() const { return storedDeviceID().value_or(QString()); }

void AccountController::setStoredDeviceID(std::optional<QString> id) {
    if (storedDeviceID() == id) return;
    if (id) {
        defaults_.setValue(KeychainStore::kAccountDeviceIDKey, *id);
    } else {
        defaults_.remove(KeychainStore::kAccountDeviceIDKey);
    }
    defaults_.sync();
    Q_EMIT accountDeviceIDChanged();
}

QDateTime AccountController::now() const { return clock_(); }

// MARK: requests

QCoro::Task<Result<AccountController::Response>> AccountController::send(QString path, Method method,
                                                                         std::optional<Body> body,
                                                                         std::optional<int> alsoAccepted) {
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

    // Account requests are never repeated: a dropped connection is a failure
    // to show, not a reason to send the request (a new e-mail code, say) again.
    QByteArray verb = method == Method::GET    ? QByteArrayLiteral("GET")
                      : method == Method::POST ? QByteArrayLiteral("POST")
                                               : QByteArrayLiteral("DELETE");
    QUrl target = *url;
    std::unique_ptr<QNetworkReply, DeleteLater> reply;
    QVariant status;
    for (int redirects = 0;; ++redirects) {
        QNetworkRequest request(target);
        request.setTransferTimeout(static_cast<int>(requestTimeout_.count()));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        if (session_) request.setRawHeader("Authorization", "Bearer " + session_->toUtf8());
        reply.reset(sendOnce(*network_, request, verb, payload));
        co_await reply.get();

        // Qt reports HTTP statuses as errors too; only the ones below 201
        // (connection, TLS, time-out, proxy) mean the exchange itself failed.
        const auto networkError = reply->error();
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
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
        // The bearer token goes along, so only redirects within the API's own
        // origin are followed.
        if (next->scheme() != target.scheme() || next->host() != target.host() || next->port() != target.port())
            co_return std::unexpected(appError("Сервер перенаправил запрос на другой адрес"));
        if (redirects == kMaxRedirects) co_return std::unexpected(appError("Слишком много перенаправлений"));
        if (!redirectKeepsMethod(status.toInt())) {
            verb = QByteArrayLiteral("GET");
            payload.clear();
        }
        target = *next;
    }
    if (!status.isValid()) co_return std::unexpected(appError("Нет ответа сервера"));

    const int code = status.toInt();
    const QByteArray responseBody = reply->readAll();
    if ((code >= 200 && code <= 299) || code == alsoAccepted) co_return Response{responseBody, code};

    if (code == 401 && !path.startsWith(QString::fromLatin1("/v1/auth"))) {
        // The session expired: sign out locally, but keep the device's access
        // key and accountDeviceID so the tunnel still starts.
        session_.reset();
        setAccount(std::nullopt);
        setDevices({});
        store_.deleteSessionToken();
    }
    co_return std::unexpected(failureError(responseBody));
}

template <typename Record>
QCoro::Task<Result<Record>> AccountController::sendRequest(QString path, Method method, std::optional<Body> body) {
    const auto response = co_await send(std::move(path), method, std::move(body));
    if (!response) co_return std::unexpected(response.error());
    co_return decodeBody<Record>(response->body);
}

QCoro::Task<Result<void>> AccountController::reloadDevices() {
    const auto list = co_await sendRequest<DeviceListResult>(QString::fromLatin1("/v1/devices"), Method::GET);
    if (!list) co_return std::unexpected(list.error());
    setDevices(list->devices);
    co_return ok();
}

QCoro::Task<Result<void>> AccountController::revokeThisDevice(QString id) {
    // An identifier that cannot be sent names no registration the server
    // could remove, and "not found" means it is gone already (revoked from
    // another device): either way there is nothing left to undo here, and
    // sign-out must not get stuck on it.
    const auto path = devicePath(id);
    if (!path) co_return ok();
    constexpr int kNotFound = 404;
    const auto deleted = co_await send(*path, Method::DELETE, std::nullopt, kNotFound);
    if (!deleted) co_return std::unexpected(deleted.error());
    if (deleted->status == kNotFound) co_return ok();
    if (const auto decoded = decodeBody<OKRecord>(deleted->body); !decoded) co_return std::unexpected(decoded.error());
    co_return ok();
}

QCoro::Task<Result<void>> AccountController::registerThisDevice() {
    Body body;
    body.emplace_back(QString::fromLatin1("installationId"), store_.installationIdentifier());
    body.emplace_back(QString::fromLatin1("name"), deviceName(*deviceNames_));
    const auto registered =
        co_await sendRequest<RegistrationResult>(QString::fromLatin1("/v1/devices"), Method::POST, body);
    if (!registered) co_return std::unexpected(registered.error());
    if (auto saved = store_.saveAccessKey(registered->accessKey); !saved) co_return std::unexpected(saved.error());
    setStoredDeviceID(registered->deviceId);
    co_return ok();
}

// MARK: operations

QCoro::Task<> AccountController::refresh() {
    if (busy_ || !session_) co_return;
    Operation operation(*this);

    const auto account = co_await sendRequest<std::optional<AccountInfo>>(QString::fromLatin1("/v1/account"), Method::GET);
    if (!account) {
        operation.fail(account.error());
        co_return;
    }
    setAccount(*account);
    if (const auto listed = co_await reloadDevices(); !listed) operation.fail(listed.error());
}

QCoro::Task<> AccountController::requestCode(QString email) {
    if (busy_ || now() < retryAt_) co_return;
    Operation operation(*this);

    Body body;
    body.emplace_back(QString::fromLatin1("email"), email);
    const auto sent =
        co_await sendRequest<RequestCodeResult>(QString::fromLatin1("/v1/auth/request"), Method::POST, body);
    if (!sent) {
        operation.fail(sent.error());
        co_return;
    }
    setChallengeID(sent->challengeId);
    // Bounded so that an absurd retryAfter cannot overflow the time arithmetic.
    constexpr double kLimitMs = 1e15;  // about 31,700 years
    const double delayMs = std::clamp(sent->retryAfter * 1000.0, -kLimitMs, kLimitMs);
    setRetryAt(now().addMSecs(static_cast<qint64>(delayMs)));
}

QCoro::Task<> AccountController::verifyCode(QString code) {
    if (busy_ || !challengeID_) co_return;
    Operation operation(*this);

    Body body;
    body.emplace_back(QString::fromLatin1("challengeId"), *challengeID_);
    body.emplace_back(QString::fromLatin1("code"), code);
    const auto verified = co_await sendRequest<VerifyResult>(QString::fromLatin1("/v1/auth/verify"), Method::POST, body);
    if (!verified) {
        operation.fail(verified.error());
        co_return;
    }
    if (auto saved = store_.saveSessionToken(verified->sessionToken); !saved) {
        operation.fail(saved.error());
        co_return;
    }
    session_ = verified->sessionToken;
    setAccount(verified->account);
    setChallengeID(std::nullopt);

    if (const auto registered = co_await registerThisDevice(); !registered) {
        operation.fail(registered.error());
        co_return;
    }
    if (const auto listed = co_await reloadDevices(); !listed) operation.fail(listed.error());
}

QCoro::Task<> AccountController::connectThisDevice() {
    if (busy_) co_return;
    Operation operation(*this);

    if (const auto registered = co_await registerThisDevice(); !registered) {
        operation.fail(registered.error());
        co_return;
    }
    if (const auto listed = co_await reloadDevices(); !listed) operation.fail(listed.error());
}

QCoro::Task<> AccountController::revokeDevice(QString id) {
    if (busy_) co_return;
    Operation operation(*this);

    const auto path = devicePath(id);
    if (!path) {
        operation.fail(path.error());
        co_return;
    }
    if (const auto deleted = co_await sendRequest<OKRecord>(*path, Method::DELETE); !deleted) {
        operation.fail(deleted.error());
        co_return;
    }
    if (storedDeviceID() == id) {
        store_.deleteAccessKey();
        setStoredDeviceID(std::nullopt);
    }
    if (const auto listed = co_await reloadDevices(); !listed) operation.fail(listed.error());
}

QCoro::Task<> AccountController::signOut() {
    if (busy_) co_return;
    Operation operation(*this);

    if (const auto thisDevice = storedDeviceID()) {
        if (const auto revoked = co_await revokeThisDevice(*thisDevice); !revoked) {
            operation.fail(revoked.error());
            co_return;
        }
    }
    if (const auto loggedOut = co_await sendRequest<OKRecord>(QString::fromLatin1("/v1/auth/logout"), Method::POST);
        !loggedOut) {
        operation.fail(loggedOut.error());
        co_return;
    }
    store_.deleteSessionToken();
    store_.deleteAccessKey();
    setStoredDeviceID(std::nullopt);
    session_.reset();
    setAccount(std::nullopt);
    setDevices({});
    setChallengeID(std::nullopt);
}

// Each task owns itself once its handle is dropped and ends on its own.
void AccountController::startRefresh() { auto task = refresh(); }
void AccountController::startRequestCode(const QString& email) { auto task = requestCode(email); }
void AccountController::startVerifyCode(const QString& code) { auto task = verifyCode(code); }
void AccountController::startConnectThisDevice() { auto task = connectThisDevice(); }
void AccountController::startRevokeDevice(const QString& id) { auto task = revokeDevice(id); }
void AccountController::startSignOut() { auto task = signOut(); }

}  // namespace tavi
