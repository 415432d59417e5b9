#pragma once
// The fixed table of tunnel servers, keyed by server identifier, and the
// "auto" choice that stands for one of them. Every server lives on the
// primary API host (a build setting).

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavi {

struct TunnelServer {
    std::string_view id;
    std::string_view name;  // as the user sees it
    std::string_view flag;  // the country's flag, shown beside the name
};

// The servers in the order they are offered, after "auto".
std::span<const TunnelServer> tunnelServers();

// The choice that leaves the server to the client, and the server it stands for.
inline constexpr std::string_view kAutomaticServerID = "auto";
inline constexpr std::string_view kAutomaticServerTarget = "de-1";
inline constexpr std::string_view kAutomaticServerName = "Автоматически";

// Every identifier a user may choose: "auto", then each server's.
std::vector<std::string_view> serverChoices();
// The server an identifier names: "auto" stands for kAutomaticServerTarget,
// any other identifier for itself.
std::string_view resolvedServerID(std::string_view id);
// The name shown for a choice: the server's, "Автоматически" for "auto" and
// for an identifier outside the table.
std::string_view serverDisplayName(std::string_view id);

// Identifier -> display name, from the table. Has no entry for "auto".
const std::map<std::string, std::string, std::less<>>& serverNames();
// The host of the server resolvedServerID(id) names; an identifier outside
// the table has none.
std::optional<std::string> serverHost(std::string_view id);

}  // namespace tavi
