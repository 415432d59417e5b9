#pragma once
// Whether the keyring can hold the session and the access key, asked before
// a code is requested: a code spent on a keyring that cannot store the
// result is lost.

#include <QString>

#include <optional>

namespace tavi::cli {

// None when the keyring answers; else what is wrong and what to do.
std::optional<QString> keyringProblem();

}  // namespace tavi::cli
