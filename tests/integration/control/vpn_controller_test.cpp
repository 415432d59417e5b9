// VPNController against the in-process VPN framework running the real
// PacketTunnelProvider, which connects with real TLS to a test peer on
// loopback port 443 (the API host of this build) inside the test's own
// namespaces. The same peer answers the model's catalog requests with 503.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QCoroTask>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "TaviVPN/account/keychain_store.h"
#include "TaviVPN/model/app_model.h"
#include "TaviVPN/vpn/tavi_tunnel_activation.h"
#include "TaviVPN/vpn/vpn_controller.h"
#include "platform/keychain/fake_keychain.h"
#include "platform/network/asio_network_platform.h"
#include "platform/sysext/fake_extension_manager.h"
#include "platform/vpn/fake/in_process_vpn_framework.h"
#include "shared/extension_bundle_id.h"
#include "shared/server_tables.h"
#include "shared/traffic_snapshot.h"
#include "tests/integration/control/hidden_built_in_catalog.h"
#include "tests/integration/control/vpn_controller_peer.h"
#include "tests/support/tls_peer/tls_test_peer.h"
#include "tests/support/control/task_result.h"
#include "tests/support/provider/tunnel_fixtures.h"
#include "tunnel/provider/packet_tunnel_provider.h"

namespace tavi {
namespace {

using namespace std::chrono_literals;
using sysext::RequestResult;
using vpn::VPNStatus;

// The keychain with one extra switch: reading through a reference fails, as
// when the item vanished between taking the reference and reading it.
class ReadBackKeychain final : public keychain::Keychain {
public:
    // The overrides other than copyDataForReference pass straight through to the inner fake, so
    // saving, finding and deleting keys behaves the same whether or not the switch is on.
    keychain::OSStatus update(const keychain::ItemQuery& q, const keychain::ItemValue& v) override {
        return inner.update(q, v);
    }
    keychain::OSStatus add(const keychain::ItemQuery& q, const keychain::ItemValue& v) override {
        return inner.add(q, v);
    }
    keychain::CopyResult copyMatching(const keychain::ItemQuery& q, keychain::Return what) override {
        return inner.copyMatching(q, what);
    }
    // The switch is checked before the inner keychain is asked, so the stored item is left alone:
    // copyMatching can still hand out a reference to it, and clearing failReadBack makes the same
    // reference readable again. That separates "no key saved" from "key saved but unreadable",
    // which the controller reports with different messages.
    keychain::CopyResult copyDataForReference(const keychain::Bytes& reference) override {
        if (failReadBack) return {keychain::errSecItemNotFound, std::nullopt};
        return inner.copyDataForReference(reference);
    }
    keychain::OSStatus remove(const keychain::ItemQuery& q) override { return inner.remove(q); }

    keychain::FakeKeychain inner;
    bool failReadBack = false;
};

// Blocks the calling thread without running the Qt event loop, so it suits only callbacks that
// arrive without that loop's help. For work that needs Qt events the tests use QTest::qWaitFor or
// QCoro::waitFor instead. A time-out throws, which ends the test as failed. The future is used up
// by get(), so call this once for each future.
template <typename T>
T await(std::future<T>& f) {
    if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
}

// Member order matters here. Members are built from top to bottom and destroyed in reverse, so
// what others refer to stands above them: keychain and settings above store, uptime above the
// framework whose provider clock reads it, and the controller last because it is built on the
// framework, store and activation.
class VPNControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto catalog = test::testCatalogBytes();
        settings.setValue(AppModel::kCatalogCacheKey,
                          QByteArray(reinterpret_cast<const char*>(catalog.data()), static_cast<qsizetype>(catalog.size())));
        ASSERT_TRUE(store.saveAccessKey(QString::fromStdString(test::kAccessKey)));
        model = std::make_unique<AppModel>(settings);
        auto manualTimer = std::make_unique<ManualRepeatingTimer>();
        // The raw pointer is taken before ownership moves into the controller. It lets a test fire
        // ticks by hand, and it must not be used once the controller has been reset.
        timer = manualTimer.get();
        controller = std::make_unique<VPNController>(framework, store, *activation, std::move(manualTimer));
        // Waits for a complete load, so each test starts with the controller already knowing that
        // the fresh framework holds no configuration. Anything saved behind the controller's back
        // later needs another loadManager().
        QCoro::waitFor(controller->loadManager());
    }

