// tavictl: the command-line front end of TaviVPN. It builds the same
// application objects as the window application and drives them; every rule
// (sign-in, catalog, connect, rates) lives in those objects.

#include <QCoreApplication>
#include <QTimer>

#include <memory>

#include "TaviVPN/app/application_objects.h"
#include "TaviVPN/tavictl/commands.h"
#include "TaviVPN/tavictl/console.h"
#include "platform/vpn/socket_client/socket_vpn_framework.h"

namespace {

QCoro::Task<> runAndExit(tavi::ApplicationObjects& app, QString name, QStringList args) {
    const int status = co_await tavi::cli::runCommand(app, std::move(name), std::move(args));
    QCoreApplication::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication qapp(argc, argv);
    QCoreApplication::setOrganizationName("ru.tavivpn");
    QCoreApplication::setApplicationName("TaviVPN");

    QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        tavi::cli::printLine(tavi::cli::usage());
        return args.isEmpty() ? 2 : 0;
    }
    const QString name = args.takeFirst();
    const tavi::cli::Command* command = tavi::cli::findCommand(name);
    if (!command) {
        tavi::cli::printError(QString::fromUtf8("Неизвестная команда «%1».\n\n").arg(name) + tavi::cli::usage());
        return 2;
    }
    if (args.contains("--help") || args.contains("-h")) {
        tavi::cli::printLine(tavi::cli::commandHelp(*command));
        return 0;
    }

    tavi::ApplicationObjects app(std::make_unique<tavi::vpn::SocketVPNFramework>(), std::make_shared<tavi::StderrAlertPresenter>());
    QTimer::singleShot(0, &qapp, [&] { runAndExit(app, name, args); });
    return QCoreApplication::exec();
}
