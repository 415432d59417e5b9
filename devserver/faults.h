#pragma once
// Fault switches for the client's tests: ways in which the server misbehaves
// on purpose. Set at start (--faults JSON) or at run time through the
// loopback admin endpoint; the JSON form is documented in README.md.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/error.h"

namespace tavi::devserver {

enum class WelcomeFault {
    none,           // the plan: version 1, 10.77.0.2, 10.77.0.1, 1280, the domains, 198.18.0.0/15
    notJson,        // a payload that is no JSON at all
    missingMember,  // "route" left out
    wrongType,      // "mtu" as a string
    outsidePlan,    // decodes, but "mtu" is 1400
    wrongVersion,   // decodes, but "version" is 2
    noDomains,      // decodes, but "domainRules" is empty
};

enum class SilenceFault {
    none,
    afterUpgrade,  // answer 101, then send nothing (no welcome, no keep-alive)
    afterWelcome,  // send the welcome, then nothing (no packets, no keep-alive)
};

struct CatalogFault {
    std::optional<unsigned> status;        // answer with this status and an error body
    std::optional<std::string> redirect;   // answer 302 with this Location
    std::optional<std::int64_t> version;   // serve the catalog with "version" replaced
    std::optional<std::string> body;       // serve these bytes instead of the file
};

struct Faults {
    unsigned upgradeStatus = 0;                 // refuse tunnel upgrades with this status (0 = accept)
    WelcomeFault welcome = WelcomeFault::none;
    std::optional<std::string> welcomeRaw;      // exact welcome payload, overrides `welcome`
    SilenceFault silence = SilenceFault::none;
    std::uint64_t closeAfterFrames = 0;         // close after sending this many frames (0 = never)
    std::map<std::string, CatalogFault, std::less<>> catalog;  // by Host name; "*" for any host

    // The catalog fault for a request to `host` (port stripped): its own entry, else "*".
    const CatalogFault* catalogFor(std::string_view host) const;
};

// Reads the JSON form; members left out keep their defaults, unknown members
// are refused so a typo in a test does not pass silently.
Result<Faults> parseFaults(const nlohmann::json& json);
nlohmann::ordered_json toJson(const Faults& faults);

}  // namespace tavi::devserver
