/*
 * Checks how a host name is turned into a routing decision: to a service with its direction,
 * direct, or excluded. One catalog with deliberately awkward entries feeds a table of hosts, each
 * paired with a set of enabled service ids and the decision expected for it. Smaller tests cover
 * equality of decisions, Unicode matching of ids and the normalisation of host names.
 */
#include <gtest/gtest.h>

#include "TaviCore/routing_policy.h"
#include "catalog_builder.h"

namespace tavi {
namespace {

using test::repeat;
using test::service;

// Malformed entries sit next to good ones: "-bad.example" comes before example.com and "skip..me"
// lies between two valid exclusions. The cases below expect the good neighbours to keep matching,
// so one bad entry must not spoil the rest of its list.
Catalog routingCatalog() {
    Catalog c;
    c.services = {
        service("a", {"-bad.example", "example.com"}),
        service("b", {"mail.example.com", "Other.Example.NET"}, Direction::russia),
        service("c", {"*.wild.example", "wild.example"}),
        service("long", {repeat("a", 63) + ".com", repeat("b", 63) + "." + repeat("c", 63) + "." + repeat("d", 63) + "." + repeat("e", 61)}),
    };
    c.excludedDomains = {"excluded.com", "skip..me", "secure.example.com"};
    return c;
}

TEST(RoutingPolicy, Decisions) {
    const RoutingPolicy policy{routingCatalog()};
    // "ghost" has no service in the catalog, so an enabled id that matches nothing must leave the
    // decisions unchanged.
    const std::set<std::string, std::less<>> all{"a", "b", "c", "long", "ghost"};
    const std::set<std::string, std::less<>> onlyB{"b"};
    const std::set<std::string, std::less<>> none{};
    const auto A = RoutingDecision::service("a", Direction::international);
    const auto B = RoutingDecision::service("b", Direction::russia);
    const auto direct = RoutingDecision::direct();
    const auto excluded = RoutingDecision::excluded();
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes, the longest DNS name in text form without its
    // final dot. Each label is within the limit of 63, so adding one "x" in front breaks both
    // limits at once.
    const std::string host253 = repeat("b", 63) + "." + repeat("c", 63) + "." + repeat("d", 63) + "." + repeat("e", 61);

    struct Case {
        std::string host;
        // A pointer to one of the sets above, which must outlive the table.
        const std::set<std::string, std::less<>>* enabled;
        RoutingDecision expected;
    } cases[] = {
        {"Mail.Example.COM.", &all, A},  // first service in catalog order wins over the longer domain
        {"mail.example.com", &onlyB, B},
        {"example.com", &onlyB, direct},  // only a disabled service claims it
        {"badexample.com", &all, direct},
        {"other.example.net", &all, B},  // catalog domains are lowercased, not rejected
        {"", &all, direct},
        {".", &all, direct},
        {"a..b", &all, direct},
        {"_sip.example.com", &all, direct},
        {"example.com..", &all, direct},
        {"x.excluded.com", &all, excluded},
        {"EXCLUDED.com.", &none, excluded},
        {"a.secure.example.com", &all, excluded},  // exclusion beats a more specific service domain
        {"www.example.com", &none, direct},
        {"x.wild.example", &all, RoutingDecision::service("c", Direction::international)},
        {repeat("a", 63) + ".com", &all, RoutingDecision::service("long", Direction::international)},
        {repeat("a", 64) + ".com", &all, direct},
        {host253 + ".", &all, RoutingDecision::service("long", Direction::international)},
        {"x" + host253, &all, direct},  // 254 bytes once the final dot is gone
        {"\u212Aexample.com", &all, direct},  // Kelvin sign lowercases to k: kexample.com is nobody's
        {"mail.\u212A.example.com", &all, A},
    };
    for (const auto& c : cases) EXPECT_EQ(policy.decision(c.host, *c.enabled), c.expected) << c.host;
}

TEST(RoutingPolicy, ServiceDecisionsCompareIdAndDirection) {
    EXPECT_NE(RoutingDecision::service("a", Direction::international), RoutingDecision::service("a", Direction::russia));
    EXPECT_NE(RoutingDecision::service("a", Direction::russia), RoutingDecision::service("b", Direction::russia));
    EXPECT_NE(RoutingDecision::direct(), RoutingDecision::excluded());
    EXPECT_EQ(RoutingDecision::excluded(), RoutingDecision::excluded());
}

TEST(RoutingPolicy, EnabledIdsMatchByCanonicalEquivalence) {
    Catalog c;
    c.services = {service("caf\u00e9", {"cafe.example"})};
    const RoutingPolicy policy{c};
    // The enabled id spells the last letter as e plus U+0301, the catalog as the single character
    // U+00E9. Their bytes differ, so a plain byte comparison in the set would miss the service and
    // give direct.
    EXPECT_EQ(policy.decision("cafe.example", {"cafe\u0301"}), RoutingDecision::service("caf\u00e9", Direction::international));
}

TEST(RoutingPolicy, NormalizedHost) {
    EXPECT_EQ(RoutingPolicy::normalizedHost("WWW.Example.com."), "www.example.com");
    // One final dot is dropped, as in the line above; here a second one remains and leaves an
    // empty last label, so there is no valid host.
    EXPECT_EQ(RoutingPolicy::normalizedHost("a.b.."), std::nullopt);
    EXPECT_EQ(RoutingPolicy::normalizedHost("\u0130.example"), std::nullopt);  // İ lowercases to i + dot above
}

}  // namespace
}  // namespace tavi
