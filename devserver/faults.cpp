/*
 * Turns the deliberate-misbehaviour settings from JSON into a Faults value and back, and picks the
 * catalog fault for a host. parseFaults checks member by member, passing enum words to the name
 * tables and catalog entries to a nested parser; the first bad value ends it with an Error, so
 * callers get a complete Faults or none. toJson writes its words from the same tables, so its
 * output can be fed back to parseFaults.
 */
#include "devserver/faults.h"

#include <array>
#include <utility>

namespace tavi::devserver {
namespace {

// The tables serve both directions. A new enumerator needs a row here and a larger count; without
// its row enumFrom refuses the word and nameOf reports the value as "none".
constexpr std::array<std::pair<WelcomeFault, std::string_view>, 7> kWelcomeNames{{
    {WelcomeFault::none, "none"},
    {WelcomeFault::notJson, "notJson"},
    {WelcomeFault::missingMember, "missingMember"},
    {WelcomeFault::wrongType, "wrongType"},
    {WelcomeFault::outsidePlan, "outsidePlan"},
    {WelcomeFault::wrongVersion, "wrongVersion"},
    {WelcomeFault::noDomains, "noDomains"},
}};

constexpr std::array<std::pair<SilenceFault, std::string_view>, 3> kSilenceNames{{
    {SilenceFault::none, "none"},
    {SilenceFault::afterUpgrade, "afterUpgrade"},
    {SilenceFault::afterWelcome, "afterWelcome"},
}};

Error invalid(std::string what) { return Error{"devserver", 1, "faults: " + std::move(what)}; }

template <typename E, std::size_t N>
Result<E> enumFrom(const nlohmann::json& v, const std::array<std::pair<E, std::string_view>, N>& names,
                   std::string_view member) {
    if (v.is_string()) {
        for (const auto& [value, name] : names) {
            // get_ref compares without copying, but throws on a non-string, hence the is_string
            // check first. The match is case-sensitive: "notjson" is refused.
            if (v.get_ref<const std::string&>() == name) return value;
        }
    }
    return std::unexpected(invalid("unknown value of \"" + std::string(member) + "\""));
}

template <typename E, std::size_t N>
std::string_view nameOf(E value, const std::array<std::pair<E, std::string_view>, N>& names) {
    for (const auto& [v, name] : names) {
        if (v == value) return name;
    }
    return "none";
}

// An HTTP status (100-599) written as a JSON number. The whole number is
// compared, not the `unsigned` it would be cut to: 4294967496 is no 200.
std::optional<unsigned> httpStatus(const nlohmann::json& v) {
    // The JSON parser stores whole non-negative literals as unsigned, so -1, 200.0 and "200" all
    // stop here.
    if (!v.is_number_unsigned()) return std::nullopt;
    const auto status = v.get<std::uint64_t>();
    if (status < 100 || status > 599) return std::nullopt;
    return static_cast<unsigned>(status);
}

Result<CatalogFault> parseCatalogFault(const nlohmann::json& j) {
    if (!j.is_object()) return std::unexpected(invalid("a catalog entry must be an object"));
    CatalogFault f;
    for (const auto& [key, v] : j.items()) {
        // A known key whose value has the wrong type or range fails its branch and falls through
        // to the final else, so "status": 700 is reported as a bad member.
        if (key == "status" && httpStatus(v)) {
            f.status = httpStatus(v);
        } else if (key == "redirect" && v.is_string()) {
            f.redirect = v.get<std::string>();
        } else if (key == "version" && v.is_number_integer()) {
            f.version = v.get<std::int64_t>();
        } else if (key == "body" && v.is_string()) {
            f.body = v.get<std::string>();
        } else {
            return std::unexpected(invalid("bad catalog member \"" + key + "\""));
        }
    }
    return f;
}

}  // namespace

const CatalogFault* Faults::catalogFor(std::string_view host) const {
    // The map's std::less<> lets find take the string_view without building a string. The pointer
    // refers into the map and holds only until that entry is erased or the map replaced.
    if (auto it = catalog.find(host); it != catalog.end()) return &it->second;
    if (auto it = catalog.find("*"); it != catalog.end()) return &it->second;
    return nullptr;
}

Result<Faults> parseFaults(const nlohmann::json& j) {
    if (!j.is_object()) return std::unexpected(invalid("expected a JSON object"));
    Faults f;
    for (const auto& [key, v] : j.items()) {
        if (key == "upgradeStatus") {
            // Zero has its own test because httpStatus starts at 100: 0 and 503 pass, 99 and 600
            // are refused.
            const bool zero = v.is_number_unsigned() && v.get<std::uint64_t>() == 0;
            if (!zero && !httpStatus(v)) {
                return std::unexpected(invalid("\"upgradeStatus\" must be 0 or an HTTP status"));
            }
            f.upgradeStatus = zero ? 0 : *httpStatus(v);
        } else if (key == "welcome") {
            auto w = enumFrom(v, kWelcomeNames, key);
            if (!w) return std::unexpected(w.error());
            f.welcome = *w;
        } else if (key == "welcomeRaw") {
            // toJson writes null for an unset payload, so null must leave the default in place.
            if (v.is_null()) continue;
            if (!v.is_string()) return std::unexpected(invalid("\"welcomeRaw\" must be a string"));
            f.welcomeRaw = v.get<std::string>();
        } else if (key == "silence") {
            auto s = enumFrom(v, kSilenceNames, key);
            if (!s) return std::unexpected(s.error());
            f.silence = *s;
        } else if (key == "closeAfterFrames") {
            if (!v.is_number_unsigned()) return std::unexpected(invalid("\"closeAfterFrames\" must be a count"));
            f.closeAfterFrames = v.get<std::uint64_t>();
        } else if (key == "catalog") {
            if (!v.is_object()) return std::unexpected(invalid("\"catalog\" must map host names to entries"));
            for (const auto& [host, entry] : v.items()) {
                auto c = parseCatalogFault(entry);
                if (!c) return std::unexpected(c.error());
                f.catalog.emplace(host, *c);
            }
        } else {
            return std::unexpected(invalid("unknown member \"" + key + "\""));
        }
    }
    return f;
}

nlohmann::ordered_json toJson(const Faults& f) {
    nlohmann::ordered_json j;
    j["upgradeStatus"] = f.upgradeStatus;
    j["welcome"] = nameOf(f.welcome, kWelcomeNames);
    j["welcomeRaw"] = f.welcomeRaw ? nlohmann::ordered_json(*f.welcomeRaw) : nlohmann::ordered_json(nullptr);
    j["silence"] = nameOf(f.silence, kSilenceNames);
    j["closeAfterFrames"] = f.closeAfterFrames;
    // Started as an object so that an empty map is written as {}; a default value would be null,
    // which parseFaults refuses for "catalog".
    nlohmann::ordered_json catalog = nlohmann::ordered_json::object();
    for (const auto& [host, c] : f.catalog) {
        nlohmann::ordered_json e = nlohmann::ordered_json::object();
        if (c.status) e["status"] = *c.status;
        if (c.redirect) e["redirect"] = *c.redirect;
        if (c.version) e["version"] = *c.version;
        if (c.body) e["body"] = *c.body;
        catalog[host] = e;
    }
    j["catalog"] = catalog;
    return j;
}

}  // namespace tavi::devserver
