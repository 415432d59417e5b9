// DesktopUpdater against the fake updater and the real VPN controller over
// a VPN framework whose status the test sets: an update installs at once
// while no tunnel is active, and is held back (with one notice) until the
// status is no longer active otherwise; the tray command follows can-check.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QCoroTask>

#include <memory>
#include <utility>
#include <vector>

#include "TaviVPN/account/keychain_store.h"
#include "TaviVPN/screens/check_for_tavi_updates.h"
#include "TaviVPN/screens/desktop_updater.h"
#include "TaviVPN/screens/menu_bar_label.h"
#include "TaviVPN/vpn/alert_presenter.h"
#include "TaviVPN/vpn/repeating_timer.h"
#include "TaviVPN/vpn/tavi_tunnel_activation.h"
#include "TaviVPN/vpn/vpn_controller.h"
#include "platform/keychain/fake_keychain.h"
#include "platform/sysext/fake_extension_manager.h"
#include "platform/update/fake_updater.h"
#include "tests/unit/screens_window/fake_vpn_framework.h"

namespace tavi {
namespace {

using update::UpdateItem;
using vpn::VPNStatus;

class RecordingAlerts final : public AlertPresenter {
public:
    void show(const Alert& alert) override { shown.push_back(alert); }
    std::vector<Alert> shown;
};

const UpdateItem kFirst{QStringLiteral("tavivpn;1.1.0;amd64;stable"), QStringLiteral("tavivpn"),
                        QStringLiteral("1.1.0")};
const UpdateItem kSecond{QStringLiteral("tavivpn;1.2.0;amd64;stable"), QStringLiteral("tavivpn"),
                         QStringLiteral("1.2.0")};

// The application's objects that the updater meets: a VPN controller whose
// status the test sets, the held-back notice recorded, the fake updater.
struct Harness {
    explicit Harness(bool canCheckAtStart = false) {
        vpn = std::make_unique<VPNController>(framework, store, *activation, std::make_unique<ManualRepeatingTimer>());
        QCoro::waitFor(vpn->loadManager());
        updater = std::make_unique<DesktopUpdater>(
            [this, canCheckAtStart](update::UpdaterDelegate& delegate) {
                auto made = std::make_unique<update::FakeUpdater>(delegate);
                made->setCanCheckForUpdates(canCheckAtStart);
                fake = made.get();
                return made;
            },
            alerts);
    }

    ~Harness() {
        // Completions the fake framework answered are delivered on the main
        // thread: let them reach their tasks before the controller goes.
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }

    void setStatus(VPNStatus status) {
        framework.setStatus(status);
        QCoreApplication::processEvents();  // the controller re-reads it on the main thread
        ASSERT_EQ(vpn->status(), status);
    }

