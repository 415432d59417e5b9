// AppModel against real HTTPS peers for both API host names (and a third host
// for redirects), each on its own loopback address in the test's namespace.

#include <gtest/gtest.h>

#include <QChildEvent>
#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QFile>
#include <QSettings>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QCoroTask>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <sstream>

#include "TaviCore/resource_bundle.h"
#include "TaviVPN/model/app_model.h"
#include "control_peers.h"
#include "hidden_built_in_catalog.h"
#include "tests/support/control/task_result.h"

namespace tavi {
namespace {

using test::CannedHttpsServer;

// The built-in catalog's JSON with another version and a marker in the
// first service's name, so tests can tell catalogs apart.
QByteArray catalogJSON(std::int64_t version, const std::string& marker = "") {
    std::ifstream in(coreResourceURL("catalog", "json").value());
    std::stringstream text;
    text << in.rdbuf();
    auto j = nlohmann::ordered_json::parse(text.str());
    j["version"] = version;
    if (!marker.empty()) j["services"][0]["name"] = marker;
    return QByteArray::fromStdString(j.dump());
}

std::string firstServiceName(const AppModel& model) { return model.catalog()->services.at(0).name; }

class AppModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto* s : {&test::peers().primary(), &test::peers().fallback(), &test::peers().third()}) {
            s->response = CannedHttpsServer::Response{};
            s->hits = 0;
            s->heads.clear();
        }
        settings = std::make_unique<QSettings>(dir.filePath("defaults.ini"), QSettings::IniFormat);
    }

    CannedHttpsServer& primary() { return test::peers().primary(); }
    CannedHttpsServer& fallback() { return test::peers().fallback(); }
    CannedHttpsServer& third() { return test::peers().third(); }

    static void answer(CannedHttpsServer& server, QByteArray body) {
        server.response = CannedHttpsServer::Response{200, std::move(body), {}, 0};
    }

    // Waits for the refresh that creation started (it joins this one).
    static void settle(AppModel& model) { QCoro::waitFor(model.refreshCatalog()); }

    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings;
};

TEST_F(AppModelTest, PrimaryFailsWith503ThenFallbackIsTaken) {
    const QByteArray body = catalogJSON(2, "fallback");
    answer(fallback(), body);
    AppModel model(*settings);
    settle(model);

    EXPECT_EQ(primary().hits, 1);
    EXPECT_EQ(fallback().hits, 1);
    EXPECT_TRUE(primary().lastRequest.startsWith("GET /v1/catalog HTTP/1.1\r\n"));
    EXPECT_FALSE(primary().lastRequest.toLower().contains("authorization"));
    EXPECT_FALSE(primary().lastRequest.toLower().contains("content-length")) << "a plain GET carries no content";
    ASSERT_TRUE(model.catalog());
    EXPECT_EQ(model.catalog()->version, 2);
    EXPECT_EQ(firstServiceName(model), "fallback");
    EXPECT_EQ(settings->value(AppModel::kCatalogCacheKey).toByteArray(), body);
    EXPECT_FALSE(model.catalogError());
}

// Stands in for the primary host (its address and certificate) while alive:
// reads each request, then closes the connection without answering.
class DroppingPrimary : public QTcpServer {
public:
    DroppingPrimary() {
        auto read = [](const QString& path) {
            QFile f(path);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        certificate_ = QSslCertificate(read(test::peers().pki().serverCertificate), QSsl::Pem);
        key_ = QSslKey(read(test::peers().pki().serverKey), QSsl::Ec, QSsl::Pem);
        test::peers().primary().close();
        listening_ = listen(QHostAddress("127.0.0.2"), 443);
    }
    ~DroppingPrimary() override {
        close();
        test::peers().primary().listen(QHostAddress("127.0.0.2"), 443);
    }
    bool listening() const { return listening_; }
    int requests = 0;

protected:
    void incomingConnection(qintptr descriptor) override {
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) return delete socket;
        socket->setLocalCertificate(certificate_);
        socket->setPrivateKey(key_);
        connect(socket, &QSslSocket::readyRead, this, [this, socket] {
            if (!socket->readAll().contains("\r\n\r\n")) return;
            ++requests;
            socket->abort();  // no answer, not even a TLS close_notify
            socket->deleteLater();
        });
        socket->startServerEncryption();
    }

private:
    QSslCertificate certificate_;
    QSslKey key_;
    bool listening_ = false;
};

