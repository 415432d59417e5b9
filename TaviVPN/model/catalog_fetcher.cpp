#include "TaviVPN/model/catalog_fetcher.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QDeadlineTimer>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoroFuture>
#include <QCoroNetworkReply>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "TaviCore/api_configuration.h"
#include "platform/foundation/send_once.h"

namespace tavi {
namespace {

using namespace std::chrono_literals;

// Idle time allowed between two pieces of a response, and the lifetime of
// one host's request with its redirects.
constexpr auto kRequestTimeout = 5s;
constexpr auto kResourceTimeout = 7s;
// Redirects followed for one host before it counts as failed.
constexpr int kMaxRedirects = 10;

QString hostOf(const std::string& url) {
    return QUrl(QString::fromStdString(url)).host();
}

QUrl catalogURL(const QString& host) {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(host);
    url.setPath(QStringLiteral("/v1/catalog"));
    return url;
}

QNetworkRequest catalogRequest(const QUrl& url) {
    QNetworkRequest request(url);
    request.setTransferTimeout(static_cast<int>(std::chrono::milliseconds(kRequestTimeout).count()));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    return request;
}

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

// One host's answer: the body of a 200 from that very host over https, none
// when the host failed, or the owner's cancellation.
struct HostAnswer {
    bool cancelled = false;
    std::optional<QByteArray> body;
};

QCoro::Task<HostAnswer> askHost(QNetworkAccessManager& network, QString host,
                                std::shared_ptr<FetchCancellation> cancellation) {
    const QDeadlineTimer deadline{std::chrono::milliseconds(kResourceTimeout)};
    QUrl url = catalogURL(host);
    for (int redirects = 0; redirects <= kMaxRedirects; ++redirects) {
        const std::unique_ptr<QNetworkReply, DeleteLater> reply(
            sendOnce(network, catalogRequest(url), QByteArrayLiteral("GET")));
        if (!reply->isFinished()) {
            AttemptEnd end(*reply, *cancellation, deadline);
            co_await end.wait();
        }
        // The owner may be gone with the manager: nothing here touches
        // either once cancelled. A reply still running is dropped, which
        // stops its request.
        if (cancellation->cancelled()) co_return HostAnswer{true, std::nullopt};
        if (!reply->isFinished()) co_return HostAnswer{};

        // Errors below 200 are the connection's own (network, TLS, proxy,
        // time-out); HTTP statuses come with a status code.
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const QNetworkReply::NetworkError error = reply->error();
        if (!status.isValid() || (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied))
            co_return HostAnswer{};
        if (const auto target = redirectTarget(*reply)) {
            if (target->scheme() != QLatin1String("https")) co_return HostAnswer{};
            url = *target;
            continue;
        }
        // Status 200 from exactly the host asked.
        if (status.toInt() != 200 || url.host() != host) co_return HostAnswer{};
        co_return HostAnswer{false, reply->readAll()};
    }
    co_return HostAnswer{};
}

}  // namespace

AttemptEnd::AttemptEnd(QNetworkReply& reply, FetchCancellation& cancellation, QDeadlineTimer deadline) {
    connect(&reply, &QNetworkReply::finished, this, &AttemptEnd::ended);
    connect(&cancellation, &FetchCancellation::cancelRequested, this, &AttemptEnd::ended);
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &AttemptEnd::ended);
    timer_.start(std::max<qint64>(0, deadline.remainingTime()));
}

void AttemptEnd::Wait::await_suspend(std::coroutine_handle<> waiting) {
    QObject::connect(&end, &AttemptEnd::ended, &end, [waiting] { waiting.resume(); }, Qt::SingleShotConnection);
}

void FetchCancellation::cancel() {
    cancelled_ = true;
    Q_EMIT cancelRequested();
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
    for (const QString& host : hosts) {
        if (cancellation->cancelled()) co_return std::unexpected(cancelledError());

        // Sent once: a host that drops the connection is not asked again, the
        // next host is.
        const HostAnswer answer = co_await askHost(network, host, cancellation);
        if (answer.cancelled) co_return std::unexpected(cancelledError());
        if (!answer.body) continue;

        const QByteArray body = *answer.body;
        // Kept out of the co_await expression: the worker owns its own copy.
        QFuture<Result<Catalog>> validation = QtConcurrent::run(
            [bytes = body.toStdString(), minimumVersion] { return Catalog::validated(bytes, minimumVersion); });
        Result<Catalog> validated = co_await validation;
        if (!validated) {
            if (cancellation->cancelled()) co_return std::unexpected(cancelledError());
            continue;
        }
        co_return FetchedCatalog{std::move(*validated), body};
    }
    co_return std::unexpected(cannotLoadFromNetworkError());
}

}  // namespace tavi
