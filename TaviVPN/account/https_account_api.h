#pragma once
// The account API over HTTPS at the API's base URL, with Qt's network
// access. Every request is sent once at most (send_once.h): a dropped
// connection is a failure to show, never a reason to send a request (a new
// e-mail code, say) again. Redirects are followed within the API's origin
// only, since the bearer token goes along. Lives on the main thread.

#include "TaviVPN/account/account_api.h"

#include <QByteArray>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QNetworkAccessManager;

namespace tavi {

class HttpsAccountApi final : public AccountApi {
public:
    // `requestTimeout`: how long a request may go without any transfer.
    explicit HttpsAccountApi(std::chrono::milliseconds requestTimeout);
    ~HttpsAccountApi() override;

    QCoro::Task<Result<CodeRequest>> requestCode(Session session, QString email) override;
    QCoro::Task<Result<SignIn>> verifyCode(Session session, QString challengeId, QString code) override;
    QCoro::Task<Result<std::optional<AccountInfo>>> account(Session session) override;
    QCoro::Task<Result<DeviceList>> devices(Session session) override;
    QCoro::Task<Result<Registration>> registerDevice(Session session, QString installationId, QString name) override;
    QCoro::Task<Result<void>> removeDevice(Session session, QString id) override;
    QCoro::Task<Result<void>> logout(Session session) override;

    enum class Method { GET, POST, DELETE };
    // Flat JSON body: every member a string, written in this order.
    using Body = std::vector<std::pair<QString, QString>>;

private:
    // The body of a 2xx answer. (A struct: std::expected<QByteArray> trips
    // g++ 12 inside QCoro's awaiter.)
    struct Response {
        QByteArray body;
    };
    // The request to the API: the 2xx body, or the error to show.
    QCoro::Task<Result<Response>> send(Session session, QString path, Method method, std::optional<Body> body);
    // send() and the expected record decoded from the body.
    template <typename Record>
    QCoro::Task<Result<Record>> sendRequest(Session session, QString path, Method method,
                                            std::optional<Body> body = std::nullopt);

    std::chrono::milliseconds requestTimeout_;
    std::unique_ptr<QNetworkAccessManager> network_;
};

}  // namespace tavi
