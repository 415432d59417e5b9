/*
 * Decides whether a tunnel may start, working only on its arguments. The checks run in a fixed
 * order and the first that fails sets the error, so a bad configuration is reported before a
 * missing key. The domain selection is handed back separately from the plan, because it outlives a
 * refusal by the later checks.
 */
#include "tunnel/provider/tunnel_start_check.h"

#include <algorithm>

#include "TaviCore/catalog.h"
#include "shared/server_tables.h"
#include "shared/provider_errors.h"

namespace tavi {

namespace {

template <typename T>
const T* entry(const vpn::ProviderConfiguration& dictionary, std::string_view key) {
    // A missing key and a value of another type both give nullptr, so callers treat them alike.
    // The pointer points into the dictionary and is valid only as long as that entry.
    auto it = dictionary.find(key);
    return it == dictionary.end() ? nullptr : std::get_if<T>(&it->second);
}

}  // namespace

bool isValidAccessKey(const std::string& key) {
    // Byte-wise: any non-ASCII character (a full-width digit, say) is refused.
    return key.size() == 64 && std::ranges::all_of(key, [](unsigned char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

TunnelStartCheck checkTunnelStart(const std::optional<vpn::TunnelProviderProtocol>& protocol,
                                  const std::optional<vpn::StartOptions>& options) {
    const auto refuse = [](const char* message) -> Result<TunnelStartPlan> {
        return std::unexpected(appError(message));
    };
    // The plan starts out as a refusal, so each bare return in steps 1-5 reports kReconfigure.
    TunnelStartCheck check{std::nullopt, refuse(provider_errors::kReconfigure)};

    // 1-5: the saved configuration.
    if (!protocol || !protocol->providerConfiguration) return check;
    const auto& configuration = *protocol->providerConfiguration;
    const auto* serverID = entry<std::string>(configuration, "serverID");
    if (!serverID) return check;
    const auto host = serverHost(*serverID);
    if (!host) return check;
    // The saved address must equal the host derived from serverID, so a configuration whose two
    // halves disagree is refused.
    if (!protocol->serverAddress || *protocol->serverAddress != *host) return check;
    const auto* services = entry<vpn::TextList>(configuration, "services");
    if (!services) return check;

    // 6: the catalog as the application accepted it, else the built-in one.
    const auto* catalogBytes = entry<vpn::Bytes>(configuration, "catalog");
    // The built-in catalog stands in only when the entry is absent or not bytes. Bytes that fail
    // validation refuse the start with the catalog's own error.
    auto catalog = catalogBytes ? Catalog::validated(std::span<const std::uint8_t>(*catalogBytes), 1)
                                : Catalog::bundled();
    if (!catalog) {
        check.plan = std::unexpected(catalog.error());
        return check;
    }

    // 7-8: international services the application listed, in catalog order.
    std::vector<std::string> domains;
    // Looping over the catalog rather than the saved list gives catalog order, ignores unknown
    // identifiers and makes a repeated one harmless.
    for (const auto& service : catalog->services) {
        if (service.direction != Direction::international) continue;
        if (std::ranges::find(*services, service.id) == services->end()) continue;
        domains.insert(domains.end(), service.domains.begin(), service.domains.end());
    }
    // Set before the empty test, so a start refused with kNoServices still replaces the provider's
    // earlier selection with an empty one.
    check.selectedDomains = domains;
    if (domains.empty()) {
        check.plan = refuse(provider_errors::kNoServices);
        return check;
    }

    // 9: the access key from the start options.
    if (!options || options->empty()) {
        check.plan = refuse(provider_errors::kStartFromApp);
        return check;
    }
    auto key = options->find("accessKey");
    const auto* accessKey = key == options->end() ? nullptr : std::get_if<std::string>(&key->second);
    if (!accessKey || !isValidAccessKey(*accessKey)) {
        check.plan = refuse(provider_errors::kStartFromApp);
        return check;
    }

    // For "auto" the path is "/v1/tunnel/de-1", while the plan's serverID stays "auto".
    const std::string path = "/v1/tunnel/" + std::string(resolvedServerID(*serverID));
    // The key is copied, so the caller's options still hold theirs; startTunnel wipes them right
    // after this returns.
    check.plan = TunnelStartPlan{*serverID, *host, path, *accessKey};
    return check;
}

}  // namespace tavi