    // A test may end with the tunnel still up, so it is brought down through the controller first.
    // The null check covers a SetUp that stopped at its assertion before the controller was made.
    // The wait uses EXPECT rather than ASSERT so that a time-out still reaches the resets below,
    // which drop the controller before the model.
    void TearDown() override {
        if (controller && controller->isActive()) {
            QCoro::waitFor(controller->toggleConnection("auto", *model));
            EXPECT_TRUE(QTest::qWaitFor([&] { return controller->status() == VPNStatus::disconnected; }, 10000));
        }
        controller.reset();
        model.reset();
    }

    // Runs one toggle to its end, answering the activation request (if one is
    // made) with `activation`.
    void toggle(const QString& serverID, std::optional<RequestResult> answer = RequestResult::completed) {
        // The count is taken before the toggle starts, because the activation request is already
        // in the list when start() returns. Comparing the counts tells a new request from an old
        // one: the first connect makes one, while a later connect or a disconnect adds none and
        // there is nothing to answer.
        const auto before = extensions->requests.size();
        auto running = test::start(controller->toggleConnection(serverID, *model));
        if (answer && extensions->requests.size() > before) extensions->finish(*answer);
        // qWaitFor keeps the event loop turning, which the coroutine may need to finish. A failed
        // ASSERT returns only from this helper, not from the test that called it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return running->done(); }, 20000));
    }

    // Works in two stages, because the end of the toggle is not yet a connection: the controller
    // has only asked for the start by then, and the connected status follows separately. The error
    // check sits between them so that a refused connect shows its message instead of a bare
    // time-out.
    void connectTunnel(const QString& serverID = "auto") {
        toggle(serverID);
        ASSERT_FALSE(controller->errorMessage()) << controller->errorMessageText().toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return controller->status() == VPNStatus::connected; }, 10000));
    }

    // Asks the framework itself rather than the controller, so tests compare what was really
    // stored. A failed load is recorded as a test failure and gives an empty list, so callers
    // should assert the size before they index into it.
    vpn::Managers savedManagers() {
        std::promise<Result<vpn::Managers>> loaded;
        auto f = loaded.get_future();
        framework.loadAllFromPreferences([&](Result<vpn::Managers> r) { loaded.set_value(std::move(r)); });
        auto managers = await(f);
        EXPECT_TRUE(managers);
        return managers.value_or(vpn::Managers{});
    }

    // Stores a configuration directly in the framework, bypassing the controller, which learns of
    // it only at its next loadManager(). The provider ID decides the case: with extensionBundleID
    // the entry counts as the controller's own, with another ID as foreign.
    void saveOther(const std::string& providerID, const std::string& serverAddress) {
        auto manager = framework.makeTunnelProviderManager();
        vpn::TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = providerID;
        protocol.serverAddress = serverAddress;
        manager->setProtocolConfiguration(protocol);
        manager->setLocalizedDescription("Other");
        std::promise<Result<void>> saved;
        auto f = saved.get_future();
        manager->saveToPreferences([&](Result<void> r) { saved.set_value(r); });
        ASSERT_TRUE(await(f));
    }

    // One tick whose answer the test writes instead of the provider.
    void answerTick(const std::optional<std::string>& reply) {
        // The tick opens a request, and the reply is then delivered under that request's id, so
        // the controller accepts it as the current answer. There is no wait between the two steps.
        // A nullopt reply plays a provider that returned no data.
        timer->fire();
        ASSERT_TRUE(controller->pendingTrafficRequest());
        controller->handleTrafficReply(reply ? std::optional<vpn::Bytes>(vpn::toBytes(*reply)) : std::nullopt,
                                       *controller->pendingTrafficRequest());
    }
    void answerTick(const TrafficSnapshot& s) { answerTick(encodeTrafficSnapshot(s)); }

    // Declared before settings, whose initializer already needs the directory's path.
    QTemporaryDir dir;
    QSettings settings{dir.filePath("defaults.ini"), QSettings::IniFormat};
    // The provider's clock. It stands still until a test moves it, so the interval between two
    // snapshots is exact and does not depend on how fast the machine runs. It is atomic because
    // the provider reads it through the lambda below while the test changes it.
    std::atomic<double> uptime{100.0};
    test::VPNControllerPeer peer;
    vpn::InProcessVPNFramework framework{
        [this](std::shared_ptr<vpn::TunnelProviderHost> host, boost::asio::io_context& context) {
            return std::static_pointer_cast<vpn::PacketTunnelProviderBase>(PacketTunnelProvider::make(
                std::move(host), std::make_shared<platform::AsioNetworkPlatform>(context),
                [this] { return uptime.load(); }));
        }};
    ReadBackKeychain keychain;
    KeychainStore store{keychain, settings, std::nullopt};
    // Shared with the activation below, so the test can see the requests made there and decide how
    // each one ends.
    std::shared_ptr<sysext::FakeExtensionManager> extensions = std::make_shared<sysext::FakeExtensionManager>();
    std::shared_ptr<TaviTunnelActivation> activation = std::make_shared<TaviTunnelActivation>(
        extensions, std::make_shared<StderrAlertPresenter>(), "/usr/local/bin/TaviVPN", "/usr/local/");
    ManualRepeatingTimer* timer = nullptr;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<VPNController> controller;
};

