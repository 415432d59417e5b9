#pragma once
// Which way traffic to one host name goes: through the tunnel for an enabled
// service, never through it for an excluded domain, or directly.

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "TaviCore/catalog.h"

namespace tavi {

struct RoutingDecision {
    struct ServiceMatch {
        std::string id;
        Direction direction;
        bool operator==(const ServiceMatch&) const = default;
    };
    struct Direct {
        bool operator==(const Direct&) const = default;
    };
    struct Excluded {
        bool operator==(const Excluded&) const = default;
    };
    std::variant<ServiceMatch, Direct, Excluded> value;

    static RoutingDecision service(std::string id, Direction d) { return {ServiceMatch{std::move(id), d}}; }
    static RoutingDecision direct() { return {Direct{}}; }
    static RoutingDecision excluded() { return {Excluded{}}; }
    bool operator==(const RoutingDecision&) const = default;
};

class RoutingPolicy {
public:
    explicit RoutingPolicy(Catalog catalog);

    const Catalog& catalog() const { return catalog_; }

    RoutingDecision decision(std::string_view host, const std::set<std::string, std::less<>>& enabledServices) const;

    // Canonical form of a host or domain: lowercased, one final dot removed,
    // syntax checked; none when it is not an acceptable host name.
    static std::optional<std::string> normalizedHost(std::string_view host);

private:
    struct Index;
    Catalog catalog_;
    std::shared_ptr<const Index> index_;  // normalised domains, computed once
};

}  // namespace tavi
