#pragma once
// The tavictl commands. Each runs on the main thread over the application's
// own controllers and yields the process exit status (exit_codes.h).

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QCoroTask>

#include <optional>
#include <vector>

namespace tavi {
class ApplicationObjects;
namespace vpn {
class SocketVPNFramework;
}
}  // namespace tavi

namespace tavi::cli {

// What a command works with: the application's objects and the framework
// they were given (for the service's handshake).
struct Context {
    ApplicationObjects& app;
    vpn::SocketVPNFramework& framework;
};

// One command: how it is called and described, and what runs it (with the
// arguments after its name).
struct Command {
    const char* name;
    QString arguments;  // usage after the name
    const char* summary;
    const char* help;   // the command's --help text
    QCoro::Task<int> (*run)(Context context, QStringList arguments);
};

const std::vector<Command>& commands();
const Command* findCommand(const QString& name);
QString usage();
QString commandHelp(const Command& command);

// Runs `name` with its arguments (the command name already removed).
QCoro::Task<int> runCommand(Context context, QString name, QStringList arguments);

// `status --json`'s object (or {"error": text} when the service cannot be
// used), for the report.
QCoro::Task<QJsonObject> statusJSON(Context context);
// Waits until the account controller is idle (its start-up refresh done).
QCoro::Task<> waitForAccount(ApplicationObjects& app);

// Ends the work the objects started on their own (the account refresh and the
// catalog download begun at creation, the first load of the saved
// configuration), so that no task is left suspended when the process exits.
QCoro::Task<> settle(ApplicationObjects& app);

}  // namespace tavi::cli
