#pragma once
// The fixed table of tunnel servers, keyed by server identifier. Every server
// lives on the primary API host (a build setting).

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavi {

// Identifier -> host of the tunnel server.
const std::map<std::string, std::string, std::less<>>& serverHosts();
// Identifier -> display name. Has no entry for "auto"; callers show
// "Автоматически" for an identifier it lacks.
const std::map<std::string, std::string, std::less<>>& serverNames();
// "auto" stands for "de-1"; an identifier outside the table has no host.
std::optional<std::string> serverHost(std::string_view id);

}  // namespace tavi
