#pragma once
// The application's owner of the service catalog (cache, built-in, refresh
// from the two API hosts) and of the chosen international server. Lives on
// the main thread; only the download and its validation leave it.

#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QCoroTask>

#include <memory>
#include <optional>

#include "TaviCore/catalog.h"

class QNetworkAccessManager;

namespace tavi {

struct FetchCancellation;
class RefreshTask;

class AppModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString internationalServer READ internationalServer WRITE setInternationalServer NOTIFY
                   internationalServerChanged)
    Q_PROPERTY(QString internationalServerName READ internationalServerName NOTIFY internationalServerChanged)
    Q_PROPERTY(QString catalogError READ catalogErrorText NOTIFY catalogErrorChanged)
    Q_PROPERTY(bool hasCatalog READ hasCatalog NOTIFY catalogChanged)

public:
    // User-defaults keys.
    static constexpr const char* kInternationalServerKey = "internationalServer";
    static constexpr const char* kCatalogCacheKey = "catalogCache";
    static constexpr const char* kDisabledServicesKey = "disabledServices";

    // Chooses the starting catalog, checks the stored server, drops the
    // leftover key and starts a refresh without waiting for it.
    explicit AppModel(QSettings& defaults, QObject* parent = nullptr);
    ~AppModel() override;

    const std::optional<Catalog>& catalog() const { return catalog_; }
    const std::optional<QString>& catalogError() const { return catalogError_; }
    QString catalogErrorText() const { return catalogError_.value_or(QString()); }
    bool hasCatalog() const { return catalog_.has_value(); }

    QString internationalServer() const { return internationalServer_; }
    // Every set is written under "internationalServer".
    void setInternationalServer(const QString& server);
    // "Германия", "Польша", "США", or "Автоматически" for any other id.
    QString internationalServerName() const;

    // Returns when the catalog is as fresh as one download attempt could make
    // it; never fails. Concurrent callers share the running download.
    QCoro::Task<> refreshCatalog();
    // For the screens: starts refreshCatalog() without waiting for it.
    Q_INVOKABLE void startRefresh();

    // Stops the running download; the refresh ends as a failure.
    void cancelRefresh();

Q_SIGNALS:
    void catalogChanged();
    void catalogErrorChanged();
    void internationalServerChanged();

private:
    QCoro::Task<> refreshBody(std::shared_ptr<FetchCancellation> cancellation);
    void setCatalog(Catalog catalog);
    void setCatalogError(std::optional<QString> error);

    QSettings& defaults_;
    std::optional<Catalog> catalog_;
    std::optional<QString> catalogError_;
    QString internationalServer_;
    std::shared_ptr<RefreshTask> refreshTask_;
    std::shared_ptr<FetchCancellation> cancellation_;
    QPointer<QNetworkAccessManager> network_;  // the running download's
};

}  // namespace tavi
