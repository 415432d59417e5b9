#include "TaviVPN/model/catalog_fetcher.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoroFuture>
#include <QCoroNetworkReply>

#include <chrono>

#include "TaviCore/api_configuration.h"
#include "platform/foundation/send_once.h"

namespace tavi {
namespace {

using namespace std::chrono_literals;

// Idle time allowed between two pieces of a response, and the whole
// lifetime of one request.
constexpr auto kRequestTimeout = 5s;
constexpr auto kResourceTimeout = 7s;

QString hostOf(const std::string& url) {
    return QUrl(QString::fromStdString(url)).host();
}

QNetworkRequest catalogRequest(const QString& host) {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(host);
    url.setPath(QStringLiteral("/v1/catalog"));
    QNetworkRequest request(url);
    request.setTransferTimeout(static_cast<int>(std::chrono::milliseconds(kRequestTimeout).count()));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    return request;
}

// Status 200 from exactly the host asked, still over https after redirects.
bool acceptable(const QNetworkReply& reply, const QString& host) {
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || status.toInt() != 200) return false;
    const QUrl finalURL = reply.url();
    return finalURL.isValid() && finalURL.scheme() == QLatin1String("https") && finalURL.host() == host;
}

}  // namespace

void FetchCancellation::cancel() {
    cancelled = true;
    if (reply) reply->abort();
}

QStringList catalogHosts() {
    return {hostOf(APIConfiguration::baseURL()), hostOf(APIConfiguration::fallbackURL())};
}

Error cannotLoadFromNetworkError() {
    return Error{"NSURLErrorDomain", -2000, "The operation couldn’t be completed. (NSURLErrorDomain error -2000.)"};
}

Error cancelledError() {
    return Error{"NSURLErrorDomain", -999, "cancelled"};
}

QCoro::Task<Result<FetchedCatalog>> fetchCatalog(QNetworkAccessManager& network, QStringList hosts,
                                                 std::int64_t minimumVersion,
                                                 std::shared_ptr<FetchCancellation> cancellation) {
    network.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);

    for (const QString& host : hosts) {
        if (cancellation->cancelled) co_return std::unexpected(cancelledError());

        // Sent once: a host that drops the connection is not asked again, the
        // next host is.
        QNetworkReply* reply = sendOnce(network, catalogRequest(host), QByteArrayLiteral("GET"));
        cancellation->reply = reply;
        const bool finished = co_await qCoro(reply).waitForFinished(kResourceTimeout);
        if (!finished) reply->abort();
        cancellation->reply = nullptr;
        reply->deleteLater();

        // Errors below 200 are the connection's own (network, TLS, proxy,
        // time-out, abort); HTTP statuses come with a status code.
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const QNetworkReply::NetworkError error = reply->error();
        if (!status.isValid() || (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied)) {
            if (cancellation->cancelled) co_return std::unexpected(cancelledError());
            continue;
        }
        if (!acceptable(*reply, host)) continue;

        const QByteArray body = reply->readAll();
        // Kept out of the co_await expression: the worker owns its own copy.
        QFuture<Result<Catalog>> validation = QtConcurrent::run(
            [bytes = body.toStdString(), minimumVersion] { return Catalog::validated(bytes, minimumVersion); });
        Result<Catalog> validated = co_await validation;
        if (!validated) {
            if (cancellation->cancelled) co_return std::unexpected(cancelledError());
            continue;
        }
        co_return FetchedCatalog{std::move(*validated), body};
    }
    co_return std::unexpected(cannotLoadFromNetworkError());
}

}  // namespace tavi
