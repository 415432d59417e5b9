// The reference server's fault switches as its admin endpoint reads them
// (POST /faults): the JSON body goes through parseFaults. What it accepts is
// kept exactly as given, and its JSON form reads back to the same switches.

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "devserver/faults.h"

namespace {

using namespace tavi::devserver;

void check(bool condition) {
    if (!condition) std::abort();
}

// The member as given equals the member as kept (numbers by value).
void same(const nlohmann::json& given, const nlohmann::ordered_json& kept) {
    check(nlohmann::json::parse(kept.dump()) == given);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto json = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return 0;
    const auto faults = parseFaults(json);
    if (!faults) {
        check(!faults.error().localizedDescription.empty());
        return 0;
    }
    const auto form = toJson(*faults);

    for (const char* key : {"upgradeStatus", "closeAfterFrames", "welcome", "silence"})
        if (json.contains(key)) same(json[key], form[key]);
    if (json.contains("welcomeRaw")) same(json["welcomeRaw"], form["welcomeRaw"]);
    if (json.contains("catalog")) {
        for (const auto& [host, entry] : json["catalog"].items()) {
            check(form["catalog"].contains(host));
            for (const auto& [key, value] : entry.items()) same(value, form["catalog"][host][key]);
        }
    }

    const auto again = parseFaults(nlohmann::json::parse(form.dump()));
    check(again.has_value() && toJson(*again) == form);
    return 0;
}
