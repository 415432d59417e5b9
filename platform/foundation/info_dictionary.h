#pragma once
// The application's Info dictionary: the Info.json resource generated from
// the deployment settings and compiled into the application. Only
// `objectForInfoDictionaryKey` is needed, and only for strings.

#include "shared/error.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tavi {

inline constexpr const char* kKeychainGroupInfoKey = "TaviKeychainGroup";

class InfoDictionary {
public:
    // The main bundle's dictionary (parsed once, thread-safe).
    static const InfoDictionary& main();
    // A dictionary from Info.json text; fails unless it is a JSON object.
    static Result<InfoDictionary> fromJSON(std::string_view text);

    // The value under the key, none when absent.
    const nlohmann::json* object(std::string_view key) const;
    // The value under the key when it is a string; none when absent or of another type.
    std::optional<std::string> string(std::string_view key) const;

private:
    explicit InfoDictionary(nlohmann::json values) : values_(std::move(values)) {}
    nlohmann::json values_;
};

}  // namespace tavi
