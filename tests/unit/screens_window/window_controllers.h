#pragma once
// The three controllers the main window observes, built as the application
// builds them but over fakes: user defaults in a temporary file, the
// in-memory keychain, a VPN framework and an extension manager the test
// drives, a hand-fired sampling timer and a settable clock.

#include <QCoreApplication>
#include <QDateTime>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QCoroTask>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "TaviVPN/account/account_controller.h"
#include "TaviVPN/account/keychain_store.h"
#include "TaviVPN/model/app_model.h"
#include "TaviVPN/vpn/alert_presenter.h"
#include "TaviVPN/vpn/repeating_timer.h"
#include "TaviVPN/vpn/tavi_tunnel_activation.h"
#include "TaviVPN/vpn/vpn_controller.h"
#include "fake_vpn_framework.h"
#include "platform/keychain/fake_keychain.h"
#include "platform/sysext/fake_extension_manager.h"
#include "shared/traffic_snapshot.h"

namespace tavi::test {

struct WindowControllers {
    WindowControllers() {
        auto manualTimer = std::make_unique<ManualRepeatingTimer>();
        timer = manualTimer.get();
        model = std::make_unique<AppModel>(settings);
        vpn = std::make_unique<VPNController>(framework, store, *activation, std::move(manualTimer));
        QCoro::waitFor(vpn->loadManager());
        AccountController::Options options;
        options.clock = [this] { return now; };
        options.requestTimeout = std::chrono::milliseconds(300);
        account = std::make_unique<AccountController>(store, settings, options);
    }

    ~WindowControllers() {
        if (activation->isPending()) failActivation("stopped");
        // Completions the fake framework answered are delivered on the main
        // thread: let them reach their tasks before the controllers go.
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        // An account request still in flight must end before its controller goes.
        if (account && !QTest::qWaitFor([&] { return !account->busy(); }, 10000))
            ADD_FAILURE() << "an account request did not end";
    }

    void setStatus(vpn::VPNStatus status) {
        framework.setStatus(status);
        QCoreApplication::processEvents();  // the controller re-reads it on the main thread
    }

    // A connect that waits for the extension's activation: the VPN controller is busy.
    void startConnecting() { vpn->startToggle(QStringLiteral("auto"), model.get()); }
    void failActivation(const std::string& text) {
        extensions->fail(appError(text));
        QCoreApplication::processEvents();
    }

    // One sampling tick answered with `snapshot`.
    void answerTraffic(const TrafficSnapshot& snapshot) {
        timer->fire();
        const auto id = vpn->pendingTrafficRequest();
        if (id) vpn->handleTrafficReply(vpn::toBytes(encodeTrafficSnapshot(snapshot)), *id);
    }

    QTemporaryDir dir;
    QSettings settings{dir.filePath(QStringLiteral("defaults.ini")), QSettings::IniFormat};
    QDateTime now{QDate(2025, 3, 1), QTime(12, 0), Qt::UTC};
    keychain::FakeKeychain keychain;
    KeychainStore store{keychain, settings, std::nullopt};
    FakeVPNFramework framework;
    std::shared_ptr<sysext::FakeExtensionManager> extensions = std::make_shared<sysext::FakeExtensionManager>();
    std::shared_ptr<TaviTunnelActivation> activation = std::make_shared<TaviTunnelActivation>(
        extensions, std::make_shared<StderrAlertPresenter>(), QStringLiteral("/usr/local/bin/TaviVPN"),
        QStringLiteral("/usr/local/"));
    ManualRepeatingTimer* timer = nullptr;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<VPNController> vpn;
    std::unique_ptr<AccountController> account;
};

}  // namespace tavi::test