    QTemporaryDir dir;
    QSettings settings{dir.filePath(QStringLiteral("defaults.ini")), QSettings::IniFormat};
    keychain::FakeKeychain keychain;
    KeychainStore store{keychain, settings, std::nullopt};
    test::FakeVPNFramework framework;
    std::shared_ptr<sysext::FakeExtensionManager> extensions = std::make_shared<sysext::FakeExtensionManager>();
    std::shared_ptr<TaviTunnelActivation> activation = std::make_shared<TaviTunnelActivation>(
        extensions, std::make_shared<StderrAlertPresenter>(), QStringLiteral("/usr/bin/tavivpn"),
        QStringLiteral("/usr/"));
    std::unique_ptr<VPNController> vpn;
    std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
    update::FakeUpdater* fake = nullptr;
    std::unique_ptr<DesktopUpdater> updater;
};

struct HoldCase {
    const char* name;
    VPNStatus whenFound;
    bool installsAtOnce;
    // Each later status and whether the update is installed after it.
    std::vector<std::pair<VPNStatus, bool>> afterwards;
};

class HoldBack : public ::testing::TestWithParam<HoldCase> {};

TEST_P(HoldBack, InstallsOnlyOnceNoTunnelIsActive) {
    const HoldCase& c = GetParam();
    Harness h;
    h.setStatus(c.whenFound);

    h.fake->offer(kFirst);

    EXPECT_EQ(h.fake->installed.size(), c.installsAtOnce ? 1u : 0u);
    EXPECT_EQ(h.updater->isHolding(), !c.installsAtOnce);
    if (c.installsAtOnce) {
        EXPECT_TRUE(h.alerts->shown.empty());
    } else {
        ASSERT_EQ(h.alerts->shown.size(), 1u);
        EXPECT_EQ(h.alerts->shown[0].messageText, QStringLiteral("Обновление TaviVPN готово"));
        EXPECT_EQ(h.alerts->shown[0].informativeText,
                  QStringLiteral("Обновление будет установлено после отключения VPN. Приложение перезапустится."));
        EXPECT_EQ(h.alerts->shown[0].buttonTitle, QStringLiteral("Понятно"));
    }
    for (const auto& [status, installed] : c.afterwards) {
        h.setStatus(status);
        EXPECT_EQ(h.fake->installed.size(), installed ? 1u : 0u) << "after status " << static_cast<int>(status);
    }
    // One notice per held update, one installation, nothing left held.
    EXPECT_EQ(h.alerts->shown.size(), c.installsAtOnce ? 0u : 1u);
    EXPECT_FALSE(h.updater->isHolding());
    ASSERT_EQ(h.fake->installed.size(), 1u);
    EXPECT_EQ(h.fake->installed[0], kFirst);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, HoldBack,
    ::testing::Values(
        HoldCase{"found_while_disconnected", VPNStatus::disconnected, true,
                 {{VPNStatus::connecting, true}, {VPNStatus::connected, true}, {VPNStatus::disconnected, true}}},
        HoldCase{"found_without_configuration", VPNStatus::invalid, true, {}},
        HoldCase{"found_while_connected_waits_through_disconnecting", VPNStatus::connected, false,
                 {{VPNStatus::disconnecting, false},
                  {VPNStatus::disconnected, true},
                  // Released once: later changes install nothing more.
                  {VPNStatus::connected, true},
                  {VPNStatus::disconnected, true}}},
        HoldCase{"reconnecting_before_inactive_keeps_it_held", VPNStatus::connected, false,
                 {{VPNStatus::disconnecting, false},
                  {VPNStatus::connecting, false},
                  {VPNStatus::connected, false},
                  {VPNStatus::reasserting, false},
                  {VPNStatus::invalid, true}}},
        HoldCase{"found_while_connecting", VPNStatus::connecting, false,
                 {{VPNStatus::connected, false}, {VPNStatus::disconnecting, false}, {VPNStatus::disconnected, true}}}),
    [](const ::testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); });

TEST(DesktopUpdater, SecondHeldUpdateReplacesTheFirst) {
    Harness h;
    h.setStatus(VPNStatus::connected);

    h.fake->offer(kFirst);
    h.fake->offer(kSecond);
    EXPECT_EQ(h.alerts->shown.size(), 2u);
    EXPECT_TRUE(h.fake->installed.empty());

    h.setStatus(VPNStatus::disconnecting);
    EXPECT_TRUE(h.fake->installed.empty());
    h.setStatus(VPNStatus::disconnected);
    // Only the later update's action runs, once: one observation served both.
    ASSERT_EQ(h.fake->installed.size(), 1u);
    EXPECT_EQ(h.fake->installed[0], kSecond);
    EXPECT_FALSE(h.updater->isHolding());
}

TEST(DesktopUpdater, WithoutVPNControllerInstallsAtOnce) {
    Harness h;
    h.setStatus(VPNStatus::connected);
    h.vpn.reset();
    ASSERT_EQ(VPNController::current(), nullptr);

    h.fake->offer(kFirst);
    EXPECT_EQ(h.fake->installed.size(), 1u);
    EXPECT_TRUE(h.alerts->shown.empty());
}

TEST(DesktopUpdater, StartsTheUpdaterOnce) {
    Harness h;
    EXPECT_EQ(h.fake->starts, 1);
    EXPECT_EQ(h.fake->checks, 0);
}

// The tray menu's command, for either value the updater reports first.
class CheckCommand : public ::testing::TestWithParam<bool> {};

TEST_P(CheckCommand, FollowsCanCheckAndChecks) {
    const bool initially = GetParam();
    Harness h(initially);
    screens::MenuBarLabel label(*h.vpn);
    QAction& action = label.checkForUpdatesAction();
    EXPECT_EQ(action.text(), QStringLiteral("Проверить обновления…"));
    EXPECT_FALSE(action.isEnabled());  // nothing bound yet

    label.bindUpdater(*h.updater);
    EXPECT_EQ(h.updater->canCheckForUpdates(), initially);
    EXPECT_EQ(action.isEnabled(), initially);

    h.fake->setCanCheckForUpdates(!initially);
    EXPECT_EQ(h.updater->canCheckForUpdates(), !initially);
    EXPECT_EQ(action.isEnabled(), !initially);

    h.fake->setCanCheckForUpdates(true);
    action.trigger();
    EXPECT_EQ(h.fake->checks, 1);

    h.fake->setCanCheckForUpdates(false);
    EXPECT_FALSE(action.isEnabled());
    action.trigger();
    EXPECT_EQ(h.fake->checks, 1);

    h.fake->setCanCheckForUpdates(true);
    EXPECT_TRUE(action.isEnabled());
}

INSTANTIATE_TEST_SUITE_P(InitialValue, CheckCommand, ::testing::Bool());

}  // namespace
}  // namespace tavi
