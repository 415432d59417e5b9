// The VPN controller against a private tavitunnel over its real socket:
// activation by handshake, the connect sequence, status events, traffic
// queries through the service, and the disconnect. Runs as root inside a
// network namespace of its own with systemd-resolved on a private bus
// (scripts/with-private-resolved); the TLS test peer on loopback port 443
// plays the tunnel server, trusted by tavitunnel alone (SSL_CERT_FILE in its
// environment).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QCoroTask>

#include <cstdio>

#include "TaviVPN/account/keychain_store.h"
#include "TaviVPN/model/app_model.h"
#include "TaviVPN/vpn/tavi_tunnel_activation.h"
#include "TaviVPN/vpn/vpn_controller.h"
#include "platform/keychain/fake_keychain.h"
#include "platform/sysext/linux/systemd_extension_manager.h"
#include "platform/vpn/socket_client/socket_vpn_framework.h"
#include "tests/support/qt_https/trusted_hosts.h"
#include "tests/support/service/tavitunnel_process.h"
#include "tests/support/control/task_result.h"
#include "vpn_controller_peer.h"

namespace tavi {
namespace {

using vpn::VPNStatus;

class VPNControllerServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start()) << service.log();

        socketPath = QString::fromStdString(service.socketPath());
        framework = std::make_unique<vpn::SocketVPNFramework>(socketPath);
        sysext::SystemdExtensionManager::Settings settings;
        settings.socketPath = socketPath;
        activation = std::make_shared<TaviTunnelActivation>(
            std::make_shared<sysext::SystemdExtensionManager>(QDBusConnection::systemBus(), settings),
            std::make_shared<StderrAlertPresenter>(), "/usr/local/bin/TaviVPN", "/usr/local/");

        const auto catalog = test::testCatalogBytes();
        defaults.setValue(AppModel::kCatalogCacheKey, QByteArray(reinterpret_cast<const char*>(catalog.data()),
                                                                 static_cast<qsizetype>(catalog.size())));
        ASSERT_TRUE(store.saveAccessKey(QString::fromStdString(test::kAccessKey)));
        model = std::make_unique<AppModel>(defaults);
        auto manualTimer = std::make_unique<ManualRepeatingTimer>();
        timer = manualTimer.get();
        controller = std::make_unique<VPNController>(*framework, store, *activation, std::move(manualTimer));
    }

    void TearDown() override {
        controller.reset();
        model.reset();
        framework.reset();
        EXPECT_EQ(service.stop(), 0) << service.log();
    }

    void toggle() {
        auto running = test::start(controller->toggleConnection("auto", *model));
        ASSERT_TRUE(QTest::qWaitFor([&] { return running->done(); }, 20000));
    }

    test::TavitunnelProcess service;
    test::VPNControllerPeer peer;
    QString socketPath;
    std::unique_ptr<vpn::SocketVPNFramework> framework;
    std::shared_ptr<TaviTunnelActivation> activation;
    QTemporaryDir dir;
    QSettings defaults{dir.filePath("defaults.ini"), QSettings::IniFormat};
    keychain::FakeKeychain keychain;
    KeychainStore store{keychain, defaults, std::nullopt};
    ManualRepeatingTimer* timer = nullptr;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<VPNController> controller;
};

TEST_F(VPNControllerServiceTest, ConnectsSamplesAndDisconnectsThroughTheService) {
    toggle();
    ASSERT_FALSE(controller->errorMessage()) << controller->errorMessageText().toStdString() << "\n" << service.log();
    EXPECT_TRUE(activation->ready());  // the handshake found this build's service
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->status() == VPNStatus::connected; }, 20000))
        << "status " << controller->statusValue() << ", upgrade request: " << peer.upgradeRequest() << "\n"
        << service.log();
    EXPECT_EQ(controller->statusText(), "Подключено");
    EXPECT_NE(peer.upgradeRequest().find("Authorization: Bearer " + test::kAccessKey + "\r\n"), std::string::npos);

    // Two traffic answers from the service around inbound packets: a rate.
    timer->fire();
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->previousTraffic().has_value(); }, 5000));
    peer.sendInbound(test::frame(test::ipPacket(1000)), 5);
    // Sample until the packets show up in the counters (each answer arrives
    // before the next tick).
    for (int tick = 0; tick < 50 && !(controller->hasTrafficSample() && controller->downloadMbps() > 0); ++tick) {
        timer->fire();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->pendingTrafficRequest(); }, 5000));
    }
    EXPECT_TRUE(controller->hasTrafficSample());
    EXPECT_GT(controller->downloadMbps(), 0.0);

    toggle();  // disconnect
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->status() == VPNStatus::disconnected; }, 20000))
        << service.log();
    EXPECT_FALSE(controller->hasTrafficSample());
    EXPECT_EQ(controller->downloadMbps(), 0.0);

    // A fresh controller finds the saved configuration again.
    controller.reset();
    auto again = std::make_unique<VPNController>(*framework, store, *activation, std::make_unique<ManualRepeatingTimer>());
    QCoro::waitFor(again->loadManager());
    // Once more: the service answers in order, so the load started at
    // creation has finished too before the framework goes away.
    QCoro::waitFor(again->loadManager());
    ASSERT_TRUE(again->manager());
    EXPECT_EQ(again->manager()->protocolConfiguration()->serverAddress, serverHost("de-1"));
    EXPECT_EQ(again->status(), VPNStatus::disconnected);
}

}  // namespace
}  // namespace tavi

int main(int argc, char** argv) {
    // Single-threaded still: a mount namespace of our own for the host name,
    // loopback up in the network namespace the wrapper made.
    tavi::test::enterPrivateMountsWithLoopback();
    QTemporaryDir work;
    tavi::test::mapHosts(work.path(), {{QString::fromStdString(tavi::test::controlTunnelHost()), "127.0.0.1"}});
    // Both the application (Qt) and tavitunnel (OpenSSL) trust the test CA.
    const QString caFile = work.path() + "/ca.pem";
    QFile ca(caFile);
    if (!ca.open(QIODevice::WriteOnly)) return 2;
    ca.write(QByteArray::fromStdString(tavi::test::controlAuthority().certificatePem()));
    ca.close();
    tavi::test::trustCertificateAuthority(work.path(), caFile);
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
