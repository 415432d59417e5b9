// The header and the connection screen: their rules as tables, and the view
// model against the real VPN controller and application model.

#include <gtest/gtest.h>

#include <QLocale>
#include <QSignalSpy>

#include <optional>

#include "TaviVPN/screens/window/connection_screen_view.h"
#include "TaviVPN/screens/window/connection_view_model.h"
#include "TaviVPN/screens/window/header_model.h"
#include "window_controllers.h"

namespace tavi::screens {
namespace {

using vpn::VPNStatus;

TEST(HeaderModelTest, SymbolAndNameFollowTheScreenBothWays) {
    HeaderModel header;
    QSignalSpy changed(&header, &HeaderModel::settingsChanged);
    struct Case {
        bool settings;
        const char* symbol;
        const char* name;
    };
    // The first row is the state a new header starts in, so it needs no toggle. The other two rows
    // take one toggle each, which is where the two change signals counted below come from.
    const Case cases[] = {{false, "sliders", "Настройки"}, {true, "xmark", "К подключению"},
                          {false, "sliders", "Настройки"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        if (header.settings() != c.settings) header.toggle();
        EXPECT_EQ(header.settings(), c.settings);
        EXPECT_EQ(header.symbol(), QString::fromUtf8(c.symbol));
        EXPECT_EQ(header.accessibleName(), QString::fromUtf8(c.name));
    }
    EXPECT_EQ(changed.count(), 2);
    // Setting the value it already has must not emit a signal.
    header.setSettings(false);
    EXPECT_EQ(changed.count(), 2);
}

// Every status with and without a running connect, through the real
// controller: the status line, the power button, the halo and the rates row.
TEST(ConnectionViewModelTest, PowerButtonHaloAndRatesPerStatusAndBusy) {
    struct Case {
        VPNStatus status;
        bool busy;
        const char* statusText;
        const char* powerName;
        bool powerEnabled;
        double halo;
        bool ratesVisible;
    };
    // The status alone decides the button's name, the halo and the rates row; busy only disables
    // the button. The status line differs in one case: disconnected while busy already reads as
    // connecting, though the button still offers to connect. While disconnecting, the button is
    // disabled whether busy or not.
    const Case cases[] = {
        {VPNStatus::invalid, false, "Не подключено", "Подключить VPN", true, 0.06, false},
        {VPNStatus::disconnected, false, "Не подключено", "Подключить VPN", true, 0.06, false},
        {VPNStatus::disconnected, true, "Подключаемся…", "Подключить VPN", false, 0.06, false},
        {VPNStatus::connecting, false, "Подключаемся…", "Отключить VPN", true, 0.06, false},
        {VPNStatus::connecting, true, "Подключаемся…", "Отключить VPN", false, 0.06, false},
        {VPNStatus::connected, false, "Подключено", "Отключить VPN", true, 0.14, true},
        {VPNStatus::connected, true, "Подключено", "Отключить VPN", false, 0.14, true},
        {VPNStatus::reasserting, false, "Подключаемся…", "Отключить VPN", true, 0.06, false},
        {VPNStatus::disconnecting, false, "Отключаемся…", "Отключить VPN", false, 0.06, false},
        {VPNStatus::disconnecting, true, "Отключаемся…", "Отключить VPN", false, 0.06, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << static_cast<int>(c.status) << " busy " << c.busy);
        // Each row gets new controllers and a new screen, so neither a running connect nor a
        // status carries over to the next.
        test::WindowControllers controllers;
        ConnectionViewModel screen;
        screen.setVpn(controllers.vpn.get());
        screen.setModel(controllers.model.get());
        // The connect is started first and the status is then set over it, which allows any
        // pairing of the two, such as connected and still busy.
        if (c.busy) controllers.startConnecting();
        controllers.setStatus(c.status);
        // Checks the setup itself: if the controller's busy flag did not match the row, the
        // expectations below would test the wrong case.
        ASSERT_EQ(controllers.vpn->busy(), c.busy);

        EXPECT_EQ(screen.statusText(), QString::fromUtf8(c.statusText));
        EXPECT_EQ(screen.powerAccessibleName(), QString::fromUtf8(c.powerName));
        EXPECT_EQ(screen.powerEnabled(), c.powerEnabled);
        EXPECT_DOUBLE_EQ(screen.haloOpacity(), c.halo);
        EXPECT_EQ(screen.ratesVisible(), c.ratesVisible);
    }
}

TEST(ConnectionScreenViewTest, RateTextsFollowTheSampleInTheLocale) {
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    ConnectionScreenState state;
    state.status = VPNStatus::connected;
    state.downloadMbps = 12.34;
    state.uploadMbps = 0.96;

    // The rates already hold values here. The dash must come from the missing sample, not from a
    // rate of zero.
    state.hasTrafficSample = false;
    auto view = connectionScreenView(state, russian);
    EXPECT_EQ(view.downloadText, QStringLiteral("—"));
    EXPECT_EQ(view.uploadText, QStringLiteral("—"));

    state.hasTrafficSample = true;
    view = connectionScreenView(state, russian);
    EXPECT_EQ(view.downloadText, QStringLiteral("12,3"));
    // 0.96 rounds up across the whole number, and the result keeps its fraction digit.
    EXPECT_EQ(view.uploadText, QStringLiteral("1,0"));
}

TEST(ConnectionScreenViewTest, CatalogErrorLineAndAlert) {
    struct Case {
        std::optional<QString> catalogError;
        std::optional<QString> errorMessage;
        bool hasCatalogError;
        bool alertShown;
        const char* alertText;
    };
    // The alert's text falls back to a general sentence when there is no message, even while the
    // alert is hidden. A catalog error fills only its own line and does not open the alert.
    const Case cases[] = {
        {std::nullopt, std::nullopt, false, false, "Не удалось подключиться"},
        {QStringLiteral("Каталог сервисов недоступен."), std::nullopt, true, false, "Не удалось подключиться"},
        {std::nullopt, QStringLiteral("Этот сервер ещё не готов"), false, true, "Этот сервер ещё не готов"},
    };
    for (const auto& c : cases) {
        ConnectionScreenState state;
        state.catalogError = c.catalogError;
        state.errorMessage = c.errorMessage;
        const auto view = connectionScreenView(state);
        EXPECT_EQ(view.hasCatalogError, c.hasCatalogError);
        EXPECT_EQ(view.catalogError, c.catalogError.value_or(QString()));
        EXPECT_EQ(view.alertShown, c.alertShown);
        EXPECT_EQ(view.alertText, QString::fromUtf8(c.alertText));
    }
}

TEST(ConnectionViewModelTest, RatesShowADashUntilTheFirstSampleThenOneFractionDigit) {
    // The view model takes no locale from the test, so the decimal comma comes from the
    // process-wide default. It is set back at the end because later tests in this process share
    // it; the checks in between are all non-fatal, so a failure still reaches that line.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    test::WindowControllers controllers;
    ConnectionViewModel screen;
    screen.setVpn(controllers.vpn.get());
    controllers.setStatus(VPNStatus::connected);
    EXPECT_EQ(screen.downloadText(), QStringLiteral("—"));
    EXPECT_EQ(screen.uploadText(), QStringLiteral("—"));

    const std::string session = "5B0E7C1A-3F4D-4E8B-9C2A-1D6F8E0B7A43";
    // The first answer only gives the counters a starting point. A rate needs two answers, so the
    // dash stays.
    controllers.answerTraffic({session, 10.0, 0, 0});
    EXPECT_EQ(screen.downloadText(), QStringLiteral("—"));
    // 1,541,250 bytes × 8 = 12,330,000 bits in the second from 10.0 to 11.0, or 12.33 Mbit/s,
    // shown as 12,3. The upload is 250,000 × 8 = 2,000,000 bits, shown as 2,0.
    controllers.answerTraffic({session, 11.0, 1'541'250, 250'000});  // bytes in one second
    EXPECT_EQ(screen.downloadText(), QStringLiteral("12,3"));
    EXPECT_EQ(screen.uploadText(), QStringLiteral("2,0"));

    // Leaving the connected status hides the row and also brings the dash back, so an old rate
    // does not linger in the text.
    controllers.setStatus(VPNStatus::disconnecting);
    EXPECT_FALSE(screen.ratesVisible());
    EXPECT_EQ(screen.downloadText(), QStringLiteral("—"));
    QLocale::setDefault(QLocale::c());
}

// The button connects with the stored server and the model's catalog, and
// leaves an earlier error message in place; the alert's dismissal clears it.
TEST(ConnectionViewModelTest, PowerConnectsWithTheChosenServerAndKeepsTheAlertUntilDismissed) {
    test::WindowControllers controllers;
    ASSERT_TRUE(controllers.store.saveAccessKey(QString(64, QLatin1Char('a'))));
    // The same id is followed to both ends: its display name on the screen here, and the serverID
    // in the saved tunnel configuration below.
    controllers.model->setInternationalServer(QStringLiteral("pl-1"));
    ConnectionViewModel screen;
    screen.setVpn(controllers.vpn.get());
    screen.setModel(controllers.model.get());
    EXPECT_EQ(screen.serverName(), QStringLiteral("Польша"));

    // A press first leads to an activation request for the extension, which the test answers by
    // hand. The request stays pending until then, so each stage can be checked.
    screen.pressPower();
    ASSERT_EQ(controllers.extensions->requests.size(), 1u);
    controllers.failActivation("Расширение не установлено");
    EXPECT_TRUE(screen.alertShown());
    EXPECT_EQ(screen.alertText(), QStringLiteral("Расширение не установлено"));

    // This press is accepted because the failure ended the first attempt. The old message remains
    // although a new attempt is running.
    screen.pressPower();
    EXPECT_TRUE(controllers.vpn->busy());
    EXPECT_TRUE(screen.alertShown());  // not cleared by the press
    EXPECT_FALSE(screen.powerEnabled());
    screen.pressPower();  // dropped while busy
    // Still two requests, one for each accepted press; a third would mean that the press while
    // busy got through.
    ASSERT_EQ(controllers.extensions->requests.size(), 2u);

    controllers.extensions->finish(sysext::RequestResult::completed);
    controllers.model->cancelRefresh();  // the connect waits for a catalog refresh; none can reach a server here
    // The rest of the connect runs through the event loop, so the test spins it until busy ends,
    // for at most ten seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controllers.vpn->busy(); }, 10000));
    const auto protocol = controllers.framework.manager->protocolConfiguration();
    ASSERT_TRUE(protocol);
    EXPECT_EQ(protocol->providerConfiguration->at("serverID"), vpn::ConfigurationValue(std::string("pl-1")));
    EXPECT_TRUE(controllers.framework.manager->session->startOptions);

    // Even a connect that went through leaves the earlier message up. Only the dismissal removes
    // it, and it does so in the controller, after which the text returns to the fallback.
    EXPECT_TRUE(screen.alertShown());
    screen.dismissAlert();
    EXPECT_FALSE(screen.alertShown());
    EXPECT_FALSE(controllers.vpn->errorMessage());
    EXPECT_EQ(screen.alertText(), QStringLiteral("Не удалось подключиться"));
}

TEST(ConnectionViewModelTest, FollowsTheCatalogErrorAndServerOfItsModel) {
    test::WindowControllers controllers;
    ConnectionViewModel screen;
    // No VPN controller is set: the server name and the catalog error come from the model alone.
    screen.setModel(controllers.model.get());
    EXPECT_EQ(screen.serverName(), QStringLiteral("Автоматически"));
    EXPECT_FALSE(screen.hasCatalogError());
    // Attached after setModel, so that only the change of server is counted. One change must give
    // one signal.
    QSignalSpy changed(&screen, &ConnectionViewModel::viewChanged);
    controllers.model->setInternationalServer(QStringLiteral("us-1"));
    EXPECT_EQ(screen.serverName(), QStringLiteral("США"));
    EXPECT_EQ(changed.count(), 1);
}

TEST(ConnectionViewModelTest, MissingOrDestroyedControllersLeaveTheButtonInert) {
    // Declared before the controllers, so the screen outlives them, which is the situation under
    // test.
    ConnectionViewModel screen;
    EXPECT_EQ(screen.statusText(), QStringLiteral("Не подключено"));
    EXPECT_FALSE(screen.powerEnabled());
    // Without controllers both calls must return quietly instead of following a null pointer.
    screen.pressPower();
    screen.dismissAlert();

    auto controllers = std::make_unique<test::WindowControllers>();
    screen.setVpn(controllers->vpn.get());
    EXPECT_FALSE(screen.powerEnabled());  // no model to connect with
    screen.setModel(controllers->model.get());
    EXPECT_TRUE(screen.powerEnabled());

    // The spies start after both setters, so the counts below cover the destruction only.
    QSignalSpy vpnChanged(&screen, &ConnectionViewModel::vpnChanged);
    QSignalSpy modelChanged(&screen, &ConnectionViewModel::modelChanged);
    // Destroys the VPN controller and the model while the screen still refers to them. It has to
    // notice by itself, report null for both and announce each loss once.
    controllers.reset();
    EXPECT_EQ(screen.vpn(), nullptr);
    EXPECT_EQ(screen.model(), nullptr);
    EXPECT_EQ(vpnChanged.count(), 1);
    EXPECT_EQ(modelChanged.count(), 1);
    EXPECT_FALSE(screen.powerEnabled());
    // A pointer kept past the destruction would be followed here.
    screen.pressPower();
}

}  // namespace
}  // namespace tavi::screens