TEST_F(VPNControllerTest, FullConnectWritesExactlyTheConfigurationAndStartOptions) {
    EXPECT_EQ(VPNController::current(), controller.get());
    EXPECT_EQ(timer->interval(), 1000ms);
    connectTunnel("auto");

    EXPECT_FALSE(controller->busy());
    EXPECT_EQ(controller->statusText(), "Подключено");
    EXPECT_TRUE(controller->isActive());

    const auto managers = savedManagers();
    ASSERT_EQ(managers.size(), 1u);
    const auto& saved = *managers[0];
    EXPECT_EQ(saved.localizedDescription(), "TaviVPN");
    EXPECT_TRUE(saved.isEnabled());
    const auto reference = store.accessKeyReference();
    ASSERT_TRUE(reference);
    vpn::TunnelProviderProtocol expected;
    expected.providerBundleIdentifier = extensionBundleID;
    // For "auto" the saved address is that of de-1, while the serverID in the provider
    // configuration stays "auto".
    expected.serverAddress = serverHost("de-1");
    // The configuration carries the keychain reference, not the access key itself. The key travels
    // separately in the start options, which the upgrade request further down confirms.
    expected.passwordReference = vpn::Bytes(reference->begin(), reference->end());
    expected.providerConfiguration = vpn::ProviderConfiguration{
        {"serverID", std::string("auto")},
        {"services", vpn::TextList{"alpha", "beta", "home"}},
        {"catalog", vpn::toBytes(encodeCatalog(*model->catalog()))},
    };
    expected.includeAllNetworks = false;
    expected.enforceRoutes = true;
    // Compares the protocol as a whole, so a change in any field that takes part in the comparison
    // shows up here and must be made in the expected value too.
    EXPECT_EQ(saved.protocolConfiguration(), expected);

    // The start option reached the provider: it authenticated with the key.
    const std::string request = peer.upgradeRequest();
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /v1/tunnel/de-1 HTTP/1.1");  // the provider maps "auto"
    EXPECT_NE(request.find("Authorization: Bearer " + test::kAccessKey + "\r\n"), std::string::npos);

    // A second connect in the same run needs no new activation.
    EXPECT_EQ(extensions->requests.size(), 1u);
}

