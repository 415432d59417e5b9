/*
 * Wraps one parsed JSON object, read from text compiled into the program or passed by a caller,
 * and answers lookups by key from it.
 */
#include "platform/foundation/info_dictionary.h"

namespace tavi {

extern const char* const kInfoJSON;  // generated from Info.json

const InfoDictionary& InfoDictionary::main() {
    static const InfoDictionary dictionary = [] {
        auto parsed = fromJSON(kInfoJSON);
        // The build writes the resource; a broken one means a broken build.
        return parsed ? std::move(*parsed) : InfoDictionary(nlohmann::json::object());
    }();
    return dictionary;
}

Result<InfoDictionary> InfoDictionary::fromJSON(std::string_view text) {
    // With exceptions off, broken text comes back as a discarded value, so it and valid JSON of
    // another kind, such as [1], end in the same error.
    auto values = nlohmann::json::parse(text, nullptr, false);
    if (values.is_discarded() || !values.is_object()) {
        return std::unexpected(Error{"nlohmann::json", 0, "Info.json — не объект JSON"});
    }
    return InfoDictionary(std::move(values));
}

const nlohmann::json* InfoDictionary::object(std::string_view key) const {
    // The pointer leads into values_, so it must not outlive the dictionary. A key holding JSON
    // null still gives a non-null pointer.
    const auto it = values_.find(key);
    return it == values_.end() ? nullptr : &*it;
}

std::optional<std::string> InfoDictionary::string(std::string_view key) const {
    const auto* value = object(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace tavi
