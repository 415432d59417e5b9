// The settings screen: the countdown, the controls table, the device rows,
// and the view model against the real account controller.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <set>
#include <string>

#include "TaviVPN/screens/window/device_row.h"
#include "TaviVPN/screens/window/resend_countdown.h"
#include "TaviVPN/screens/window/settings_controls.h"
#include "TaviVPN/screens/window/settings_view_model.h"
#include "window_controllers.h"

namespace tavi::screens {
namespace {

using Names = std::set<std::string>;

// The controls that are usable (and "connectShown" when that one is shown).
Names usable(const SettingsControls& c) {
    // Comparing whole sets catches a control that is wrongly enabled as well as one that is
    // missing. The connect button adds two separate names, because it can be shown while disabled.
    Names names;
    if (c.emailFieldEnabled) names.insert("email");
    if (c.requestCodeEnabled) names.insert("requestCode");
    if (c.verifyEnabled) names.insert("verify");
    if (c.otherEmailEnabled) names.insert("otherEmail");
    if (c.resendEnabled) names.insert("resend");
    if (c.connectDeviceShown) names.insert("connectShown");
    if (c.connectDeviceEnabled) names.insert("connect");
    if (c.signOutEnabled) names.insert("signOut");
    return names;
}

// Rounding goes up, towards positive infinity: 29'001 ms gives 30 and 1 ms gives 1, so the
// countdown does not reach 0 while time is left. Below zero the same rule turns -1 into 0 and
// -1'500 into -1, and the title offers sending again for zero and for negative values alike.
TEST(ResendCountdownTest, SecondsLeftRoundUpAndTheTitleFollows) {
    // A fixed moment in UTC keeps the table independent of the real clock and the local time zone.
    const QDateTime now(QDate(2025, 3, 1), QTime(12, 0), Qt::UTC);
    struct Case {
        qint64 retryInMs;
        int seconds;
        const char* title;
    };
    const Case cases[] = {
        {60'000, 60, "Повторить через 60 с"},
        {29'001, 30, "Повторить через 30 с"},
        {1'001, 2, "Повторить через 2 с"},
        {1'000, 1, "Повторить через 1 с"},
        {1, 1, "Повторить через 1 с"},
        {0, 0, "Отправить код ещё раз"},
        {-1, 0, "Отправить код ещё раз"},
        {-1'500, -1, "Отправить код ещё раз"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retryInMs);
        const int seconds = secondsLeft(now.addMSecs(c.retryInMs), now);
        EXPECT_EQ(seconds, c.seconds);
        EXPECT_EQ(resendTitle(seconds), QString::fromUtf8(c.title));
    }
    // The controller's initial retryAt, the distant past.
    const int longAgo = secondsLeft(QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC), now);
    // The gap is about 64 billion seconds, more than a 32-bit int can hold. The result must still
    // come out negative, because a wrapped positive number would show a countdown and block
    // resending.
    EXPECT_LT(longAgo, 0);
    EXPECT_EQ(resendTitle(longAgo), QStringLiteral("Отправить код ещё раз"));
}

// Every row feeds one SettingsState to settingsControls and compares the complete set of usable
// controls, so a rule changed for one control also shows up in rows written for another.
TEST(SettingsControlsTest, EnablingPerAccountStateBusyVpnAndTypedText) {
    using S = AccountState;
    struct Case {
        const char* what;
        SettingsState state;
        Names expected;
    };
    // The defaults describe a filled-in form with no obstacle: an e-mail, a six-character code, no
    // countdown and this machine not listed. A row therefore spells out just the values it is
    // about.
    auto st = [](S account, bool busy, bool vpn, const char* email = "a@b.ru", const char* code = "123456",
                 int seconds = 0, bool listed = false) {
        return SettingsState{account, busy, vpn, QString::fromUtf8(email), QString::fromUtf8(code), seconds, listed};
    };
    // Busy switches off every control, leaving at most the connect button visible. VPN use is
    // narrower: it blocks requesting and verifying a code, connecting and signing out, but typing
    // the e-mail, going back and resending stay possible. The code is judged by its raw length
    // alone, so a space with five digits counts as six characters and letters pass too.
    const Case cases[] = {
        {"signed out", st(S::SignedOut, false, false), {"email", "requestCode"}},
        {"signed out, any text", st(S::SignedOut, false, false, " x"), {"email", "requestCode"}},
        {"signed out, no e-mail", st(S::SignedOut, false, false, ""), {"email"}},
        {"signed out, busy", st(S::SignedOut, true, false), {}},
        {"signed out, VPN in use", st(S::SignedOut, false, true), {"email"}},
        {"code sent", st(S::CodeSent, false, false), {"verify", "otherEmail", "resend"}},
        {"code sent, 5 characters", st(S::CodeSent, false, false, "a", "12345"), {"otherEmail", "resend"}},
        {"code sent, 7 characters", st(S::CodeSent, false, false, "a", "1234567"), {"otherEmail", "resend"}},
        {"code sent, space and 5 digits", st(S::CodeSent, false, false, "a", " 12345"), {"verify", "otherEmail", "resend"}},
        {"code sent, 6 letters", st(S::CodeSent, false, false, "a", "abcdef"), {"verify", "otherEmail", "resend"}},
        {"code sent, countdown running", st(S::CodeSent, false, false, "a", "123456", 1), {"verify", "otherEmail"}},
        {"code sent, countdown passed", st(S::CodeSent, false, false, "a", "123456", -3), {"verify", "otherEmail", "resend"}},
        {"code sent, busy", st(S::CodeSent, true, false), {}},
        {"code sent, VPN in use", st(S::CodeSent, false, true), {"otherEmail", "resend"}},
        {"signed in, this machine missing", st(S::SignedIn, false, false), {"connectShown", "connect", "signOut"}},
        {"signed in, this machine listed", st(S::SignedIn, false, false, "", "", 0, true), {"signOut"}},
        {"signed in, busy", st(S::SignedIn, true, false), {"connectShown"}},
        {"signed in, VPN in use", st(S::SignedIn, false, true), {"connectShown"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(usable(settingsControls(c.state)), c.expected);
    }
}

// Trimming touches the ends only: the space inside "12 34" survives, so the code is not reduced to
// its digits.
TEST(SettingsControlsTest, SentCodeIsTrimmedOfWhiteSpaceAndLineBreaks) {
    EXPECT_EQ(verificationCode(QStringLiteral(" 12345")), QStringLiteral("12345"));
    EXPECT_EQ(verificationCode(QStringLiteral("\t123456\r\n")), QStringLiteral("123456"));
    EXPECT_EQ(verificationCode(QStringLiteral("12 34")), QStringLiteral("12 34"));
}

// Two rules meet in the last flag of a row. Busy blocks revoking for every device, while VPN use
// blocks it just for the row that is this machine: with D1 registered and the VPN in use, D1 gets
// false and D2 keeps true.
TEST(DeviceRowTest, ThisMachineIsMarkedAndRevocableOnlyWhenTheVpnIsIdle) {
    const QList<AccountDevice> devices{{QStringLiteral("D1"), QStringLiteral("Mac"), 0},
                                       {QStringLiteral("D2"), QStringLiteral("Ноутбук"), 0}};
    struct Case {
        const char* what;
        // A null string means this machine has no registration, and then no row may be marked. D9
        // covers the other way to get no mark: an id that is absent from the list.
        QString thisDevice;
        bool busy;
        bool vpnInUse;
        // Name and title are separate fields: the name stays as the account gives it, and the
        // title adds the suffix for this machine.
        std::vector<DeviceRow> rows;
    };
    const Case cases[] = {
        {"not registered", QString(), false, false,
         {{"D1", "Mac", "Mac", false, true}, {"D2", "Ноутбук", "Ноутбук", false, true}}},
        {"registered", QStringLiteral("D1"), false, false,
         {{"D1", "Mac", "Mac · это устройство", true, true}, {"D2", "Ноутбук", "Ноутбук", false, true}}},
        {"registered, VPN in use", QStringLiteral("D1"), false, true,
         {{"D1", "Mac", "Mac · это устройство", true, false}, {"D2", "Ноутбук", "Ноутбук", false, true}}},
        {"busy", QStringLiteral("D1"), true, false,
         {{"D1", "Mac", "Mac · это устройство", true, false}, {"D2", "Ноутбук", "Ноутбук", false, false}}},
        {"registered elsewhere", QStringLiteral("D9"), false, true,
         {{"D1", "Mac", "Mac", false, true}, {"D2", "Ноутбук", "Ноутбук", false, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SettingsState state;
        state.account = AccountState::SignedIn;
        state.busy = c.busy;
        state.vpnInUse = c.vpnInUse;
        EXPECT_EQ(deviceRows(devices, c.thisDevice, state), c.rows);
        // D1 is the one id in the table that is both set and present in the list, so the
        // comparison yields the expected answer for each case.
        EXPECT_EQ(listsThisDevice(devices, c.thisDevice), c.thisDevice == QStringLiteral("D1"));
    }
    SettingsState signedIn;
    signedIn.account = AccountState::SignedIn;
    // Checks the keys of the map by name. A missing key would yield an empty string or false
    // instead of an error, so the row is chosen to have a non-empty title and both flags true.
    const auto variant = deviceRows(devices, QStringLiteral("D1"), signedIn)[0].toVariant();
    EXPECT_EQ(variant.value(QStringLiteral("title")).toString(), QStringLiteral("Mac · это устройство"));
    EXPECT_TRUE(variant.value(QStringLiteral("isThisDevice")).toBool());
    EXPECT_TRUE(variant.value(QStringLiteral("revokeEnabled")).toBool());
}

// Starts each test signed out, with the screen attached to a fresh VPN controller and a fresh
// account controller.
class SettingsViewModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        screen.setVpn(controllers.vpn.get());
        screen.setAccount(controllers.account.get());
    }

    // Must be declared before screen: members are destroyed in reverse order, so the controllers
    // outlive the view model that points to them and whose clock reads from them.
    test::WindowControllers controllers;
    // The clock is a callback that reads controllers.now at every call, so the time can be changed
    // after the screen is built.
    SettingsViewModel screen{[this] { return controllers.now; }};
};

// The line under the settings: the build's version, the project's own, as
// QML reads it.
TEST_F(SettingsViewModelTest, VersionLineNamesTheProjectVersion) {
    // The macro has to expand to a string literal, since it is joined to the text before it at
    // compile time. Reading through property() also checks that the name is visible to the
    // meta-object system.
    EXPECT_EQ(screen.property("versionText").toString(), QStringLiteral("TaviVPN · " TAVI_TEST_PROJECT_VERSION));
}

TEST_F(SettingsViewModelTest, CodeFormFollowsTheChallengeAndOtherEmailGoesBack) {
    EXPECT_EQ(screen.state(), AccountState::SignedOut);
    EXPECT_FALSE(screen.countdownRunning());
    EXPECT_FALSE(screen.requestCodeEnabled());
    // Text without an @ is enough to enable the request: the form checks that something was typed,
    // not that it is a valid address.
    screen.setEmail(QStringLiteral("user example"));
    EXPECT_TRUE(screen.requestCodeEnabled());

    // Setting the challenge directly moves the screen to CodeSent without a network request, so
    // the rest of the test is immediate.
    controllers.account->setChallengeID(QStringLiteral("ch-1"));
    controllers.account->setMessage(QStringLiteral("Неверный код"));
    EXPECT_EQ(screen.state(), AccountState::CodeSent);
    // This follows the CodeSent state, not the time left: it is true here although resending is
    // already enabled, because retryAt still has its initial value in the past.
    EXPECT_TRUE(screen.countdownRunning());
    EXPECT_EQ(screen.codeSentText(), QStringLiteral("Код отправлен на user example"));
    EXPECT_FALSE(screen.emailFieldEnabled());
    EXPECT_FALSE(screen.requestCodeEnabled());
    EXPECT_TRUE(screen.resendEnabled());
    EXPECT_EQ(screen.resendTitle(), QStringLiteral("Отправить код ещё раз"));
    EXPECT_EQ(screen.message(), QStringLiteral("Неверный код"));

    screen.setCode(QStringLiteral("12345"));
    EXPECT_FALSE(screen.verifyEnabled());
    screen.setCode(QStringLiteral(" 12345"));
    EXPECT_TRUE(screen.verifyEnabled());

    // Going back drops all that belonged to the challenge, meaning its id, the message and the
    // typed code, but keeps the e-mail so that it can be corrected instead of typed again.
    screen.otherEmail();
    EXPECT_EQ(screen.state(), AccountState::SignedOut);
    EXPECT_FALSE(screen.countdownRunning());
    EXPECT_FALSE(controllers.account->challengeID());
    EXPECT_FALSE(screen.hasMessage());
    EXPECT_EQ(screen.code(), QString());
    EXPECT_EQ(screen.email(), QStringLiteral("user example"));
    EXPECT_TRUE(screen.emailFieldEnabled());
}

TEST_F(SettingsViewModelTest, VpnInUseLocksAccessChangesAndShowsTheHint) {
    screen.setEmail(QStringLiteral("a@b.ru"));
    EXPECT_FALSE(screen.vpnInUse());
    controllers.setStatus(vpn::VPNStatus::connected);
    EXPECT_TRUE(screen.vpnInUse());
    EXPECT_EQ(screen.hintText(), QStringLiteral("Для изменения доступа отключите TaviVPN."));
    EXPECT_FALSE(screen.requestCodeEnabled());
    // Calls the action directly, as if the disabled button had been bypassed: the action must
    // check the condition itself and leave the account idle.
    screen.requestCode();
    EXPECT_FALSE(controllers.account->busy());

    controllers.setStatus(vpn::VPNStatus::disconnected);
    EXPECT_FALSE(screen.vpnInUse());
    EXPECT_TRUE(screen.requestCodeEnabled());
}

// A click on a control that is hidden or disabled starts no operation.
TEST_F(SettingsViewModelTest, ActionsOfUnusableControlsStartNothing) {
    // The screen is signed out with empty fields, so each of these calls belongs to another state
    // or lacks its input. A single busy check afterwards covers them all.
    screen.verify();
    screen.resend();
    screen.otherEmail();
    screen.connectThisDevice();
    screen.revoke(QStringLiteral("D1"));
    screen.signOut();
    screen.requestCode();  // no e-mail typed
    EXPECT_FALSE(controllers.account->busy());

    screen.setEmail(QStringLiteral("a@b.ru"));
    controllers.account->setChallengeID(QStringLiteral("ch-1"));
    // Seven characters, one too many, keep verification off even though a challenge now exists.
    screen.setCode(QStringLiteral("1234567"));
    screen.verify();
    screen.requestCode();  // hidden while a code is pending
    EXPECT_FALSE(controllers.account->busy());
}

// An enabled click starts the operation; while it runs every account control
// is off, and its failure shows below the form.
TEST_F(SettingsViewModelTest, RequestingACodeLocksTheFormUntilTheOutcome) {
    screen.setEmail(QStringLiteral("a@b.ru"));
    QSignalSpy changed(&screen, &SettingsViewModel::viewChanged);
    screen.requestCode();
    // Fatal on purpose: if no operation had started, the wait below would end at once and the
    // later checks would say nothing about a request.
    ASSERT_TRUE(controllers.account->busy());
    EXPECT_TRUE(screen.busy());
    // At least one signal is required, not an exact number, since a single operation may change
    // several values.
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(usable(screen.controls()), Names{});

    // No API server answers here: the request fails.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controllers.account->busy(); }, 10000));
    // After the failure the screen is back to its starting state with the e-mail kept, so the
    // request is enabled again and the user can retry with the reason in view.
    EXPECT_FALSE(screen.busy());
    EXPECT_TRUE(screen.hasMessage());
    EXPECT_FALSE(screen.message().isEmpty());
    EXPECT_TRUE(screen.requestCodeEnabled());
}

TEST_F(SettingsViewModelTest, WithoutAnAccountControllerNothingIsUsable) {
    // Detaches the controller that SetUp attached, so this also covers losing an account
    // controller and not just starting without one.
    screen.setAccount(nullptr);
    screen.setEmail(QStringLiteral("a@b.ru"));
    EXPECT_EQ(usable(screen.controls()), Names{});
    screen.requestCode();
    // Showing the screen must cope with the null controller as well; the check on the detached one
    // then proves that it was not reached.
    screen.shown();
    EXPECT_FALSE(controllers.account->busy());
}

}  // namespace
}  // namespace tavi::screens
