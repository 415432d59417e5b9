// What tavictl tells the user when the service cannot be used and when the
// activation needs approval: the cause, the remedy on this system, and the
// platform's own text.

#include <QLocalSocket>

#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TaviVPN/tavictl/cli_alert_presenter.h"
#include "TaviVPN/tavictl/service_access.h"

namespace tavi::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Pairs one error with the command its text must contain. Rows that leave platformText at its
// default also require the error's own description, word for word.
struct Case {
    Error error;
    const char* remedy;
    bool platformText = true;  // Qt's text follows
};

// Not found and refused both mean that nothing is listening, so they share the start command.
// Denied access comes either as a socket code or as EACCES in another domain, and both must lead
// to the same group remedy. The timeout row has Cyrillic letters and a percent sign, which must
// come through the text unchanged.
TEST(ServiceProblemText, NamesTheCauseTheRemedyAndKeepsThePlatformsText) {
    const Case cases[] = {
        {{"QLocalSocket", QLocalSocket::ServerNotFoundError, "QLocalSocket::connectToServer: Invalid name"},
         "sudo systemctl start tavitunnel.service", false},
        {{"QLocalSocket", QLocalSocket::ConnectionRefusedError, "QLocalSocket::connectToServer: Connection refused"},
         "sudo systemctl start tavitunnel.service", false},
        {{"QLocalSocket", QLocalSocket::SocketAccessError, "QLocalSocket::connectToServer: Permission denied"},
         "sudo usermod -aG tavivpn $USER"},
        {{"NSPOSIXErrorDomain", EACCES, "Only root and members of the group tavivpn may use the tunnel service"},
         "sudo usermod -aG tavivpn $USER"},
        {{"QLocalSocket", QLocalSocket::SocketTimeoutError, "Служба туннеля не ответила за 5 с (100%)."},
         "systemctl status tavitunnel.service"},
    };
    for (const auto& c : cases) {
        const QString text = serviceProblemText(c.error, QStringLiteral("/run/tavivpn/tavitunnel.sock")).toUtf8();
        EXPECT_THAT(text.toStdString(), HasSubstr(c.remedy)) << c.error;
        if (c.platformText) {
            EXPECT_THAT(text.toStdString(), HasSubstr(c.error.localizedDescription)) << c.error;
        } else {
            // Not running: the path and the remedy say it all.
            EXPECT_THAT(text.toStdString(), Not(HasSubstr("QLocalSocket"))) << c.error;
            EXPECT_THAT(text.toStdString(), HasSubstr("/run/tavivpn/tavitunnel.sock")) << c.error;
        }
    }
}

// The alert carries the macOS wording on purpose: its path through the settings must be replaced
// as a whole, not extended, so the last check looks for any leftover of it.
TEST(CliAlertPresenter, TheApprovalNoticeSpeaksOfPolkitNotTheOtherSystem) {
    const Alert approval{QStringLiteral("Разрешите сетевое расширение TaviVPN"),
                         QStringLiteral("Откройте настройки macOS → Основные → Объекты входа и расширения → "
                                        "Сетевые расширения и разрешите TaviVPN."),
                         QStringLiteral("Понятно")};
    const std::string text = CliAlertPresenter::text(approval).toStdString();
    EXPECT_THAT(text, HasSubstr("polkit"));
    EXPECT_THAT(text, HasSubstr("pkttyagent --process"));
    EXPECT_THAT(text, Not(HasSubstr("macOS")));

    // An alert that is not about the approval passes through as title, line break and explanation.
    // The exact comparison also proves that the button label is left out, since a terminal has
    // nothing to press.
    const Alert other{QStringLiteral("Заголовок"), QStringLiteral("Пояснение"), QStringLiteral("Понятно")};
    EXPECT_EQ(CliAlertPresenter::text(other), QStringLiteral("Заголовок\nПояснение"));
}

}  // namespace
}  // namespace tavi::cli
