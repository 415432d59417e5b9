/*
 * Each typed reader takes the same path: member() fetches, the type is checked, and only then is
 * the value converted or handed back. wrongType() never returns, so nothing after a failed check
 * runs.
 */
#include "TaviVPN/account/json_members.h"

namespace tavi::json_members {
namespace {

[[noreturn]] void wrongType(const nlohmann::json& value, const char* key, const char* expected) {
    // Reading "id" as a string where it holds 7 gives a text with: type of 'id' must be string,
    // but is number.
    throw nlohmann::json::type_error::create(
        302, std::string("type of '") + key + "' must be " + expected + ", but is " + value.type_name(), &value);
}

}  // namespace

const nlohmann::json& member(const nlohmann::json& object, const char* key) { return object.at(key); }

std::string string(const nlohmann::json& object, const char* key) {
    const auto& value = member(object, key);
    if (!value.is_string()) wrongType(value, key, "string");
    return value.get<std::string>();
}

double number(const nlohmann::json& object, const char* key) {
    const auto& value = member(object, key);
    // Integers pass too: 5 and 5.0 both come back as 5.0.
    if (!value.is_number()) wrongType(value, key, "number");
    return value.get<double>();
}

bool boolean(const nlohmann::json& object, const char* key) {
    const auto& value = member(object, key);
    if (!value.is_boolean()) wrongType(value, key, "boolean");
    return value.get<bool>();
}

const nlohmann::json& array(const nlohmann::json& object, const char* key) {
    const auto& value = member(object, key);
    if (!value.is_array()) wrongType(value, key, "array");
    // Points into `object`, so it must not outlive it.
    return value;
}

}  // namespace tavi::json_members
