#pragma once
// The saved tunnel configuration's protocol part. The application writes it;
// the provider receives exactly what was saved as its protocolConfiguration.

#include <optional>
#include <string>

#include "platform/vpn/configuration_value.h"

namespace tavi::vpn {

struct TunnelProviderProtocol {
    std::optional<std::string> providerBundleIdentifier;
    std::optional<std::string> serverAddress;
    // Persistent reference of a keychain item: opaque bytes.
    std::optional<Bytes> passwordReference;
    std::optional<ProviderConfiguration> providerConfiguration;
    bool includeAllNetworks = false;
    bool enforceRoutes = false;

    bool operator==(const TunnelProviderProtocol&) const = default;
};

}  // namespace tavi::vpn
