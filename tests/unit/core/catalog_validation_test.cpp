/*
 * Checks which catalogs validation accepts, mostly with pairs on either side of a limit. Each
 * table row changes a fresh valid catalog, which is encoded to JSON and validated against a
 * minimum version. A broken rule gives the same error whichever rule it was, so a row should break
 * only the one it names. The later tests cover what surrounds the rules: the size limit comes
 * before decoding, decoding errors keep their own code, and accepted content is returned
 * unchanged.
 */
#include <gtest/gtest.h>

#include <functional>

#include "TaviCore/catalog.h"
#include "catalog_builder.h"

namespace tavi {
namespace {

using test::repeat;
using test::service;
using test::validBase;

enum class Outcome { accepted, rejected };

// The default minimum equals the version of the base catalog, so rows that do not set it already
// rely on an equal version being accepted.
struct Case {
    const char* what;
    std::function<void(Catalog&)> change;
    Outcome outcome;
    std::int64_t minimumVersion = 5;
};

// n services, each with one domain.
std::vector<Service> services(std::size_t n) {
    // Ids and domains are numbered so that they never repeat; a row built on this can then fail
    // only because of the number of services.
    std::vector<Service> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(service("s" + std::to_string(i), {"d" + std::to_string(i) + ".example"}));
    return out;
}

// The suffix must bring its own leading dot: two domains with ".a.example" are "d0.a.example" and
// "d1.a.example".
std::vector<std::string> domains(std::size_t n, std::string_view suffix) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("d" + std::to_string(i) + std::string{suffix});
    return out;
}

// A 253-byte name made of 63-byte labels.
std::string longName(std::size_t bytes) {
    // For 253 bytes the loop adds three labels of 63 letters with their dots, 192 bytes, and stops
    // because 256 would be too long; 61 letters fill the rest. For 254 the last label has 62,
    // still within the label limit, so only the total is broken. A multiple of 64 would end in a
    // dot.
    std::string s;
    while (s.size() + 64 <= bytes) s += repeat("a", 63) + ".";
    s += repeat("b", bytes - s.size());
    return s;
}

// Replaces the whole list of the first service, so the given name is the only domain that service
// has.
void setDomain(Catalog& c, std::string d) { c.services[0].domains = {std::move(d)}; }

TEST(CatalogValidation, RulesAndTheirBoundaries) {
    // Declared before the table because two rows capture it by reference and run later, in the
    // loop.
    const auto builtInExcluded = Catalog::bundled().value().excludedDomains;
    // Ids and names are measured in grapheme clusters, not bytes: 64 times e with a combining
    // accent is 192 bytes and still passes, as do 100 Cyrillic letters in 200 bytes. Service
    // domains are counted over all services together, so 200 and 56 just fit. Overlap with an
    // exclusion is refused in both directions, but only at a dot: "badexample.com" does not fall
    // under "example.com".
    const Case cases[] = {
        {"base", [](Catalog&) {}, Outcome::accepted},
        {"equal version", [](Catalog&) {}, Outcome::accepted, 5},
        {"older version", [](Catalog&) {}, Outcome::rejected, 6},
        {"signed comparison", [](Catalog& c) { c.version = -1; }, Outcome::accepted, -2},
        {"one server", [](Catalog& c) { c.servers = {Server{"de-1", "DE", Direction::international}}; }, Outcome::rejected},
        {"no services", [](Catalog& c) { c.services.clear(); }, Outcome::rejected},
        {"100 services", [](Catalog& c) { c.services = services(100); }, Outcome::accepted},
        {"101 services", [](Catalog& c) { c.services = services(101); }, Outcome::rejected},
        {"duplicate id, other direction",
         [](Catalog& c) { c.services[1] = service("one", {"x.example"}, Direction::russia, "Other"); }, Outcome::rejected},
        {"canonically equal ids",
         [](Catalog& c) {
             // The two ids differ in their bytes but are the same text under Unicode canonical
             // equivalence. A plain string comparison would see no duplicate here.
             c.services[0].id = "caf\u00e9";   // precomposed é
             c.services[1].id = "cafe\u0301";  // e + combining acute
         },
         Outcome::rejected},
        {"built-in exclusion dropped", [](Catalog& c) { c.excludedDomains.pop_back(); }, Outcome::rejected},
        {"exclusion added, order changed",
         [](Catalog& c) {
             // The built-in exclusions only have to be present. Their order is free, and an added
             // name may even appear twice.
             std::reverse(c.excludedDomains.begin(), c.excludedDomains.end());
             c.excludedDomains.push_back("extra.example");
             c.excludedDomains.push_back("extra.example");
         },
         Outcome::accepted},
        {"256 excluded",
         [&](Catalog& c) {
             c.excludedDomains = builtInExcluded;
             // The filler is worked out from the size of the built-in list, so the total is
             // exactly 256 however long that list is. It must not exceed 256, or the unsigned
             // subtraction would wrap around.
             auto more = domains(256 - builtInExcluded.size(), ".excluded.example");
             c.excludedDomains.insert(c.excludedDomains.end(), more.begin(), more.end());
         },
         Outcome::accepted},
        {"257 excluded",
         [&](Catalog& c) {
             c.excludedDomains = builtInExcluded;
             auto more = domains(257 - builtInExcluded.size(), ".excluded.example");
             c.excludedDomains.insert(c.excludedDomains.end(), more.begin(), more.end());
         },
         Outcome::rejected},
        {"256 service domains", [](Catalog& c) { c.services = {service("a", domains(200, ".a.example")), service("b", domains(56, ".b.example"))}; }, Outcome::accepted},
        {"257 service domains", [](Catalog& c) { c.services = {service("a", domains(200, ".a.example")), service("b", domains(57, ".b.example"))}; }, Outcome::rejected},
        {"id of 64 characters", [](Catalog& c) { c.services[0].id = repeat("i", 64); }, Outcome::accepted},
        {"id of 65 characters", [](Catalog& c) { c.services[0].id = repeat("i", 65); }, Outcome::rejected},
        {"id of 64 clusters with combining marks", [](Catalog& c) { c.services[0].id = repeat("e\u0301", 64); }, Outcome::accepted},
        {"empty id", [](Catalog& c) { c.services[0].id = ""; }, Outcome::rejected},
        {"name of 100 characters", [](Catalog& c) { c.services[0].name = repeat("n", 100); }, Outcome::accepted},
        {"name of 101 characters", [](Catalog& c) { c.services[0].name = repeat("n", 101); }, Outcome::rejected},
        {"Cyrillic name of 100 letters", [](Catalog& c) { c.services[0].name = repeat("ж", 100); }, Outcome::accepted},
        {"Cyrillic name of 101 letters", [](Catalog& c) { c.services[0].name = repeat("ж", 101); }, Outcome::rejected},
        {"empty name", [](Catalog& c) { c.services[0].name = ""; }, Outcome::rejected},
        {"empty domains", [](Catalog& c) { c.services[1].domains.clear(); }, Outcome::rejected},
        {"upper-case letter", [](Catalog& c) { setDomain(c, "Mail.example.com"); }, Outcome::rejected},
        {"no dot", [](Catalog& c) { setDomain(c, "localhost"); }, Outcome::rejected},
        {"trailing dot", [](Catalog& c) { setDomain(c, "example.com."); }, Outcome::rejected},
        {"leading dot", [](Catalog& c) { setDomain(c, ".example.com"); }, Outcome::rejected},
        {"double dot", [](Catalog& c) { setDomain(c, "a..example.com"); }, Outcome::rejected},
        {"label of 63", [](Catalog& c) { setDomain(c, repeat("a", 63) + ".com"); }, Outcome::accepted},
        {"label of 64", [](Catalog& c) { setDomain(c, repeat("a", 64) + ".com"); }, Outcome::rejected},
        {"253 bytes", [](Catalog& c) { setDomain(c, longName(253)); }, Outcome::accepted},
        {"254 bytes", [](Catalog& c) { setDomain(c, longName(254)); }, Outcome::rejected},
        {"label starting with -", [](Catalog& c) { setDomain(c, "-a.example.com"); }, Outcome::rejected},
        {"label ending with -", [](Catalog& c) { setDomain(c, "a-.example.com"); }, Outcome::rejected},
        {"inner hyphen", [](Catalog& c) { setDomain(c, "a-b.example.com"); }, Outcome::accepted},
        {"underscore", [](Catalog& c) { setDomain(c, "_sip.example.com"); }, Outcome::rejected},
        {"wildcard", [](Catalog& c) { setDomain(c, "*.example.com"); }, Outcome::rejected},
        {"non-ASCII letter", [](Catalog& c) { setDomain(c, "пример.рф"); }, Outcome::rejected},
        {"upper-case non-ASCII", [](Catalog& c) { setDomain(c, "ПРИМЕР.рф"); }, Outcome::rejected},
        {"bad excluded domain", [](Catalog& c) { c.excludedDomains.push_back("Bad.example"); }, Outcome::rejected},
        {"service equals exclusion", [](Catalog& c) { c.excludedDomains.push_back("one.example"); }, Outcome::rejected},
        {"service under exclusion", [](Catalog& c) { c.excludedDomains.push_back("example.com"); setDomain(c, "mail.example.com"); }, Outcome::rejected},
        {"exclusion under service", [](Catalog& c) { c.excludedDomains.push_back("mail.one.example"); }, Outcome::rejected},
        {"shared suffix without a label boundary", [](Catalog& c) { c.excludedDomains.push_back("example.com"); setDomain(c, "badexample.com"); }, Outcome::accepted},
        {"any status", [](Catalog& c) { c.status = ""; }, Outcome::accepted},
    };
    for (const auto& tc : cases) {
        // A new base for each row, so that no change carries over into the next one.
        Catalog c = validBase();
        tc.change(c);
        const auto r = Catalog::validated(test::json(c), tc.minimumVersion);
        if (tc.outcome == Outcome::accepted) {
            // googletest evaluates the streamed message only when the check fails, so error() is
            // not called on an accepted result.
            EXPECT_TRUE(r.has_value()) << tc.what << ": " << r.error();
        } else {
            ASSERT_FALSE(r.has_value()) << tc.what;
            EXPECT_EQ(r.error(), coderReadCorruptError()) << tc.what;
        }
    }
}

TEST(CatalogValidation, SizeIsCheckedBeforeDecoding) {
    // Padded through "status", which no rule reads.
    const auto sized = [](std::size_t bytes, bool withVersion) {
        // Produces a catalog text of exactly the given number of bytes, with or without its
        // version.
        Catalog c = validBase();
        std::string text = test::json(c);
        // The 12 characters are the key, the colon, the digit 5 and the comma. They go before the
        // padding is measured, so both variants end up at the requested size.
        if (!withVersion) text.replace(text.find("\"version\":5,"), 12, "");
        // Ten characters past the start of the match is just after the quote that opens the value,
        // so the padding lands inside the string. The letter p needs no escaping and adds one byte
        // each.
        const auto at = text.find("\"status\":\"ok\"") + 10;
        text.insert(at, std::string(bytes - text.size(), 'p'));
        EXPECT_EQ(text.size(), bytes);
        return text;
    };
    // 262144 bytes, 256 times 1024, is the largest size accepted; the limit itself is still
    // allowed.
    EXPECT_TRUE(Catalog::validated(sized(262144, true), 1).has_value());
    // Without "version" a decoded input fails as "missing" (4865); oversized
    // input never reaches the decoder and fails as corrupt (4864).
    EXPECT_EQ(Catalog::validated(sized(262144, false), 1).error().code, 4865);
    EXPECT_EQ(Catalog::validated(sized(262145, false), 1).error(), coderReadCorruptError());
}

TEST(CatalogValidation, DecodingErrorsPassThroughAndNothingIsRepaired) {
    const auto r = Catalog::validated(std::string_view{R"({"version":"1"})"}, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().domain, "NSCocoaErrorDomain");

    Catalog c = validBase();
    // Outer spaces would reveal any trimming. The accepted catalog must encode to the same text
    // that went in.
    c.status = "  untouched  ";
    const auto ok = Catalog::validated(test::json(c), 1);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(encodeCatalog(*ok), test::json(c));
}

}  // namespace
}  // namespace tavi
