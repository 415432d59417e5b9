#pragma once
// Recent lines of the systemd journal (sd-journal), for the report.

#include <QStringList>

#include <string>
#include <vector>

#include "shared/error.h"

namespace tavi::cli {

// The last `limit` entries that match any of `matches` (FIELD=value), oldest
// first, as "time identifier: message"; `currentUser` reads the user's own
// journal instead of the system's. A journal with no file this user can
// read is an error, not an empty list.
Result<QStringList> journalLines(const std::vector<std::string>& matches, bool currentUser, int limit);

}  // namespace tavi::cli