// A host that drops the connection is asked once; the refresh moves on to the
// fallback host, which is also asked once.
TEST_F(AppModelTest, DroppedConnectionMovesOnToTheFallbackWithoutAskingAgain) {
    struct Case {
        const char* name;
        std::optional<QByteArray> fallbackAnswer;  // none: the fallback answers 503
        std::int64_t version;
    };
    const Case cases[] = {
        {"fallback answers", catalogJSON(2, "fallback"), 2},
        {"fallback fails too", std::nullopt, Catalog::bundled()->version},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fallback().hits = 0;
        fallback().response = CannedHttpsServer::Response{};
        if (c.fallbackAnswer) answer(fallback(), *c.fallbackAnswer);
        DroppingPrimary primary;
        ASSERT_TRUE(primary.listening());
        QTemporaryDir caseDir;
        QSettings caseSettings(caseDir.filePath("defaults.ini"), QSettings::IniFormat);

        AppModel model(caseSettings);
        settle(model);
        EXPECT_EQ(primary.requests, 1);
        EXPECT_EQ(fallback().hits, 1);
        EXPECT_EQ(model.catalog()->version, c.version);
        EXPECT_FALSE(model.catalogError()) << "the built-in catalog stays";
        EXPECT_EQ(caseSettings.contains(AppModel::kCatalogCacheKey), c.fallbackAnswer.has_value());
    }
}

TEST_F(AppModelTest, RedirectToAThirdHostIsRefused) {
    primary().response = {302, {}, "https://third.tavi.test/v1/catalog", 0};
    answer(third(), catalogJSON(3, "third"));
    answer(fallback(), catalogJSON(2, "fallback"));
    AppModel model(*settings);
    settle(model);

    EXPECT_EQ(third().hits, 1);  // followed, then refused
    EXPECT_EQ(fallback().hits, 1);
    EXPECT_EQ(firstServiceName(model), "fallback");
    EXPECT_EQ(model.catalog()->version, 2);
}

// Each host is asked once per refresh, also when the primary answers with a
// redirect on a connection it keeps open: nothing sends the GET to it again.
// Repeated, since a second sending depends on timing.
TEST_F(AppModelTest, RedirectOnAKeptAliveConnectionAsksThePrimaryOnce) {
    primary().response = {302, {}, "https://third.tavi.test/v1/catalog", 0, true};
    third().response = {200, catalogJSON(3, "third"), {}, 0, true};
    fallback().response = {200, catalogJSON(2, "fallback"), {}, 0, true};
    AppModel model(*settings);
    constexpr int kRefreshes = 25;
    for (int i = 0; i < kRefreshes; ++i) settle(model);

    EXPECT_EQ(primary().hits, kRefreshes);
    EXPECT_EQ(third().hits, kRefreshes);
    EXPECT_EQ(fallback().hits, kRefreshes);
    for (const QByteArray& head : primary().heads + third().heads + fallback().heads)
        EXPECT_FALSE(head.toLower().contains("content-length")) << head.toStdString();
    EXPECT_EQ(firstServiceName(model), "fallback");
}

