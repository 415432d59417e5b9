#pragma once
// A saved tunnel configuration as the service stores it and as it travels on
// the socket:
//   {"identifier": "<UUID>", "localizedDescription": "...", "enabled": true,
//    "protocol": {"providerBundleIdentifier": "...", "serverAddress": "...",
//                 "providerConfiguration": {<typed values>},
//                 "passwordReference": {"$bytes": "..."},
//                 "includeAllNetworks": false, "enforceRoutes": true}}
// Every member but "identifier" of the configuration itself may be absent.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/vpn/tunnel_provider_protocol.h"
#include "shared/error.h"

namespace tavi::vpn {

struct SavedConfiguration {
    std::string identifier;  // empty until the service assigns one
    std::string localizedDescription;
    bool enabled = false;
    std::optional<TunnelProviderProtocol> protocol;

    bool operator==(const SavedConfiguration&) const = default;
};

nlohmann::ordered_json encodeConfiguration(const SavedConfiguration& configuration);
// None when a member has the wrong type or a value is not a typed value.
std::optional<SavedConfiguration> decodeConfiguration(const nlohmann::json& json);

// Errors on the socket: {"domain": "...", "code": <int>, "description": "..."}.
nlohmann::ordered_json encodeError(const Error& error);
std::optional<Error> decodeError(const nlohmann::json& json);

}  // namespace tavi::vpn
