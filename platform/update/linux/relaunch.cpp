/*
 * Fixes the program path and arguments when called and returns a function that starts that program
 * detached and, if that worked, quits the application.
 */
#include "platform/update/linux/relaunch.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

namespace tavi::update {

std::function<Result<void>()> applicationRelaunch() {
    const QString program = QCoreApplication::applicationFilePath();
    QStringList arguments = QCoreApplication::arguments();
    // The first argument is the program's own name, which startDetached gets separately.
    if (!arguments.isEmpty()) arguments.removeFirst();
    return [program, arguments]() -> Result<void> {
        if (!QProcess::startDetached(program, arguments))
            return std::unexpected(appError("Не удалось перезапустить TaviVPN: " + program.toStdString()));
        QCoreApplication::quit();
        return ok();
    };
}

}  // namespace tavi::update
