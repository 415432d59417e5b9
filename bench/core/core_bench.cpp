// Catalog validation and routing on a catalog at every limit: 100 services,
// 256 service domains, 256 excluded domains (so the overlap rule faces
// 65,536 pairs), padded to 256 KiB.

#include <benchmark/benchmark.h>

#include "TaviCore/catalog.h"
#include "TaviCore/routing_policy.h"

namespace {

// Starts from the bundled exclusions and adds made-up names, so real entries are part of the load.
tavi::Catalog worstCase() {
    tavi::Catalog c;
    c.version = 1;
    const auto builtIn = tavi::Catalog::bundled().value();
    c.excludedDomains = builtIn.excludedDomains;
    // Fills up to 256: with 10 bundled entries, say, this adds x10 to x255.
    for (std::size_t i = c.excludedDomains.size(); i < 256; ++i)
        c.excludedDomains.push_back("x" + std::to_string(i) + ".blocked-zone.example");
    std::size_t domains = 0;
    for (int s = 0; s < 100; ++s) {
        tavi::Service svc{"service-" + std::to_string(s), "Сервис номер " + std::to_string(s), tavi::Direction::international, {}};
        const int count = s < 56 ? 3 : 2;  // 56*3 + 44*2 = 256
        for (int d = 0; d < count; ++d)
            svc.domains.push_back("cdn" + std::to_string(d) + ".media.service" + std::to_string(s) + ".example");
        domains += svc.domains.size();
        c.services.push_back(std::move(svc));
    }
    std::string text = tavi::encodeCatalog(c);
    // The text was encoded with an empty status, and each 's' adds one byte: a 60,000-byte text
    // gets 202,144 of them.
    c.status = std::string(262144 - text.size(), 's');
    return c;
}

void BM_ValidatedWorstCase(benchmark::State& state) {
    const std::string text = tavi::encodeCatalog(worstCase());
    // Checked once before timing, so that a catalog of the wrong size or one refused early cannot
    // pass for a fast result.
    if (text.size() != 262144 || !tavi::Catalog::validated(text, 1)) {
        state.SkipWithError("worst-case catalog is not at the limit or not valid");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(tavi::Catalog::validated(text, 1));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValidatedWorstCase)->Unit(benchmark::kMillisecond);

void BM_DecisionWorstCase(benchmark::State& state) {
    const tavi::RoutingPolicy policy{worstCase()};
    std::set<std::string, std::less<>> enabled;
    // Enables each service, so none can be skipped as disabled.
    for (const auto& s : policy.catalog().services) enabled.insert(s.id);
    // The last service's domain: every earlier service is passed over.
    const std::string host = "Video.CDN1.media.service99.example.";
    for (auto _ : state) benchmark::DoNotOptimize(policy.decision(host, enabled));
}
BENCHMARK(BM_DecisionWorstCase);

// The host ends in .org while the generated domains end in .example, so none of those can match
// and end the search early.
void BM_DecisionDirect(benchmark::State& state) {
    const tavi::RoutingPolicy policy{worstCase()};
    std::set<std::string, std::less<>> enabled;
    for (const auto& s : policy.catalog().services) enabled.insert(s.id);
    for (auto _ : state) benchmark::DoNotOptimize(policy.decision("www.unrelated-site.example.org", enabled));
}
BENCHMARK(BM_DecisionDirect);

void BM_PolicyConstruction(benchmark::State& state) {
    // Built outside the loop, so only constructing the policy is timed.
    const auto c = worstCase();
    for (auto _ : state) benchmark::DoNotOptimize(tavi::RoutingPolicy{c});
}
BENCHMARK(BM_PolicyConstruction)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
