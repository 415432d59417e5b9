#include "devserver/welcome.h"

#include <nlohmann/json.hpp>

namespace tavi::devserver {

std::string welcomePayload(const std::vector<std::string>& domainRules, const Faults& faults) {
    // The raw text wins over any other welcome fault and is sent unchanged.
    if (faults.welcomeRaw) return *faults.welcomeRaw;
    if (faults.welcome == WelcomeFault::notJson) return "welcome";

    // ordered_json keeps the members in insertion order, where plain json would sort them by name.
    nlohmann::ordered_json w;
    w["version"] = faults.welcome == WelcomeFault::wrongVersion ? 2 : 1;
    w["ipv4"] = "10.77.0.2";
    w["dnsServer"] = "10.77.0.1";
    if (faults.welcome == WelcomeFault::wrongType) {
        w["mtu"] = "1280";
    } else {
        w["mtu"] = faults.welcome == WelcomeFault::outsidePlan ? 1400 : 1280;
    }
    w["domainRules"] = faults.welcome == WelcomeFault::noDomains ? std::vector<std::string>{} : domainRules;
    if (faults.welcome != WelcomeFault::missingMember) w["route"] = "198.18.0.0/15";
    return w.dump();
}

void appendFrame(std::vector<std::uint8_t>& out, std::string_view payload) {
    std::uint8_t prefix[kFrameHeaderBytes];
    putFrameLength(prefix, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), prefix, prefix + kFrameHeaderBytes);
    out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace tavi::devserver
