/*
 * Parses the payload into a JSON tree, then copies the members out in a fixed order, so the first
 * missing or mistyped one decides the error. The helpers report failure by throwing JSON
 * exceptions, which decodeWelcome turns into an error result; a partly filled Welcome is never
 * returned.
 */
#include "tunnel/transport/welcome.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace tavi {

namespace {

using nlohmann::json;

// An integer member: a JSON number written without fraction or exponent.
std::int64_t integerMember(const json& object, const char* key) {
    const json& value = object.at(key);
    // 1280.0 is stored as floating point and stops here; get would convert it silently.
    if (!value.is_number_integer()) {
        throw json::type_error::create(
            302, "type must be integer, but is " + std::string(value.type_name()) + " for key '" + key + "'",
            &value);
    }
    // The parser stores non-negative integers as unsigned, and get would wrap large ones to
    // negative: 9223372036854775807 passes, 9223372036854775808 throws.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw json::out_of_range::create(406, std::string("number out of range for key '") + key + "'", &value);
    }
    return value.get<std::int64_t>();
}

std::string stringMember(const json& object, const char* key) {
    return object.at(key).get_ref<const std::string&>();  // throws for non-strings
}

}  // namespace

Result<Welcome> decodeWelcome(std::span<const std::uint8_t> payload) {
    try {
        // Empty input, or anything but whitespace after the value, throws here.
        const json object = json::parse(payload.begin(), payload.end());
        if (!object.is_object()) {
            throw json::type_error::create(302, "type must be object, but is " + std::string(object.type_name()),
                                           &object);
        }
        Welcome welcome;
        welcome.version = integerMember(object, "version");
        welcome.ipv4 = stringMember(object, "ipv4");
        welcome.dnsServer = stringMember(object, "dnsServer");
        welcome.mtu = integerMember(object, "mtu");
        const json& rules = object.at("domainRules");
        if (!rules.is_array()) {
            throw json::type_error::create(302, "type must be array, but is " + std::string(rules.type_name()),
                                           &rules);
        }
        welcome.domainRules.reserve(rules.size());
        // One non-string element fails the whole decoding; an empty array is accepted.
        for (const json& rule : rules) welcome.domainRules.push_back(rule.get_ref<const std::string&>());
        welcome.route = stringMember(object, "route");
        return welcome;
    } catch (const json::exception& e) {
        return std::unexpected(Error{"nlohmann.json", e.id, e.what()});
    }
}

}  // namespace tavi