// The entry is recognised by its provider ID, not by its address: "old.example" is overwritten
// with the host of pl-1 and the number of saved configurations stays at one. The explicit
// loadManager() is needed because the load in SetUp ran before this entry existed.
TEST_F(VPNControllerTest, ReusesTheSavedConfigurationOfThisExtension) {
    saveOther(extensionBundleID, "old.example");
    QCoro::waitFor(controller->loadManager());
    ASSERT_TRUE(controller->manager());
    connectTunnel("pl-1");

    const auto managers = savedManagers();
    ASSERT_EQ(managers.size(), 1u);
    const auto protocol = managers[0]->protocolConfiguration();
    ASSERT_TRUE(protocol);
    EXPECT_EQ(protocol->serverAddress, serverHost("pl-1"));
    EXPECT_EQ(std::get<std::string>(protocol->providerConfiguration->at("serverID")), "pl-1");
}

// An entry with another provider ID is neither adopted nor changed. The controller has no manager
// after the load, and connecting adds a second configuration behind the untouched first one.
TEST_F(VPNControllerTest, CreatesAConfigurationWhenOnlyOtherProvidersHaveOne) {
    saveOther("com.example.other", "other.example");
    QCoro::waitFor(controller->loadManager());
    EXPECT_FALSE(controller->manager());
    connectTunnel("us-1");

    const auto managers = savedManagers();
    ASSERT_EQ(managers.size(), 2u);
    EXPECT_EQ(managers[0]->protocolConfiguration()->providerBundleIdentifier, "com.example.other");
    EXPECT_EQ(managers[0]->protocolConfiguration()->serverAddress, "other.example");
    EXPECT_EQ(managers[1]->protocolConfiguration()->providerBundleIdentifier, extensionBundleID);
}

