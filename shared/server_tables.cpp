/*
 * Answers lookups by server identifier from one constant array, so a server added there reaches
 * the choices, names and hosts together. Views taken from the table point at string literals and
 * stay valid throughout the run.
 */
#include "shared/server_tables.h"

#include "tavi_build_config.h"

#include <array>

namespace tavi {
namespace {

constexpr std::array<TunnelServer, 3> kServers{{
    {"de-1", "Германия", "🇩🇪"},
    {"pl-1", "Польша", "🇵🇱"},
    {"us-1", "США", "🇺🇸"},
}};

}  // namespace

std::span<const TunnelServer> tunnelServers() { return kServers; }

std::vector<std::string_view> serverChoices() {
    std::vector<std::string_view> ids{kAutomaticServerID};
    for (const auto& server : kServers) ids.push_back(server.id);
    return ids;
}

// An identifier other than "auto" comes back as the caller's own view, so the result must not
// outlive that text.
std::string_view resolvedServerID(std::string_view id) {
    return id == kAutomaticServerID ? kAutomaticServerTarget : id;
}

std::string_view serverDisplayName(std::string_view id) {
    for (const auto& server : kServers)
        if (server.id == id) return server.name;
    return kAutomaticServerName;
}

const std::map<std::string, std::string, std::less<>>& serverNames() {
    // Built once, on the first call; C++ makes this initialisation thread-safe.
    static const auto names = [] {
        std::map<std::string, std::string, std::less<>> map;
        for (const auto& server : kServers) map.emplace(server.id, server.name);
        return map;
    }();
    return names;
}

std::optional<std::string> serverHost(std::string_view id) {
    // Resolving first lets "auto" match the de-1 row, while "fr-1" matches none and gets no host.
    const std::string_view resolved = resolvedServerID(id);
    for (const auto& server : kServers)
        if (server.id == resolved) return std::string(kPrimaryAPIHost);
    return std::nullopt;
}

}  // namespace tavi
