#pragma once
// The checks a start goes through before any connection is made: the saved
// tunnel configuration, the catalog and the selected services, and the start
// options. Pure: the provider applies the outcome.

#include <optional>
#include <string>
#include <vector>

#include "platform/vpn/configuration_value.h"
#include "platform/vpn/tunnel_provider_protocol.h"
#include "shared/error.h"

namespace tavi {

// What an accepted start goes on with.
struct TunnelStartPlan {
    std::string serverID;   // as configured ("auto" stays "auto")
    std::string host;       // serverHost(serverID)
    std::string path;       // "/v1/tunnel/" + identifier, "auto" as "de-1"
    std::string accessKey;  // 64 ASCII hexadecimal digits
};

struct TunnelStartCheck {
    // The domains of the selected international services, in catalog order;
    // present once the selection step was reached, even when a later check
    // refused the start.
    std::optional<std::vector<std::string>> selectedDomains;
    Result<TunnelStartPlan> plan;
};

TunnelStartCheck checkTunnelStart(const std::optional<vpn::TunnelProviderProtocol>& protocol,
                                  const std::optional<vpn::StartOptions>& options);

// Exactly 64 characters, each 0-9, a-f or A-F.
bool isValidAccessKey(const std::string& key);

}  // namespace tavi
