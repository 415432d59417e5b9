/*
 * Checks how catalogs and directions turn into JSON and back, apart from the rules that validation
 * adds. Most decoding cases start from one valid text, and a helper swaps a single fragment in it.
 * The encoding test decodes a shuffled text, compares the output byte for byte, then decodes and
 * encodes it again. The last test sends the built-in catalog through the encoder and the
 * validator, so the two must agree with each other.
 */
#include <gtest/gtest.h>

#include "TaviCore/catalog.h"

namespace tavi {
namespace {

// The domain has capitals and a trailing dot on purpose: validation would refuse it, but decoding
// must return it unchanged. The replacements below search for exact fragments of this text, so a
// change in spacing or key order here breaks them.
constexpr const char* kValid = R"({"version":3,"status":"s","services":[{"id":"a","name":"A","direction":"international","domains":["Mail.Example.COM."]}],"excludedDomains":["x.example"],"servers":[{"id":"de-1","name":"DE","direction":"russia"}]})";

TEST(Direction, RawValuesTitlesAndOrder) {
    ASSERT_EQ(std::size(direction::allCases), 2u);
    EXPECT_EQ(direction::allCases[0], Direction::international);
    EXPECT_EQ(direction::allCases[1], Direction::russia);
    EXPECT_EQ(direction::rawValue(Direction::international), "international");
    EXPECT_EQ(direction::id(Direction::russia), "russia");
    EXPECT_EQ(direction::title(Direction::international), "Зарубежные сервисы");
    EXPECT_EQ(direction::title(Direction::russia), "Российские сервисы");
    EXPECT_EQ(direction::fromRawValue("russia"), Direction::russia);
    // Raw values match only in their exact case, and there is no default for unknown or empty
    // text.
    EXPECT_EQ(direction::fromRawValue("Russia"), std::nullopt);
    EXPECT_EQ(direction::fromRawValue(""), std::nullopt);
}

TEST(CatalogJSON, DecodesEveryFieldWithoutChangingStrings) {
    const auto c = decodeCatalog(std::string_view{kValid});
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_EQ(c->version, 3);
    EXPECT_EQ(c->status, "s");
    ASSERT_EQ(c->services.size(), 1u);
    EXPECT_EQ(c->services[0].domains, std::vector<std::string>{"Mail.Example.COM."});
    EXPECT_EQ(c->servers[0].direction, Direction::russia);
    EXPECT_EQ(c->excludedDomains, std::vector<std::string>{"x.example"});
}

struct DecodeCase {
    const char* what;
    std::string json;
    bool decodes;
};

// Swaps the first occurrence only. If the fragment is not found, the expectation names it, and
// replace() then throws std::out_of_range because the position is npos, so an outdated case cannot
// pass unnoticed.
std::string replaced(std::string_view from, std::string_view to) {
    std::string s = kValid;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return s;
}

TEST(CatalogJSON, DecodeRules) {
    // Decoding checks presence and type, not meaning: version -7 and empty arrays pass, while 3.5,
    // "3" and null do not. Unknown keys are skipped, even when they hold nested values.
    const DecodeCase cases[] = {
        {"version as string", replaced(R"("version":3)", R"("version":"3")"), false},
        {"version as fraction", replaced(R"("version":3)", R"("version":3.5)"), false},
        {"negative version", replaced(R"("version":3)", R"("version":-7)"), true},
        {"missing version", replaced(R"("version":3,)", ""), false},
        {"null status", replaced(R"("status":"s")", R"("status":null)"), false},
        {"direction differing in case", replaced(R"("direction":"international")", R"("direction":"International")"), false},
        {"server direction unknown", replaced(R"("direction":"russia")", R"("direction":"europe")"), false},
        {"missing domains", replaced(R"(,"domains":["Mail.Example.COM."])", ""), false},
        {"domain not a string", replaced(R"(["Mail.Example.COM."])", "[1]"), false},
        {"services not an array", replaced(R"("services":[)", R"("services":{"a":)"), false},
        {"servers missing", replaced(R"(,"servers":[{"id":"de-1","name":"DE","direction":"russia"}])", ""), false},
        {"extra key anywhere", replaced(R"("id":"a")", R"("id":"a","comment":{"x":[1]})"), true},
        {"empty arrays", R"({"version":1,"status":"","services":[],"excludedDomains":[],"servers":[]})", true},
        {"key order free", R"({"servers":[],"excludedDomains":[],"services":[],"status":"","version":1})", true},
        {"not an object", "[]", false},
        {"not JSON", "{", false},
        {"empty input", "", false},
    };
    for (const auto& c : cases) {
        const auto r = decodeCatalog(c.json);
        EXPECT_EQ(r.has_value(), c.decodes) << c.what;
        if (!r) {
            // Malformed JSON and empty input report the same error domain as a wrong type or a
            // missing key, so callers need not tell parser errors apart.
            EXPECT_EQ(r.error().domain, "NSCocoaErrorDomain") << c.what;
        }
    }
}

TEST(CatalogJSON, EncodesKeysInFixedOrderCompactlyAndRoundTrips) {
    // The keys come in a different order from the output, and a service carries an unknown
    // "extra". The encoder puts the keys in its fixed order and drops the unknown one, but keeps
    // the order inside arrays: "b.example" stays ahead of "a.example".
    const auto c = decodeCatalog(std::string_view{
        R"({"servers":[{"direction":"russia","name":"N","id":"s"}],"excludedDomains":["b.example","a.example"],)"
        R"("services":[{"domains":["z.example","y.example"],"direction":"russia","name":"Имя","id":"i","extra":1}],"status":"st","version":9})"});
    ASSERT_TRUE(c.has_value());
    const std::string encoded = encodeCatalog(*c);
    EXPECT_EQ(encoded,
              R"({"version":9,"status":"st","services":[{"id":"i","name":"Имя","direction":"russia","domains":["z.example","y.example"]}],)"
              R"("excludedDomains":["b.example","a.example"],"servers":[{"id":"s","name":"N","direction":"russia"}]})");
    const auto again = decodeCatalog(encoded);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(encodeCatalog(*again), encoded);
}

TEST(CatalogJSON, BuiltInCatalogLoadsAndPassesValidation) {
    const auto builtIn = Catalog::bundled();
    ASSERT_TRUE(builtIn.has_value()) << builtIn.error();
    EXPECT_GE(builtIn->version, 1);
    // Validation refuses a catalog that lists servers, so the built-in one has to leave the list
    // empty to pass the check below.
    EXPECT_TRUE(builtIn->servers.empty());
    const auto checked = Catalog::validated(encodeCatalog(*builtIn), 1);
    EXPECT_TRUE(checked.has_value()) << checked.error();
}

}  // namespace
}  // namespace tavi
