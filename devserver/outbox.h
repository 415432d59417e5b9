#pragma once
// The stand-in for e-mail: every issued code is appended to a text file as
// one line "<email> <code>\n" (address in lower case, code of six digits).
// Scripts and tests read the last line for an address.

#include <filesystem>
#include <optional>
#include <string_view>

#include "shared/error.h"

namespace tavi::devserver {

class Outbox {
public:
    // No path: codes are only kept for the admin endpoint.
    explicit Outbox(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}

    Result<void> deliver(std::string_view email, std::string_view code) const;

private:
    std::optional<std::filesystem::path> path_;
};

}  // namespace tavi::devserver