TEST_F(VPNControllerTest, EachFailureShowsItsMessageAndEndsNotBusy) {
    const Error refusedActivation{"OSSystemExtensionErrorDomain", 10, "Запрещено политикой системы"};
    const Error preferences{vpn::kVPNErrorDomain, 5, "Сохранение настроек VPN запрещено"};
    const Error startRefused{vpn::kVPNErrorDomain, 1, "Конфигурация VPN недействительна"};
    // One failure case: arrange breaks something, the toggle runs, and undo repairs it for the
    // next row. An empty activationAnswer means that a request, if one is made, simply completes.
    struct Row {
        const char* name;
        QString serverID;
        std::function<void()> arrange;
        std::function<void()> activationAnswer;
        QString message;
        std::function<void()> undo;
    };
    // The rows share one controller, so their order counts. The two activation failures come
    // first, while activation is still outstanding and a request is made. "unknown server" then
    // lets its request complete, after which the later rows get past activation without a new one.
    // A new activation row belongs at the top.
    const std::vector<Row> rows = {
        {"activation fails", "auto", [] {}, [&] { extensions->fail(refusedActivation); },
         QString::fromStdString(refusedActivation.localizedDescription), [] {}},
        {"activation after restart", "auto", [] {},
         [&] { extensions->finish(RequestResult::willCompleteAfterReboot); },
         "Перезагрузите Mac для завершения обновления расширения TaviVPN.", [] {}},
        {"unknown server", "xx-1", [] {}, {}, "Этот сервер ещё не готов", [] {}},
        {"no access key", "auto", [&] { store.deleteAccessKey(); }, {}, "Войдите по email в настройках",
         [&] { ASSERT_TRUE(store.saveAccessKey(QString::fromStdString(test::kAccessKey))); }},
        {"saving fails", "auto", [&] { framework.failPreferences(preferences); }, {},
         QString::fromStdString(preferences.localizedDescription), [&] { framework.failPreferences(std::nullopt); }},
        {"key cannot be read back", "auto", [&] { keychain.failReadBack = true; }, {}, "Код подключения недоступен",
         [&] { keychain.failReadBack = false; }},
        {"start refused", "auto", [&] { framework.refuseStarts(startRefused); }, {},
         QString::fromStdString(startRefused.localizedDescription), [&] { framework.refuseStarts(std::nullopt); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared so that the message checked below must come from this row and not from the one
        // before.
        controller->setErrorMessage(std::nullopt);
        row.arrange();
        const auto before = extensions->requests.size();
        auto running = test::start(controller->toggleConnection(row.serverID, *model));
        // Picks the row's own answer, or a plain completion if it has none, and calls it at once.
        // Without an answer the toggle would stay suspended until the wait below times out.
        if (extensions->requests.size() > before)
            (row.activationAnswer ? row.activationAnswer : [&] { extensions->finish(RequestResult::completed); })();
        ASSERT_TRUE(QTest::qWaitFor([&] { return running->done(); }, 20000));
        EXPECT_EQ(controller->errorMessageText(), row.message);
        EXPECT_FALSE(controller->busy());
        EXPECT_EQ(controller->status(), VPNStatus::disconnected);
        EXPECT_EQ(controller->statusText(), "Не подключено");
        row.undo();
    }
    // The configuration saved before the refused start stays saved.
    EXPECT_EQ(savedManagers().size(), 1u);
}

TEST_F(VPNControllerTest, AModelWithoutCatalogIsRefusedBeforeAnythingIsSaved) {
    std::unique_ptr<AppModel> empty;
    {
        // Needed only while the model is being built: catalog() is still empty after the block has
        // ended.
        test::HiddenBuiltInCatalog hidden;
        empty = std::make_unique<AppModel>(settings);
    }
    ASSERT_FALSE(empty->catalog());
    controller->setErrorMessage(std::nullopt);
    auto running = test::start(controller->toggleConnection("auto", *empty));
    // Activation comes before the catalog check, so the request has to be answered before the
    // missing catalog can be reported.
    ASSERT_EQ(extensions->requests.size(), 1u);
    extensions->finish(RequestResult::completed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return running->done(); }, 20000));

    EXPECT_EQ(controller->errorMessageText(), "Каталог сервисов недоступен");
    EXPECT_FALSE(controller->busy());
    EXPECT_EQ(controller->status(), VPNStatus::disconnected);
    EXPECT_TRUE(savedManagers().empty());
}

TEST_F(VPNControllerTest, BusyDropsASecondToggleEvenWhileWaitingForApproval) {
    auto first = test::start(controller->toggleConnection("auto", *model));
    ASSERT_EQ(extensions->requests.size(), 1u);
    extensions->needsApproval();
    EXPECT_TRUE(controller->busy());
    EXPECT_EQ(controller->statusText(), "Подключаемся…");

    auto second = test::start(controller->toggleConnection("auto", *model));
    // Checked without any wait: a toggle that meets busy returns at once, with no second request
    // and no effect on the first.
    EXPECT_TRUE(second->done());
    EXPECT_EQ(extensions->requests.size(), 1u);
    EXPECT_FALSE(activation->ready());

    // Ends the first toggle, which would otherwise stay suspended on the open request. A failure
    // clears busy just as a success would, so the user can try again.
    extensions->fail(Error{"OSSystemExtensionErrorDomain", 11, "cancelled"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->done(); }, 5000));
    EXPECT_FALSE(controller->busy());
}

