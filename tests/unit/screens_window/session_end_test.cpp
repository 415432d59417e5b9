// A session that ends without the user asking: the reason the service kept
// reaches the panel's error line, the window's alert and one notification;
// a stop that was asked for (no reason kept) shows nothing.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "TaviVPN/screens/menu_bar_content_model.h"
#include "TaviVPN/screens/window/connection_view_model.h"
#include "TaviVPN/vpn/session_end_reporter.h"
#include "shared/provider_errors.h"
#include "window_controllers.h"

namespace tavi::screens {
namespace {

using vpn::VPNStatus;

const char* const kRefused = "Доступ отклонён. Войдите по email в настройках и проверьте срок доступа.";
const char* const kSilent = "Сервер не отвечает";

// Both view models are attached to the same VPN controller and application model, so one error set
// on the controller can be checked on two surfaces at once.
struct Screens {
    explicit Screens(test::WindowControllers& c) {
        window.setVpn(c.vpn.get());
        window.setModel(c.model.get());
        panel.setVpn(c.vpn.get());
        panel.setModel(c.model.get());
    }
    ConnectionViewModel window;
    MenuBarContentModel panel;
};

// Each case replays a list of statuses through the fake framework, then compares the controller,
// the panel, the window and the reporter's signal with one expected text. For example, connecting
// then disconnected with kRefused kept must show kRefused everywhere and emit reported once.
TEST(SessionEndReporterTest, ShowsTheKeptReasonOnlyWhenASessionEndedUnasked) {
    struct Case {
        const char* name;
        std::vector<VPNStatus> path;  // statuses the service reports, in order
        const char* kept;             // the service's last disconnect error (null: none)
        // An empty string, not null, means nothing is shown: the checks below convert it and
        // branch on isEmpty().
        const char* shown;            // error line and alert text (empty: none)
    };
    // A kept reason alone is not enough to show something. With reasserting the session has not
    // ended, with kCancelled the ending was requested, and going from invalid to disconnected
    // there was no active session to end. Those three rows keep a reason and still expect silence.
    const Case cases[] = {
        {"start refused by the server", {VPNStatus::connecting, VPNStatus::disconnected}, kRefused, kRefused},
        {"server fell silent", {VPNStatus::connecting, VPNStatus::connected, VPNStatus::disconnected}, kSilent,
         kSilent},
        {"ended as invalid", {VPNStatus::connected, VPNStatus::invalid}, kSilent, kSilent},
        {"reconnecting is still active", {VPNStatus::connected, VPNStatus::reasserting}, kSilent, ""},
        {"user's stop", {VPNStatus::connected, VPNStatus::disconnecting, VPNStatus::disconnected}, nullptr, ""},
        {"user's stop while connecting", {VPNStatus::connecting, VPNStatus::disconnecting, VPNStatus::disconnected},
         provider_errors::kCancelled, ""},
        {"stale reason, no session", {VPNStatus::invalid, VPNStatus::disconnected}, kSilent, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Controllers, view models and reporter are rebuilt for each case, so an error or status
        // left by one row cannot satisfy the next.
        test::WindowControllers controllers;
        Screens screens(controllers);
        // The reporter has to exist before the first status is sent, since it judges an ending by
        // the statuses that came before it.
        SessionEndReporter reporter(*controllers.vpn);
        QSignalSpy reported(&reporter, &SessionEndReporter::reported);
        auto& session = *controllers.framework.manager->session;
        // Set before the path is replayed: the fake answers the question at once, so a reason
        // stored after the disconnect would come too late.
        if (c.kept) session.lastDisconnectError = std::optional(appError(c.kept));
        for (VPNStatus status : c.path) controllers.setStatus(status);
        // Lets work queued on the event loop by the status changes finish before the results are
        // read.
        QCoreApplication::processEvents();

        const QString shown = QString::fromUtf8(c.shown);
        EXPECT_EQ(controllers.vpn->errorMessageText(), shown);
        EXPECT_EQ(screens.panel.errorText(), shown);
        EXPECT_EQ(screens.panel.hasError(), !shown.isEmpty());
        EXPECT_EQ(screens.window.alertShown(), !shown.isEmpty());
        if (!shown.isEmpty()) EXPECT_EQ(screens.window.alertText(), shown);
        // The fatal check guarantees that the signal list has an entry before at(0) reads it in
        // the cases that expect a text. Exactly one is required, so a duplicate notification fails
        // too.
        ASSERT_EQ(reported.count(), shown.isEmpty() ? 0 : 1);
        if (!shown.isEmpty()) EXPECT_EQ(reported.at(0).at(0).toString(), shown);
    }
}

TEST(SessionEndReporterTest, ANewReasonReplacesAnUndismissedErrorAndDismissingClearsIt) {
    test::WindowControllers controllers;
    Screens screens(controllers);
    SessionEndReporter reporter(*controllers.vpn);
    // Stands for an error that is already on screen when the session ends; the later reason has to
    // overwrite it instead of waiting for it to be dismissed.
    controllers.vpn->setErrorMessage(QStringLiteral("Расширение не установлено"));
    controllers.framework.manager->session->lastDisconnectError = std::optional(appError(kRefused));
    controllers.setStatus(VPNStatus::connecting);
    controllers.setStatus(VPNStatus::disconnected);
    QCoreApplication::processEvents();
    EXPECT_EQ(screens.window.alertText(), QString::fromUtf8(kRefused));

    // Dismissing in the window must also clear the panel, which holds only if both read the same
    // message on the controller and not copies of their own.
    screens.window.dismissAlert();
    EXPECT_FALSE(screens.window.alertShown());
    EXPECT_FALSE(screens.panel.hasError());
}

// The answer about an ending arrives after the user has started the next
// session: the old reason must not pop up over the new attempt.
TEST(SessionEndReporterTest, AnAnswerForAnEarlierSessionIsDropped) {
    test::WindowControllers controllers;
    Screens screens(controllers);
    SessionEndReporter reporter(*controllers.vpn);
    QSignalSpy reported(&reporter, &SessionEndReporter::reported);
    auto& session = *controllers.framework.manager->session;
    // Holds the answer back, so the test decides at which point between two sessions it arrives.
    session.answerLater = true;
    controllers.setStatus(VPNStatus::connected);
    controllers.setStatus(VPNStatus::disconnected);
    // Shows that the ending did ask its question, so pendingFetch is filled before it is called
    // below.
    ASSERT_EQ(session.fetches, 1);
    controllers.setStatus(VPNStatus::connecting);
    // The reason itself is one that would normally be shown; only its arrival after connecting
    // makes it out of date.
    session.pendingFetch(std::optional(appError(kSilent)));
    QCoreApplication::processEvents();
    EXPECT_EQ(reported.count(), 0);
    EXPECT_FALSE(screens.window.alertShown());
    EXPECT_FALSE(screens.panel.hasError());
}

// Asking failed (the service went away): nothing is shown, the failure is
// logged, and the next ending is reported again.
TEST(SessionEndReporterTest, AFailedQuestionShowsNothingAndTheNextEndingIsReported) {
    test::WindowControllers controllers;
    SessionEndReporter reporter(*controllers.vpn);
    QSignalSpy reported(&reporter, &SessionEndReporter::reported);
    auto& session = *controllers.framework.manager->session;
    // The failure sits in the outer Result, so this means the question went unanswered, which
    // differs from an answer saying there is no reason.
    session.lastDisconnectError = std::unexpected(appError("Служба не отвечает"));
    controllers.setStatus(VPNStatus::connected);
    controllers.setStatus(VPNStatus::disconnected);
    QCoreApplication::processEvents();
    EXPECT_EQ(reported.count(), 0);
    EXPECT_FALSE(controllers.vpn->errorMessage());

    // The same reporter goes through a second full session. If the failed question left it waiting
    // for an answer, this ending would be lost and the count would stay at 0.
    session.lastDisconnectError = std::optional(appError(kSilent));
    controllers.setStatus(VPNStatus::connected);
    controllers.setStatus(VPNStatus::disconnected);
    QCoreApplication::processEvents();
    ASSERT_EQ(reported.count(), 1);
    EXPECT_EQ(controllers.vpn->errorMessageText(), QString::fromUtf8(kSilent));
}

}  // namespace
}  // namespace tavi::screens
