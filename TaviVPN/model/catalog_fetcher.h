#pragma once
// One catalog download attempt over the API hosts, in order: the first host
// that answers 200 on its own https URL with a catalog that validates wins.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QTimer>
#include <QString>
#include <QStringList>
#include <QCoroTask>

#include <coroutine>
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

// Lets the owner of a download stop it. cancel() wakes the download at once,
// also when no event loop runs after it (the owner's destructor): the reply in
// flight is dropped, never aborted, since an abort on a reply whose failure is
// already on its way makes Qt report a second error. Shared between the owner
// and the running download.
class FetchCancellation : public QObject {
    Q_OBJECT
public:
    bool cancelled() const { return cancelled_; }
    void cancel();

Q_SIGNALS:
    void cancelRequested();

private:
    bool cancelled_ = false;
};

// Ends when the first of these comes: the reply finished, the owner cancelled
// the download, or the deadline passed. `co_await wait()` resumes right in that
// signal, not on a later turn of the event loop (as QCoro's signal awaiting
// does): a cancellation ends the download before cancel() returns, while
// what it uses still exists.
class AttemptEnd : public QObject {
    Q_OBJECT
public:
    AttemptEnd(QNetworkReply& reply, FetchCancellation& cancellation, QDeadlineTimer deadline);

    struct Wait {
        AttemptEnd& end;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiting);
        void await_resume() const noexcept {}
    };
    // co_await end.wait()
    Wait wait() { return Wait{*this}; }

Q_SIGNALS:
    void ended();

private:
    QTimer timer_;
};

// The primary API host first, the fallback host second.
QStringList catalogHosts();

// NSURLErrorDomain cannotLoadFromNetwork (-2000): every host failed.
Error cannotLoadFromNetworkError();
// NSURLErrorDomain cancelled (-999): the download was stopped by its owner.
Error cancelledError();

// Requests "https://<host>/v1/catalog" on each host until one is accepted;
// each host is asked once. Redirects are followed here, https only, each as a
// request of its own. `network` is a fresh manager for this call only
// (nothing cached, no cookie or credential outlives it), owned by the caller
// so that it never outlives the caller; once `cancellation` is set the call
// no longer touches it. Validation runs on the global thread pool.
QCoro::Task<Result<FetchedCatalog>> fetchCatalog(QNetworkAccessManager& network, QStringList hosts,
                                                 std::int64_t minimumVersion,
                                                 std::shared_ptr<FetchCancellation> cancellation);

}  // namespace tavi
