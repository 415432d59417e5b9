#pragma once
// Typed values on the socket. Text is a JSON string, a list of text a JSON
// array of strings, bytes an object {"$bytes": "<base64>"}; nothing else is a
// value. Decoding is strict, so bytes are never taken for text or back.

#include <optional>

#include <nlohmann/json.hpp>

#include "platform/vpn/configuration_value.h"

namespace tavi::vpn {

nlohmann::ordered_json encodeBytes(const Bytes& bytes);
std::optional<Bytes> decodeBytes(const nlohmann::json& json);

nlohmann::ordered_json encodeValue(const ConfigurationValue& value);
std::optional<ConfigurationValue> decodeValue(const nlohmann::json& json);

// A JSON object of typed values (provider configuration, start options).
nlohmann::ordered_json encodeDictionary(const std::map<std::string, ConfigurationValue, std::less<>>& dictionary);
std::optional<std::map<std::string, ConfigurationValue, std::less<>>> decodeDictionary(const nlohmann::json& json);

}  // namespace tavi::vpn
