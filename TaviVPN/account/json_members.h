#pragma once
// Strict reading of response records: a member must be present and of the
// JSON type named; anything else throws the JSON reader's own exception,
// whose text becomes the error shown. nlohmann would otherwise read a
// boolean as a number, so the type is checked before converting.

#include <nlohmann/json.hpp>

#include <string>

namespace tavi::json_members {

// The object's member; throws when the value is not an object or lacks it.
const nlohmann::json& member(const nlohmann::json& object, const char* key);
std::string string(const nlohmann::json& object, const char* key);
double number(const nlohmann::json& object, const char* key);
bool boolean(const nlohmann::json& object, const char* key);
const nlohmann::json& array(const nlohmann::json& object, const char* key);

}  // namespace tavi::json_members
