#pragma once
// Relaunch after an update: starts the application's binary (by then the
// newly installed one) with the same arguments and asks this process to quit.

#include <functional>

#include "shared/error.h"

namespace tavi::update {

// Taken at launch: once the package manager has replaced the binary, this
// process's own link to it names a deleted file.
std::function<Result<void>()> applicationRelaunch();

}  // namespace tavi::update
