/*
 * Chooses the catalog and service set that a host name is judged against. tunnelRouting first
 * tries the configuration saved with the active tunnel; if a needed part of it is missing or
 * unreadable, it falls back to the catalog held by the application model, with all its services
 * enabled. Both paths put a source text in the result, so the user can tell which one answered.
 */
#include "TaviVPN/tavictl/tunnel_routing.h"

#include "TaviVPN/app/application_objects.h"
#include "platform/foundation/user_defaults.h"

namespace tavi::cli {

namespace {

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// Gives nothing unless the VPN is active and its configuration holds both a valid catalog and a
// service list, so a half-readable configuration never yields a partial answer.
std::optional<TunnelRouting> runningTunnelRouting(VPNController& vpn) {
    if (!vpn.isActive()) return std::nullopt;
    const auto manager = vpn.manager();
    const auto protocol = manager ? manager->protocolConfiguration() : std::nullopt;
    if (!protocol || !protocol->providerConfiguration) return std::nullopt;
    const auto& config = *protocol->providerConfiguration;
    const auto catalogIt = config.find("catalog");
    const auto servicesIt = config.find("services");
    if (catalogIt == config.end() || servicesIt == config.end()) return std::nullopt;
    const auto* bytes = std::get_if<vpn::Bytes>(&catalogIt->second);
    const auto* services = std::get_if<vpn::TextList>(&servicesIt->second);
    if (!bytes || !services) return std::nullopt;
    auto catalog = Catalog::validated(*bytes, 1);
    if (!catalog) return std::nullopt;
    TunnelRouting routing{std::move(*catalog), {}, {}};
    routing.enabledServices.insert(services->begin(), services->end());
    // The catalog was moved from above, so its version is read from routing.
    routing.source = text("каталог работающего туннеля, версия %1").arg(routing.catalog.version);
    return routing;
}

}  // namespace

// Matches by version number only, cache before bundle: with version 7 held and 7 in both, the text
// says it was saved after a download.
QString heldCatalogText(ApplicationObjects& app) {
    const auto& held = app.model().catalog();
    if (!held) return {};
    const QString version = text("версия %1").arg(held->version);
    const QByteArray cached = standardUserDefaults().value(AppModel::kCatalogCacheKey).toByteArray();
    if (!cached.isEmpty()) {
        const auto cache = Catalog::validated(std::string_view(cached.constData(), cached.size()), 1);
        if (cache && cache->version == held->version) return version + text(", сохранён после загрузки с API");
    }
    const auto bundled = Catalog::bundled();
    if (bundled && bundled->version == held->version) return version + text(", встроенный");
    return version + text(", загружен с API");
}

std::optional<TunnelRouting> tunnelRouting(ApplicationObjects& app) {
    if (auto running = runningTunnelRouting(app.vpn())) return running;
    const auto& held = app.model().catalog();
    if (!held) return std::nullopt;
    TunnelRouting routing{*held, {}, text("каталог приложения, ") + heldCatalogText(app)};
    for (const auto& s : held->services) routing.enabledServices.insert(s.id);
    return routing;
}

}  // namespace tavi::cli
