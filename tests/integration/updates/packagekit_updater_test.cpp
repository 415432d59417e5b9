// The PackageKit updater against the real packagekitd with its dummy
// backend on a private system bus: it finds the update of the configured
// package only, asks before downloading, downloads, asks its delegate, and
// installs (then relaunches) when the delegate lets it; no check can start
// while one runs. The dialogs and the relaunch are the test's own.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QTest>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "platform/update/linux/packagekit_updater.h"
#include "platform/update/update_dialogs.h"

// Readable failures.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace tavi::update {
namespace {

// The dummy backend's work takes its time: a download or an install runs
// for about 20 seconds.
constexpr int kTransactionWaitMs = 120 * 1000;

const QString kSearching = QStringLiteral("progress: Поиск обновлений…");
const QString kDownloading = QStringLiteral("progress: Загрузка обновления TaviVPN…");
const QString kInstalling = QStringLiteral("progress: Установка обновления TaviVPN…");

const UpdateItem kPowertop{QStringLiteral("powertop;1.8-1.fc8;i386;fedora"), QStringLiteral("powertop"),
                           QStringLiteral("1.8-1.fc8")};

// Records what a person would have seen and answers "install?" itself.
class TestDialogs final : public UpdateDialogs {
public:
    void showProgress(const QString& text, std::optional<int> percent) override {
        const QString event = QStringLiteral("progress: ") + text;
        if (events.empty() || events.back() != event) events.push_back(event);
        if (percent) percents.push_back(*percent);
    }
    void hideProgress() override {}
    void showNoUpdate() override { events.push_back(QStringLiteral("no update")); }
    void showFailure(const QString& text) override { events.push_back(QStringLiteral("failure: ") + text); }
    QCoro::Task<bool> askInstall(UpdateItem item) override {
        events.push_back(QStringLiteral("install %1?").arg(item.version));
        co_return install;
    }

    bool install = true;
    std::vector<QString> events;
    std::vector<int> percents;
};

class TestDelegate final : public UpdaterDelegate {
public:
    bool shouldPostponeRelaunchForUpdate(const UpdateItem& offered, InstallAction action) override {
        ++asked;
        item = offered;
        install = std::move(action);
        return postpone;
    }

    bool postpone = false;
    int asked = 0;
    std::optional<UpdateItem> item;
    InstallAction install;
};

class PackageKitUpdaterTest : public ::testing::Test {
protected:
    void make(const QString& packageName) {
        updater = std::make_unique<PackageKitUpdater>(
            QDBusConnection::systemBus(), delegate, dialogs,
            [this]() -> Result<void> {
                ++relaunches;
                return ok();
            },
            PackageKitUpdaterSettings{packageName});
        QObject::connect(updater.get(), &Updater::canCheckForUpdatesChanged,
                         [this](bool canCheck) { canCheckHistory.push_back(canCheck); });
        const Result<void> started = updater->start();
        ASSERT_TRUE(started) << started.error();
        ASSERT_TRUE(QTest::qWaitFor([&] { return updater->canCheckForUpdates(); }, 10000))
            << "PackageKit on the private bus was not found";
    }

    // Starts a check; none other can start until it is over.
    void check() {
        updater->checkForUpdates();
        EXPECT_FALSE(updater->canCheckForUpdates());
    }

    bool waitUntilIdle() {
        return QTest::qWaitFor([&] { return updater->canCheckForUpdates(); }, kTransactionWaitMs);
    }

    TestDelegate delegate;
    std::shared_ptr<TestDialogs> dialogs = std::make_shared<TestDialogs>();
    int relaunches = 0;
    std::vector<bool> canCheckHistory;
    std::unique_ptr<PackageKitUpdater> updater;
};

TEST_F(PackageKitUpdaterTest, PackageWithoutUpdateSaysSo) {
    make(QStringLiteral("tavivpn"));  // the dummy backend offers none of it
    check();
    ASSERT_TRUE(waitUntilIdle());

    EXPECT_EQ(dialogs->events, (std::vector<QString>{kSearching, QStringLiteral("no update")}));
    EXPECT_EQ(delegate.asked, 0);
    EXPECT_EQ(relaunches, 0);
    EXPECT_EQ(canCheckHistory, (std::vector<bool>{true, false, true}));
}

TEST_F(PackageKitUpdaterTest, DeclinedUpdateIsNeitherDownloadedNorInstalled) {
    dialogs->install = false;
    make(QStringLiteral("powertop"));
    check();
    ASSERT_TRUE(waitUntilIdle());

    EXPECT_EQ(dialogs->events, (std::vector<QString>{kSearching, QStringLiteral("install 1.8-1.fc8?")}));
    EXPECT_EQ(delegate.asked, 0);
    EXPECT_EQ(relaunches, 0);
}

TEST_F(PackageKitUpdaterTest, UnreachableBusLeavesNoCheckPossible) {
    const QDBusConnection nowhere =
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/tavi-bus"), QStringLiteral("nowhere"));
    PackageKitUpdater offline(nowhere, delegate, dialogs, [] { return ok(); });
    const Result<void> started = offline.start();
    ASSERT_FALSE(started);
    // D-Bus's own error, not a text of ours.
    EXPECT_TRUE(started.error().domain.starts_with("org.freedesktop.DBus.Error.")) << started.error();
    EXPECT_FALSE(started.error().localizedDescription.empty());
    EXPECT_FALSE(offline.canCheckForUpdates());
    offline.checkForUpdates();
    EXPECT_TRUE(dialogs->events.empty());
}

TEST_F(PackageKitUpdaterTest, HeldUpdateInstallsWhenTheDelegateLetsIt) {
    delegate.postpone = true;
    make(QStringLiteral("powertop"));
    check();
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.asked == 1; }, kTransactionWaitMs));

    // Downloaded, and only our package: the delegate holds it.
    EXPECT_EQ(delegate.item, kPowertop);
    EXPECT_EQ(dialogs->events,
              (std::vector<QString>{kSearching, QStringLiteral("install 1.8-1.fc8?"), kDownloading}));
    EXPECT_FALSE(dialogs->percents.empty());
    for (int percent : dialogs->percents) EXPECT_TRUE(percent >= 0 && percent <= 100) << percent;
    // Held: nothing runs, so a check could start.
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(relaunches, 0);

    delegate.install();
    EXPECT_FALSE(updater->canCheckForUpdates());
    ASSERT_TRUE(QTest::qWaitFor([&] { return relaunches == 1; }, kTransactionWaitMs));
    EXPECT_EQ(dialogs->events.back(), kInstalling);
    EXPECT_TRUE(updater->canCheckForUpdates());

    EXPECT_TRUE(std::none_of(dialogs->events.begin(), dialogs->events.end(),
                             [](const QString& event) { return event.startsWith(QStringLiteral("failure")); }));

    // The action works once: no second installation starts.
    delegate.install();
    EXPECT_TRUE(updater->canCheckForUpdates());
    EXPECT_EQ(relaunches, 1);
    EXPECT_EQ(canCheckHistory, (std::vector<bool>{true, false, true, false, true}));
}

}  // namespace
}  // namespace tavi::update

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