TEST_F(VPNControllerTest, StatusTextForEveryStatus) {
    struct Row {
        VPNStatus status;
        bool busy;
        const char* text;
        bool active;
    };
    // The busy flag turns the text for invalid and disconnected into the connecting one, because
    // the framework has not reported progress yet at that point. Connected reads the same with or
    // without it.
    const Row rows[] = {
        {VPNStatus::invalid, false, "Не подключено", false},
        {VPNStatus::invalid, true, "Подключаемся…", false},
        {VPNStatus::disconnected, false, "Не подключено", false},
        {VPNStatus::disconnected, true, "Подключаемся…", false},
        {VPNStatus::connecting, false, "Подключаемся…", true},
        {VPNStatus::connected, false, "Подключено", true},
        {VPNStatus::connected, true, "Подключено", true},
        {VPNStatus::reasserting, false, "Подключаемся…", true},
        {VPNStatus::disconnecting, true, "Отключаемся…", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.status));
        EXPECT_EQ(VPNController::statusText(row.status, row.busy), QString::fromUtf8(row.text));
    }
    // The text ends in the single character U+2026, not in three dots, which look alike in an
    // editor but would not compare equal.
    EXPECT_EQ(QStringLiteral("Подключаемся…").back(), QChar(0x2026));

    // The live path: disconnected, connected, then a disconnect.
    EXPECT_EQ(controller->statusText(), "Не подключено");
    EXPECT_FALSE(controller->isActive());
    connectTunnel();
    // The tunnel is up, so this toggle disconnects, and no activation answer is needed.
    toggle("auto", std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->status() == VPNStatus::disconnected; }, 10000));
    EXPECT_FALSE(controller->isActive());
    EXPECT_EQ(controller->statusText(), "Не подключено");
}

TEST_F(VPNControllerTest, RatesFromTheRealProviderCounters) {
    connectTunnel();
    timer->fire();
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->previousTraffic().has_value(); }, 5000));
    EXPECT_FALSE(controller->hasTrafficSample());  // a baseline only

    // 12,500 bytes of IPv4 arrive during one second of the provider's clock.
    peer.sendInbound(test::frame(test::ipPacket(1250)), 10);
    // The tick must wait until the ten packets have passed through the provider. An earlier
    // snapshot could hold only some of them and give a lower rate.
    ASSERT_TRUE(framework.tunnelInterface().waitUntil(
        [&] { return framework.tunnelInterface().writtenPackets().size() == 10; }));
    // Moves the provider's clock from 100.0 to 101.0. Without this step both snapshots would carry
    // the same time and yield no rate.
    uptime = uptime + 1.0;
    timer->fire();
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->hasTrafficSample(); }, 5000));
    // 12,500 bytes are 100,000 bits, and over 1.0 s that makes 0.1 Mbps.
    EXPECT_DOUBLE_EQ(controller->downloadMbps(), 0.1);
    EXPECT_EQ(controller->uploadMbps(), 0.0);

    // Leaving connected clears the rates; a late answer is ignored.
    timer->fire();
    // The id is kept before the disconnect, because the test needs it afterwards to deliver an
    // answer to a request the controller has given up.
    const auto outstanding = controller->pendingTrafficRequest();
    toggle("auto", std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->status() == VPNStatus::disconnected; }, 10000));
    // The snapshot itself is well formed, so it is not rejected as unreadable. It must leave
    // neither a rate nor a baseline behind, or the next connection would start from old counters.
    controller->handleTrafficReply(vpn::toBytes(encodeTrafficSnapshot({"S", 200, 1, 1})), *outstanding);
    EXPECT_EQ(controller->downloadMbps(), 0.0);
    EXPECT_FALSE(controller->hasTrafficSample());
    EXPECT_FALSE(controller->previousTraffic());
    timer->fire();
    EXPECT_FALSE(controller->pendingTrafficRequest());  // nothing is sent while not connected
}