TEST_F(AppModelTest, RedirectToPlainHttpIsRefused) {
    // The third host also listens without TLS and would hand out a newer
    // catalog there.
    QTcpServer plain;
    ASSERT_TRUE(plain.listen(QHostAddress("127.0.0.4"), 80));
    const QByteArray plainAnswer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                   "Content-Length: " +
                                   QByteArray::number(catalogJSON(3, "plain").size()) + "\r\n\r\n" +
                                   catalogJSON(3, "plain");
    QObject::connect(&plain, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = plain.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, plainAnswer] {
                if (!socket->readAll().contains("\r\n\r\n")) return;
                socket->write(plainAnswer);
                socket->disconnectFromHost();
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    primary().response = {302, {}, "http://third.tavi.test/v1/catalog", 0};
    answer(fallback(), catalogJSON(2, "fallback"));
    AppModel model(*settings);
    settle(model);

    EXPECT_EQ(primary().hits, 1);
    EXPECT_EQ(fallback().hits, 1);
    EXPECT_EQ(firstServiceName(model), "fallback");
    EXPECT_EQ(model.catalog()->version, 2);
}

TEST_F(AppModelTest, LowerVersionIsRefusedOnBothHostsWithNothingShown) {
    const QByteArray cached = catalogJSON(5, "cached");
    settings->setValue(AppModel::kCatalogCacheKey, cached);
    answer(primary(), catalogJSON(4, "primary"));
    answer(fallback(), catalogJSON(4, "fallback"));
    AppModel model(*settings);
    EXPECT_EQ(firstServiceName(model), "cached");
    settle(model);

    EXPECT_EQ(primary().hits, 1);
    EXPECT_EQ(fallback().hits, 1);
    EXPECT_EQ(firstServiceName(model), "cached");
    EXPECT_EQ(model.catalog()->version, 5);
    EXPECT_FALSE(model.catalogError());
    EXPECT_EQ(settings->value(AppModel::kCatalogCacheKey).toByteArray(), cached);
}

TEST_F(AppModelTest, EqualVersionReplacesCatalogAndCache) {
    settings->setValue(AppModel::kCatalogCacheKey, catalogJSON(5, "cached"));
    const QByteArray fresh = catalogJSON(5, "fresh");
    answer(primary(), fresh);
    AppModel model(*settings);
    int changes = 0;
    QObject::connect(&model, &AppModel::catalogChanged, [&] { ++changes; });
    settle(model);

    EXPECT_EQ(firstServiceName(model), "fresh");
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(fallback().hits, 0);
    EXPECT_EQ(settings->value(AppModel::kCatalogCacheKey).toByteArray(), fresh);
}

TEST_F(AppModelTest, ConcurrentRefreshesShareOneDownload) {
    primary().response = {200, catalogJSON(2, "shared"), {}, 300};
    AppModel model(*settings);
    auto first = test::start(model.refreshCatalog());
    auto second = test::start(model.refreshCatalog());
    QCoreApplication::processEvents();  // the start-up refresh joins too
    auto third = test::start(model.refreshCatalog());
    EXPECT_TRUE(QTest::qWaitFor([&] { return first->done() && second->done() && third->done(); }, 10000));

    EXPECT_EQ(primary().hits, 1);
    EXPECT_EQ(fallback().hits, 0);
    EXPECT_EQ(firstServiceName(model), "shared");

    // Once idle, the next refresh downloads again.
    settle(model);
    EXPECT_EQ(primary().hits, 2);
}

TEST_F(AppModelTest, CacheOlderThanTheBuiltInIsIgnoredAndKept) {
    const QByteArray old = catalogJSON(0, "old");
    settings->setValue(AppModel::kCatalogCacheKey, old);
    AppModel model(*settings);
    ASSERT_TRUE(model.catalog());
    EXPECT_EQ(model.catalog()->version, Catalog::bundled()->version);
    EXPECT_NE(firstServiceName(model), "old");
    settle(model);  // both hosts answer 503
    EXPECT_EQ(fallback().hits, 1);
    EXPECT_FALSE(model.catalogError());
    EXPECT_EQ(settings->value(AppModel::kCatalogCacheKey).toByteArray(), old);
}

TEST_F(AppModelTest, CacheEqualToTheBuiltInIsUsed) {
    settings->setValue(AppModel::kCatalogCacheKey, catalogJSON(Catalog::bundled()->version, "cached"));
    AppModel model(*settings);
    EXPECT_EQ(firstServiceName(model), "cached");
    settle(model);
}

TEST_F(AppModelTest, WithoutTheBuiltInCatalogNothingIsAccepted) {
    const QByteArray cached = catalogJSON(5, "cached");
    const QByteArray offered = catalogJSON(6, "offered");
    settings->setValue(AppModel::kCatalogCacheKey, cached);
    answer(primary(), offered);
    test::HiddenBuiltInCatalog hidden;

    AppModel model(*settings);
    EXPECT_FALSE(model.catalog());  // the cache is not consulted
    EXPECT_EQ(model.catalogError(), QStringLiteral("Не удалось загрузить каталог сервисов."));
    EXPECT_FALSE(model.hasCatalog());

    // A valid download cannot be validated either.
    settle(model);
    EXPECT_EQ(primary().hits, 1);
    EXPECT_EQ(fallback().hits, 1);
    EXPECT_FALSE(model.catalog());
    EXPECT_EQ(model.catalogError(), QStringLiteral("Каталог сервисов недоступен."));
    EXPECT_EQ(settings->value(AppModel::kCatalogCacheKey).toByteArray(), cached);
}

TEST_F(AppModelTest, StoredServerIsCheckedAndLeftoverKeyRemoved) {
    struct Case {
        QString stored;
        QString server;
        QString name;
    };
    const Case cases[] = {
        {"xx-1", "auto", "Автоматически"},
        {"pl-1", "pl-1", "Польша"},
        {"auto", "auto", "Автоматически"},
        {"PL-1", "auto", "Автоматически"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.toStdString());
        settings->setValue(AppModel::kInternationalServerKey, c.stored);
        settings->setValue(AppModel::kDisabledServicesKey, QStringList{"youtube"});
        AppModel model(*settings);
        EXPECT_EQ(model.internationalServer(), c.server);
        EXPECT_EQ(model.internationalServerName(), c.name);
        EXPECT_EQ(settings->value(AppModel::kInternationalServerKey).toString(), c.server);
        EXPECT_FALSE(settings->contains(AppModel::kDisabledServicesKey));
        settle(model);
    }
}

TEST_F(AppModelTest, NoStoredServerMeansAutoAndEverySetIsWritten) {
    AppModel model(*settings);
    EXPECT_EQ(model.internationalServer(), "auto");
    int changes = 0;
    QObject::connect(&model, &AppModel::internationalServerChanged, [&] { ++changes; });
    model.setInternationalServer("us-1");
    EXPECT_EQ(model.internationalServerName(), "США");
    EXPECT_EQ(settings->value(AppModel::kInternationalServerKey).toString(), "us-1");
    EXPECT_EQ(changes, 1);
    settle(model);
}

TEST_F(AppModelTest, CancelledDownloadEndsAtOnceAndChangesNothing) {
    primary().response = {200, catalogJSON(9, "late"), {}, 5000};
    answer(fallback(), catalogJSON(9, "fallback"));
    AppModel model(*settings);
    auto refresh = test::start(model.refreshCatalog());
    ASSERT_TRUE(QTest::qWaitFor([&] { return primary().hits == 1; }, 5000));
    model.cancelRefresh();
    EXPECT_TRUE(QTest::qWaitFor([&] { return refresh->done(); }, 2000));
    EXPECT_EQ(fallback().hits, 0);
    EXPECT_EQ(model.catalog()->version, Catalog::bundled()->version);
    EXPECT_FALSE(model.catalogError());
}

// The model's download ends with the model: its manager, and with it Qt's
// network thread, is gone when the destructor returns, also when no event
// loop runs after it (the application's exit). A manager left for a deferred
// delete kept its thread running into the process's teardown.
TEST_F(AppModelTest, TheDownloadInFlightEndsWithTheModel) {
    primary().response = {200, catalogJSON(9, "late"), {}, 5000};
    auto model = std::make_unique<AppModel>(*settings);
    ASSERT_TRUE(QTest::qWaitFor([&] { return primary().hits == 1; }, 5000));
    auto* network = model->findChild<QNetworkAccessManager*>();
    ASSERT_TRUE(network);
    bool gone = false;
    QObject::connect(network, &QObject::destroyed, [&] { gone = true; });
    model.reset();
    EXPECT_TRUE(gone);
    EXPECT_EQ(fallback().hits, 0);
}

// Qt's messages while alive, in place of its default handler.
class CapturedMessages {
public:
    CapturedMessages() { previous_ = qInstallMessageHandler(&CapturedMessages::capture); }
    ~CapturedMessages() { qInstallMessageHandler(previous_); }
    static QStringList& messages() {
        static QStringList list;
        return list;
    }

private:
    static void capture(QtMsgType, const QMessageLogContext&, const QString& text) { messages().append(text); }
    QtMessageHandler previous_ = nullptr;
};

// Calls `action` from inside the errorOccurred signal of each network reply
// created from now on, while the reply has failed but not yet finished.
class OnReplyError : public QObject {
public:
    explicit OnReplyError(std::function<void()> action) : action_(std::move(action)) {
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::ChildAdded) return false;
        // The reply is still being built here; it is connected on the next
        // turn of the loop, before its request can have come back.
        QPointer<QObject> child = static_cast<QChildEvent*>(event)->child();
        QMetaObject::invokeMethod(this, [this, child] {
            if (auto* reply = qobject_cast<QNetworkReply*>(child.data()))
                connect(reply, &QNetworkReply::errorOccurred, this, [this] { action_(); });
        }, Qt::QueuedConnection);
        return false;
    }

private:
    std::function<void()> action_;
};

// tavictl stops the refresh before it exits. When that happens just as a
// refused connection has been reported, and before the reply has finished,
// Qt has nothing to say ("QNetworkReplyImplPrivate::error: Internal problem,
// this method must only be called once." when the reply is aborted then).
TEST_F(AppModelTest, StoppingADownloadJustAfterItsHostRefusedLeavesQtQuiet) {
    primary().close();
    fallback().close();
    {
        CapturedMessages captured;
        CapturedMessages::messages().clear();
        AppModel model(*settings);
        int errors = 0;
        OnReplyError onError([&] {
            ++errors;
            model.cancelRefresh();
        });
        settle(model);
        EXPECT_EQ(errors, 1) << "stopped at the primary's refusal";
        // Whatever Qt still delivers for the dropped reply arrives now.
        auto later = test::start(model.refreshCatalog());
        EXPECT_TRUE(QTest::qWaitFor([&] { return later->done(); }, 10000));
        EXPECT_EQ(CapturedMessages::messages().join(u'\n').toStdString(), "");
    }
    ASSERT_TRUE(primary().listen(QHostAddress("127.0.0.2"), 443));
    ASSERT_TRUE(fallback().listen(QHostAddress("127.0.0.3"), 443));
}

}  // namespace
}  // namespace tavi
