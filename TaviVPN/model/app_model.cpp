#include "TaviVPN/model/app_model.h"

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QPointer>

#include "TaviVPN/model/catalog_fetcher.h"
#include "TaviVPN/model/refresh_task.h"
#include "shared/server_tables.h"

namespace tavi {
namespace {

const QString kBuiltInFailedText = QStringLiteral("Не удалось загрузить каталог сервисов.");
const QString kUnavailableText = QStringLiteral("Каталог сервисов недоступен.");
const QString kAuto = QString::fromLatin1(kAutomaticServerID.data(), kAutomaticServerID.size());

}  // namespace

AppModel::AppModel(QSettings& defaults, QObject* parent) : QObject(parent), defaults_(defaults) {
    const QVariant stored = defaults_.value(kInternationalServerKey);
    internationalServer_ = stored.typeId() == QMetaType::QString ? stored.toString() : kAuto;

    if (auto builtIn = Catalog::bundled(); !builtIn) {
        // Without the built-in catalog no download can be validated either,
        // so the cache is not consulted.
        catalogError_ = kBuiltInFailedText;
    } else {
        const QVariant cache = defaults_.value(kCatalogCacheKey);
        std::optional<Catalog> cached;
        if (cache.typeId() == QMetaType::QByteArray) {
            const QByteArray bytes = cache.toByteArray();
            // A failing cache is dropped silently; its bytes stay until the
            // next accepted download replaces them.
            if (auto v = Catalog::validated(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                                            builtIn->version))
                cached = std::move(*v);
        }
        catalog_ = cached ? std::move(*cached) : std::move(*builtIn);
    }

    if (!serverHost(internationalServer_.toStdString())) setInternationalServer(kAuto);

    defaults_.remove(kDisabledServicesKey);

    QMetaObject::invokeMethod(this, [this] { refreshCatalog(); }, Qt::QueuedConnection);
}

AppModel::~AppModel() {
    // The running download ends here, while the model is still whole: the
    // cancellation resumes it at once, with nothing left for it to report.
    blockSignals(true);
    cancelRefresh();
    // Its manager goes now, not later: deleting it stops its network thread,
    // which must not outlive the process's own teardown (a deferred delete
    // never runs once the event loop has ended).
    delete network_;
}

void AppModel::setInternationalServer(const QString& server) {
    defaults_.setValue(kInternationalServerKey, server);
    if (server == internationalServer_) return;
    internationalServer_ = server;
    Q_EMIT internationalServerChanged();
}

QString AppModel::internationalServerName() const {
    const std::string_view name = serverDisplayName(internationalServer_.toStdString());
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

QCoro::Task<> AppModel::refreshCatalog() {
    if (refreshTask_) {
        auto running = refreshTask_->wait();
        co_await running;
        co_return;
    }
    QPointer<AppModel> self(this);
    auto task = std::make_shared<RefreshTask>();
    auto cancellation = std::make_shared<FetchCancellation>();
    refreshTask_ = task;
    cancellation_ = cancellation;

    co_await refreshBody(cancellation);

    if (self) {
        refreshTask_.reset();
        cancellation_.reset();
    }
    task->finish();
}

void AppModel::startRefresh() { refreshCatalog(); }

void AppModel::cancelRefresh() {
    // Held here: the refresh it wakes lets go of its own handle before
    // cancel() returns.
    if (const auto cancellation = cancellation_) cancellation->cancel();
}

QCoro::Task<> AppModel::refreshBody(std::shared_ptr<FetchCancellation> cancellation) {
    // A download older than what is held is never taken.
    const std::int64_t minimum = catalog_ ? catalog_->version : 1;
    QPointer<AppModel> self(this);

    // A manager of its own per download, and a child of the model: it never
    // outlives the model (see the destructor).
    QPointer<QNetworkAccessManager> network(new QNetworkAccessManager(this));
    network_ = network;
    auto fetched = co_await fetchCatalog(*network, catalogHosts(), minimum, std::move(cancellation));
    // Deferred: this may run inside one of its replies' finished signal.
    if (network) network->deleteLater();
    if (!self) co_return;

    if (fetched) {
        defaults_.setValue(kCatalogCacheKey, fetched->body);
        setCatalog(std::move(fetched->catalog));
        setCatalogError(std::nullopt);
    } else if (!catalog_) {
        setCatalogError(kUnavailableText);
    }
}

void AppModel::setCatalog(Catalog catalog) {
    catalog_ = std::move(catalog);
    Q_EMIT catalogChanged();
}

void AppModel::setCatalogError(std::optional<QString> error) {
    if (error == catalogError_) return;
    catalogError_ = std::move(error);
    Q_EMIT catalogErrorChanged();
}

}  // namespace tavi
