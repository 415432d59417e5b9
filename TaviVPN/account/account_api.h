#pragma once
// The account part of the API, one call per request: sign-in by e-mail code,
// the account, the device list, registration and revocation of a device,
// logout. A call only sends and decodes; what its answer means for the
// account on this machine is the AccountController's. Calls run as QCoro
// tasks on the thread that owns the client (the main thread).
//
// Each call takes the session token the request carries (none: no
// Authorization header). A status outside 2xx fails with httpStatusError():
// the status as the code, the server's own text when it sent one.

#include "TaviVPN/account/account_device.h"
#include "TaviVPN/account/account_info.h"
#include "shared/error.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <optional>

namespace tavi {

// Answer to POST /v1/auth/request.
struct CodeRequest {
    QString challengeId;
    double retryAfter = 0;  // seconds
};

// Answer to POST /v1/auth/verify.
struct SignIn {
    QString sessionToken;
    AccountInfo account;
};

// Answer to POST /v1/devices.
struct Registration {
    QString deviceId;
    QString accessKey;
};

// Answer to GET /v1/devices, in the server's order. (A struct: a bare
// QList inside std::expected trips g++ 12 inside QCoro's awaiter.)
struct DeviceList {
    QList<AccountDevice> devices;
};

// The domain of a failure the server answered with a status outside 2xx.
inline constexpr const char* kHTTPStatusErrorDomain = "HTTP";

inline Error httpStatusError(int status, std::string description) {
    return Error{kHTTPStatusErrorDomain, status, std::move(description)};
}

inline bool isHTTPStatus(const Error& error, int status) {
    return error.domain == kHTTPStatusErrorDomain && error.code == status;
}

// A device identifier goes into the request path verbatim, so only one plain
// path segment can be sent: RFC 3986 path characters without '/' and '%',
// and not a dot segment, or the request would address another resource.
bool isPlainDeviceID(const QString& id);

// The text of the failure for an identifier that is no plain path segment.
inline constexpr const char* kInvalidDeviceIDText = "Некорректный идентификатор устройства";

class AccountApi {
public:
    using Session = std::optional<QString>;

    virtual ~AccountApi() = default;

    virtual QCoro::Task<Result<CodeRequest>> requestCode(Session session, QString email) = 0;
    virtual QCoro::Task<Result<SignIn>> verifyCode(Session session, QString challengeId, QString code) = 0;
    // JSON null is "no account", not an error.
    virtual QCoro::Task<Result<std::optional<AccountInfo>>> account(Session session) = 0;
    virtual QCoro::Task<Result<DeviceList>> devices(Session session) = 0;
    virtual QCoro::Task<Result<Registration>> registerDevice(Session session, QString installationId,
                                                             QString name) = 0;
    // Fails with kInvalidDeviceIDText, sending nothing, unless isPlainDeviceID(id).
    virtual QCoro::Task<Result<void>> removeDevice(Session session, QString id) = 0;
    virtual QCoro::Task<Result<void>> logout(Session session) = 0;
};

}  // namespace tavi
