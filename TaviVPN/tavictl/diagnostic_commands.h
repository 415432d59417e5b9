#pragma once
// The commands that explain the system rather than change it: `why`,
// `doctor` and `report`.

#include <QJsonObject>
#include <QStringList>
#include <QCoroTask>

#include <vector>

#include "TaviVPN/tavictl/commands.h"

namespace tavi::cli {

QCoro::Task<int> why(Context context, QStringList arguments);
QCoro::Task<int> doctor(Context context, QStringList arguments);
QCoro::Task<int> report(Context context, QStringList arguments);

}  // namespace tavi::cli

namespace tavi::cli {
struct CheckResult;
// Every doctor check, in order (the report carries the same lines).
QCoro::Task<std::vector<CheckResult>> doctorChecks(Context context);
}  // namespace tavi::cli
