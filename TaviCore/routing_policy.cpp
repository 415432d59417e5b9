// Routing decisions. The catalog's domains are normalised once per policy and
// indexed by name, so a decision walks the host's own parents (at most 127)
// instead of every domain of the catalog; the answer is the same as trying
// excluded domains, then enabled services in catalog order.

#include "TaviCore/routing_policy.h"

#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "TaviCore/domain_syntax.h"
#include "TaviCore/unicode_text.h"

namespace tavi {

namespace {
// Lets the index be probed with string_views, without a copy per probe.
struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace

struct RoutingPolicy::Index {
    std::unordered_set<std::string, TransparentHash, std::equal_to<>> excluded;
    // Normalised domain -> indexes of the services that list it, in catalog order.
    std::unordered_map<std::string, std::vector<std::size_t>, TransparentHash, std::equal_to<>> serviceDomains;
    // Canonical form of every service id.
    std::vector<std::string> canonicalIds;
};

std::optional<std::string> RoutingPolicy::normalizedHost(std::string_view host) {
    std::string h = unicode::fullLowercase(host);
    if (!h.empty() && h.back() == '.') h.pop_back();
    if (h.empty() || h.size() > 253) return std::nullopt;
    if (!hasValidLabels(h)) return std::nullopt;
    return h;
}

RoutingPolicy::RoutingPolicy(Catalog catalog) : catalog_(std::move(catalog)) {
    auto index = std::make_shared<Index>();
    for (const auto& e : catalog_.excludedDomains)
        if (auto n = normalizedHost(e)) index->excluded.insert(std::move(*n));
    for (std::size_t i = 0; i < catalog_.services.size(); ++i) {
        const auto& s = catalog_.services[i];
        index->canonicalIds.push_back(unicode::canonicalForm(s.id));
        for (const auto& d : s.domains)
            if (auto n = normalizedHost(d)) {
                auto& owners = index->serviceDomains[std::move(*n)];
                if (owners.empty() || owners.back() != i) owners.push_back(i);
            }
    }
    index_ = std::move(index);
}

RoutingDecision RoutingPolicy::decision(std::string_view host,
                                        const std::set<std::string, std::less<>>& enabledServices) const {
    const auto h = normalizedHost(host);
    if (!h) return RoutingDecision::direct();

    // Every suffix of h on a label boundary, h itself first.
    std::vector<std::string_view> parents;
    for (std::string_view rest = *h;;) {
        parents.push_back(rest);
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }

    for (const auto p : parents)
        if (index_->excluded.contains(p)) return RoutingDecision::excluded();

    if (enabledServices.empty()) return RoutingDecision::direct();

    // Membership is by canonical equivalence; ASCII ids (the usual case) are
    // their own canonical form and need no copy.
    const auto isEnabled = [&](std::size_t i) {
        const std::string& id = index_->canonicalIds[i];
        if (enabledServices.contains(id)) return true;
        for (const auto& candidate : enabledServices)
            if (!unicode::isASCII(candidate) && unicode::canonicalForm(candidate) == id) return true;
        return false;
    };

    std::size_t best = std::numeric_limits<std::size_t>::max();
    for (const auto p : parents) {
        const auto it = index_->serviceDomains.find(p);
        if (it == index_->serviceDomains.end()) continue;
        for (const std::size_t i : it->second) {
            if (i >= best) break;
            if (isEnabled(i)) {
                best = i;
                break;
            }
        }
    }
    if (best == std::numeric_limits<std::size_t>::max()) return RoutingDecision::direct();
    const auto& s = catalog_.services[best];
    return RoutingDecision::service(s.id, s.direction);
}

}  // namespace tavi