TEST_F(VPNControllerTest, SampleRules) {
    connectTunnel();
    const std::string s = "11111111-1111-4111-8111-111111111111";
    const std::string other = "22222222-2222-4222-8222-222222222222";

    answerTick(TrafficSnapshot{s, 10.0, 0, 0});
    EXPECT_FALSE(controller->hasTrafficSample());

    // 1,250,000 bytes in exactly 1.0 s.
    answerTick(TrafficSnapshot{s, 11.0, 1'250'000, 250'000});
    EXPECT_TRUE(controller->hasTrafficSample());
    // 1,250,000 bytes times 8 are 10,000,000 bits in one second, so 10 Mbps down. The 250,000
    // bytes sent give 2 Mbps in the same way.
    EXPECT_EQ(controller->downloadMbps(), 10.0);
    EXPECT_EQ(controller->uploadMbps(), 2.0);

    struct Row {
        const char* name;
        std::optional<std::string> reply;
        bool sample;
        bool baselineKept;  // previousTraffic present afterwards
    };
    // Each row builds on the reply before it. The first repeats time 11.0, an interval of zero.
    // The gap row is 16.5 - 11.5 = 5.0 s, so exactly five seconds is already too long. The next
    // comes only 0.5 s later but its counters drop from 9,500,000 to 1. Readable replies leave a
    // baseline for the next tick even when they give no sample, while unreadable or absent ones
    // remove it. Inserting or moving a row changes the intervals of those after it.
    const Row invalid[] = {
        {"equal times", encodeTrafficSnapshot({s, 11.0, 2'000'000, 300'000}), false, true},
        {"new session", encodeTrafficSnapshot({other, 11.5, 9'000'000, 900'000}), false, true},
        {"five-second gap", encodeTrafficSnapshot({other, 16.5, 9'500'000, 950'000}), false, true},
        {"counters going back", encodeTrafficSnapshot({other, 17.0, 1, 1}), false, true},
        {"not JSON", std::string("{not json"), false, false},
        {"a member missing", std::string(R"({"session":"x","time":1.0,"received":1})"), false, false},
        {"no data", std::nullopt, false, false},
    };
    for (const auto& row : invalid) {
        SCOPED_TRACE(row.name);
        answerTick(row.reply);
        EXPECT_EQ(controller->hasTrafficSample(), row.sample);
        EXPECT_EQ(controller->previousTraffic().has_value(), row.baselineKept);
        // Only hasTrafficSample() tells whether the rates are current. The numbers stay at their
        // last valid values, so a reader must check the flag first.
        EXPECT_EQ(controller->downloadMbps(), 10.0);  // rates keep their values
        EXPECT_FALSE(controller->pendingTrafficRequest());
    }

    // Just under five seconds is still a sample.
    answerTick(TrafficSnapshot{s, 100.0, 0, 0});
    // The interval is 4.999 s, just inside the limit. The counters did not move, which is still a
    // valid sample with a rate of zero, unlike having no sample.
    answerTick(TrafficSnapshot{s, 104.999, 0, 0});
    EXPECT_TRUE(controller->hasTrafficSample());
    EXPECT_EQ(controller->downloadMbps(), 0.0);

    // A request that outlives its tick: the next tick marks the sample stale
    // and the late answer is dropped.
    timer->fire();
    const QString late = *controller->pendingTrafficRequest();
    // The second tick opens a new request with its own id, which takes the place of the unanswered
    // one.
    timer->fire();
    EXPECT_FALSE(controller->hasTrafficSample());
    const auto baseline = controller->previousTraffic();
    // This answer would otherwise qualify: same session, 0.501 s after the baseline at 104.999,
    // counters growing. Only its outdated id keeps it out, so the baseline must not move.
    controller->handleTrafficReply(vpn::toBytes(encodeTrafficSnapshot({s, 105.5, 10, 10})), late);
    EXPECT_EQ(controller->previousTraffic(), baseline);
    // The late answer must not close the newer request either, or the real answer to that one
    // would be dropped in turn.
    EXPECT_TRUE(controller->pendingTrafficRequest());
    EXPECT_NE(*controller->pendingTrafficRequest(), late);
}

}  // namespace
}  // namespace tavi
