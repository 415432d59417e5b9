/*
 * Converts saved configurations, their protocol part and errors to and from the JSON form used on
 * the socket. Encoding leaves out values that are not set; decoding treats a missing or null
 * optional member as not set and refuses one of the wrong type. A failure in a nested part fails
 * the whole configuration, so callers get a complete value or none. Members with unknown names are
 * ignored.
 */
#include "platform/vpn/socket_protocol/saved_configuration.h"

#include "platform/vpn/socket_protocol/typed_value_json.h"

namespace tavi::vpn {

namespace {

// Reads an optional member of type T; false when present with another type.
template <typename T>
bool readOptional(const nlohmann::json& object, const char* key, std::optional<T>& out) {
    auto it = object.find(key);
    // Absent and null are the same here, and both leave `out` untouched so that the caller's
    // default applies.
    if (it == object.end() || it->is_null()) return true;
    // The type is tested first because get throws on a mismatch; "enabled": 1, for example, is
    // refused as not boolean. Only strings and booleans are tested, so another T needs its own
    // branch.
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return false;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return false;
    }
    out = it->get<T>();
    return true;
}

nlohmann::ordered_json encodeProtocol(const TunnelProviderProtocol& protocol) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    if (protocol.providerBundleIdentifier) json["providerBundleIdentifier"] = *protocol.providerBundleIdentifier;
    if (protocol.serverAddress) json["serverAddress"] = *protocol.serverAddress;
    if (protocol.providerConfiguration) json["providerConfiguration"] = encodeDictionary(*protocol.providerConfiguration);
    if (protocol.passwordReference) json["passwordReference"] = encodeBytes(*protocol.passwordReference);
    // The two flags are written even when false, unlike the optional members above.
    json["includeAllNetworks"] = protocol.includeAllNetworks;
    json["enforceRoutes"] = protocol.enforceRoutes;
    return json;
}

std::optional<TunnelProviderProtocol> decodeProtocol(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    TunnelProviderProtocol protocol;
    std::optional<bool> includeAll, enforce;
    if (!readOptional(json, "providerBundleIdentifier", protocol.providerBundleIdentifier) ||
        !readOptional(json, "serverAddress", protocol.serverAddress) ||
        !readOptional(json, "includeAllNetworks", includeAll) || !readOptional(json, "enforceRoutes", enforce))
        return std::nullopt;
    // A flag that is absent counts as false.
    protocol.includeAllNetworks = includeAll.value_or(false);
    protocol.enforceRoutes = enforce.value_or(false);
    // An absent dictionary stays unset, while {} becomes an empty dictionary, so the two remain
    // distinct after a round trip.
    if (auto it = json.find("providerConfiguration"); it != json.end() && !it->is_null()) {
        auto dictionary = decodeDictionary(*it);
        if (!dictionary) return std::nullopt;
        protocol.providerConfiguration = std::move(*dictionary);
    }
    if (auto it = json.find("passwordReference"); it != json.end() && !it->is_null()) {
        auto bytes = decodeBytes(*it);
        if (!bytes) return std::nullopt;
        protocol.passwordReference = std::move(*bytes);
    }
    return protocol;
}

}  // namespace

nlohmann::ordered_json encodeConfiguration(const SavedConfiguration& configuration) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    // Left out for a configuration that has no identifier yet. Decoding turns the missing member
    // back into an empty string.
    if (!configuration.identifier.empty()) json["identifier"] = configuration.identifier;
    json["localizedDescription"] = configuration.localizedDescription;
    json["enabled"] = configuration.enabled;
    if (configuration.protocol) json["protocol"] = encodeProtocol(*configuration.protocol);
    return json;
}

std::optional<SavedConfiguration> decodeConfiguration(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    SavedConfiguration configuration;
    std::optional<std::string> identifier, description;
    std::optional<bool> enabled;
    if (!readOptional(json, "identifier", identifier) || !readOptional(json, "localizedDescription", description) ||
        !readOptional(json, "enabled", enabled))
        return std::nullopt;
    // A missing identifier is not an error here. A caller that needs one must check for empty, as
    // the manager does after a save.
    configuration.identifier = identifier.value_or("");
    configuration.localizedDescription = description.value_or("");
    configuration.enabled = enabled.value_or(false);
    if (auto it = json.find("protocol"); it != json.end() && !it->is_null()) {
        auto protocol = decodeProtocol(*it);
        // A protocol that is present but unreadable is not treated as absent, which would pass off
        // a damaged configuration as one without a protocol.
        if (!protocol) return std::nullopt;
        configuration.protocol = std::move(*protocol);
    }
    return configuration;
}

nlohmann::ordered_json encodeError(const Error& error) {
    return nlohmann::ordered_json{{"domain", error.domain}, {"code", error.code}, {"description", error.localizedDescription}};
}

// Stricter than the configuration: all three members are required, and null is not accepted for
// any of them.
std::optional<Error> decodeError(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    auto domain = json.find("domain");
    auto code = json.find("code");
    auto description = json.find("description");
    // A code written as 5 passes, while 5.0 is parsed as a floating-point number and refused.
    if (domain == json.end() || !domain->is_string() || code == json.end() || !code->is_number_integer() ||
        description == json.end() || !description->is_string())
        return std::nullopt;
    return Error{domain->get<std::string>(), code->get<std::int64_t>(), description->get<std::string>()};
}

}  // namespace tavi::vpn
