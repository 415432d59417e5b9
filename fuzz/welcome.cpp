// The tunnel server's welcome payload: decoded, judged against the address
// plan, and (when it matches) turned into the settings the Linux host
// applies. A decoded welcome written back as JSON decodes to itself.

#include <algorithm>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/vpn/linux/linux_tunnel_provider_host.h"
#include "tunnel/provider/tunnel_network_plan.h"
#include "tunnel/transport/welcome.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto welcome = tavi::decodeWelcome({data, size});
    if (!welcome) {
        check(welcome.error().domain == "nlohmann.json" && !welcome.error().localizedDescription.empty());
        return 0;
    }

    nlohmann::json again{{"version", welcome->version}, {"ipv4", welcome->ipv4},
                         {"dnsServer", welcome->dnsServer}, {"mtu", welcome->mtu},
                         {"domainRules", welcome->domainRules}, {"route", welcome->route}};
    const std::string text = again.dump();
    const auto reread = tavi::decodeWelcome({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    check(reread && *reread == *welcome);

    // Every rule it names is among the rules it names; one it lacks is not.
    const bool plan = tavi::welcomeMatchesPlan(*welcome, {});
    check(tavi::welcomeMatchesPlan(*welcome, welcome->domainRules) == plan);
    check(!tavi::welcomeMatchesPlan(*welcome, {std::string(300, 'x')}) ||
          std::find(welcome->domainRules.begin(), welcome->domainRules.end(), std::string(300, 'x')) !=
              welcome->domainRules.end());
    if (plan) {
        const auto settings = tavi::tunnelNetworkSettings(*welcome, welcome->domainRules);
        const auto applied = tavi::vpn::interfaceSettings(settings);
        check(applied.has_value() && applied->mtu == 1280);
    }
    return 0;
}
