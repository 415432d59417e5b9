#pragma once
// The failure value of the reference server's operations: the HTTP status to
// answer with and the Russian text for the {"error": ...} body.

#include <expected>
#include <string>

#include "shared/error.h"

namespace tavi::devserver {

struct ApiFailure {
    unsigned status = 500;
    std::string message;

    bool operator==(const ApiFailure&) const = default;
};

template <typename T>
using ApiResult = std::expected<T, ApiFailure>;

using tavi::Result;

}  // namespace tavi::devserver
