#pragma once
// One catalog download attempt over the API hosts, in order: the first host
// that answers 200 on its own https URL with a catalog that validates wins.

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QCoroTask>

#include <cstdint>
#include <memory>

#include "TaviCore/catalog.h"
#include "shared/error.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace tavi {

struct FetchedCatalog {
    Catalog catalog;
    QByteArray body;  // the exact response body, kept as the cache
};

// Lets the owner of a download stop it: set `cancelled` and abort the reply
// in flight. Shared between the owner and the running download.
struct FetchCancellation {
    bool cancelled = false;
    QPointer<QNetworkReply> reply;
    void cancel();
};

// The primary API host first, the fallback host second.
QStringList catalogHosts();

// NSURLErrorDomain cannotLoadFromNetwork (-2000): every host failed.
Error cannotLoadFromNetworkError();
// NSURLErrorDomain cancelled (-999): the download was stopped by its owner.
Error cancelledError();

// Requests "https://<host>/v1/catalog" on each host until one is accepted;
// each host is asked once. `network` is a fresh manager for this call only
// (nothing cached, no cookie or credential outlives it), owned by the caller
// so that it never outlives the caller; once `cancellation` is set the call
// no longer touches it. Validation runs on the global thread pool.
QCoro::Task<Result<FetchedCatalog>> fetchCatalog(QNetworkAccessManager& network, QStringList hosts,
                                                 std::int64_t minimumVersion,
                                                 std::shared_ptr<FetchCancellation> cancellation);

}  // namespace tavi
