// The checks a tunnel start goes through, on what reaches the provider from
// outside: the saved configuration's protocol (with the catalog bytes and
// the list of services the application stored) and the start options (the
// access key). The input is one JSON object
//   {"configuration": <saved configuration>, "options": <typed values>}
// in the socket's form, decoded by the socket's own decoders.

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/vpn/socket_protocol/saved_configuration.h"
#include "platform/vpn/socket_protocol/typed_value_json.h"
#include "shared/server_tables.h"
#include "tunnel/provider/tunnel_start_check.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto json = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return 0;

    std::optional<tavi::vpn::TunnelProviderProtocol> protocol;
    if (auto it = json.find("configuration"); it != json.end()) {
        auto configuration = tavi::vpn::decodeConfiguration(*it);
        if (!configuration) return 0;
        protocol = configuration->protocol;
    }
    std::optional<tavi::vpn::StartOptions> options;
    if (auto it = json.find("options"); it != json.end() && !it->is_null()) {
        options = tavi::vpn::decodeDictionary(*it);
        if (!options) return 0;
    }

    const auto result = tavi::checkTunnelStart(protocol, options);
    if (result.plan) {
        const auto& plan = *result.plan;
        check(tavi::isValidAccessKey(plan.accessKey));
        check(tavi::serverHost(plan.serverID) == plan.host);
        check(plan.path == "/v1/tunnel/" + (plan.serverID == "auto" ? std::string("de-1") : plan.serverID));
        check(result.selectedDomains && !result.selectedDomains->empty());
        check(protocol && protocol->serverAddress == plan.host);
    } else {
        check(!result.plan.error().localizedDescription.empty());
    }
    return 0;
}
