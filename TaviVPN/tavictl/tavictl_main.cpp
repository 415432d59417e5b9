// tavictl: the command-line front end of TaviVPN. It builds the same
// application objects as the window application and drives them; every rule
// (sign-in, catalog, connect, rates) lives in those objects.
//
// Results go to stdout; usage, errors, progress and prompts to stderr (the
// code prompt to the terminal). Exit statuses: exit_codes.h.
// TAVITUNNEL_SOCKET names another service socket (a private tavitunnel, as
// its --socket); the default is the system service's.

#include <QCoreApplication>
#include <QTimer>

#include <memory>

#include "TaviVPN/app/application_objects.h"
#include "TaviVPN/tavictl/cli_alert_presenter.h"
#include "TaviVPN/tavictl/commands.h"
#include "TaviVPN/tavictl/console.h"
#include "TaviVPN/tavictl/exit_codes.h"
#include "platform/vpn/socket_client/socket_vpn_framework.h"
#include "tavi_build_config.h"

namespace {

using namespace tavi::cli;

QCoro::Task<> runAndExit(tavi::ApplicationObjects& app, tavi::vpn::SocketVPNFramework& framework, QString name,
                         QStringList args) {
    // A named local: g++ 12 loses a braced temporary across co_await.
    const Context context{app, framework};
    const int status = co_await runCommand(context, std::move(name), std::move(args));
    // Nothing may stay suspended past the exit.
    co_await settle(app);
    QCoreApplication::exit(status);
}

bool isHelp(const QString& arg) { return arg == "--help" || arg == "-h"; }

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication qapp(argc, argv);
    QCoreApplication::setOrganizationName("ru.tavivpn");
    QCoreApplication::setApplicationName("TaviVPN");

    QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty()) {
        printError(usage());
        return kExitUsage;
    }
    if (args.size() == 1 && (isHelp(args[0]) || args[0] == "help")) {
        printLine(usage());
        return kExitOK;
    }
    if (args.size() == 1 && args[0] == "--version") {
        printLine(QStringLiteral("tavictl %1").arg(QString::fromUtf8(tavi::kBuildVersion)));
        return kExitOK;
    }
    // `tavictl help CMD` is `tavictl CMD --help`.
    if (args[0] == "help") {
        if (args.size() != 2) {
            printError(usage());
            return kExitUsage;
        }
        args = QStringList{args[1], QStringLiteral("--help")};
    }
    const QString name = args.takeFirst();
    const Command* command = findCommand(name);
    if (!command) {
        printError(QString::fromUtf8("Неизвестная команда «%1».\n\n").arg(name) + usage());
        return kExitUsage;
    }
    if (std::any_of(args.begin(), args.end(), isHelp)) {
        printLine(commandHelp(*command));
        return kExitOK;
    }

    const QString socket = qEnvironmentVariable("TAVITUNNEL_SOCKET", tavi::vpn::SocketVPNFramework::defaultSocketPath());
    auto framework = std::make_unique<tavi::vpn::SocketVPNFramework>(socket);
    tavi::vpn::SocketVPNFramework& socketFramework = *framework;
    tavi::ApplicationObjects app(std::move(framework), std::make_shared<CliAlertPresenter>());
    QTimer::singleShot(0, &qapp, [&] { runAndExit(app, socketFramework, name, args); });
    return QCoreApplication::exec();
}
