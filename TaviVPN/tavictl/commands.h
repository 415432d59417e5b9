#pragma once
// The tavictl commands. Each runs on the main thread over the application's
// own controllers and yields the process exit status.

#include <QString>
#include <QStringList>
#include <QCoroTask>

#include <optional>

namespace tavi {
class ApplicationObjects;
}

namespace tavi::cli {

struct Command {
    const char* name;
    const char* arguments;  // usage after the name
    const char* summary;
    const char* help;       // the command's --help text
};

const std::vector<Command>& commands();
const Command* findCommand(const QString& name);
QString usage();
QString commandHelp(const Command& command);

// Runs `name` with its arguments (the command name already removed).
QCoro::Task<int> runCommand(ApplicationObjects& app, QString name, QStringList arguments);

}  // namespace tavi::cli
