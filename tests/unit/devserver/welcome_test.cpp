// The welcome payload of the address plan and its faulty variants, and the
// catalog's international domains that it names.

#include <gtest/gtest.h>

#include "devserver/catalog_file.h"
#include "devserver/welcome.h"

namespace tavi::devserver {
namespace {

// a.com is listed by two international services and r.ru by a Russian one, so the list built from
// it has to drop a duplicate and filter by direction.
constexpr const char* kCatalog = R"({"version":3,"status":"ok","services":[
  {"id":"a","name":"A","direction":"international","domains":["a.com","cdn-a.net"]},
  {"id":"r","name":"R","direction":"russia","domains":["r.ru"]},
  {"id":"b","name":"B","direction":"international","domains":["b.com","a.com"]}],
  "excludedDomains":["ru"],"servers":[]})";

TEST(Welcome, PlanPayloadHasTheSixMembersInOrder) {
    auto domains = internationalDomains(kCatalog);
    ASSERT_TRUE(domains);
    // a.com keeps its first place and is not repeated when service "b" names it again; the
    // excluded "ru" plays no part.
    EXPECT_EQ(*domains, (std::vector<std::string>{"a.com", "cdn-a.net", "b.com"}));
    // The payload is compared as text, not as parsed JSON, so a change in member order or spacing
    // fails here.
    EXPECT_EQ(welcomePayload(*domains, Faults{}),
              R"({"version":1,"ipv4":"10.77.0.2","dnsServer":"10.77.0.1","mtu":1280,)"
              R"("domainRules":["a.com","cdn-a.net","b.com"],"route":"198.18.0.0/15"})");
}

TEST(Welcome, FaultsChangeExactlyWhatTheyName) {
    const std::vector<std::string> d{"a.com"};
    struct Case {
        WelcomeFault fault;
        const char* member;
        nlohmann::json expected;  // null: member absent
    };
    // Each row pairs one fault with the member it alters. For wrongType the value is the string
    // "1280", which does not equal the number 1280 in JSON.
    for (const auto& c : {Case{WelcomeFault::missingMember, "route", nullptr},
                          Case{WelcomeFault::wrongType, "mtu", "1280"},
                          Case{WelcomeFault::outsidePlan, "mtu", 1400},
                          Case{WelcomeFault::wrongVersion, "version", 2},
                          Case{WelcomeFault::noDomains, "domainRules", nlohmann::json::array()}}) {
        Faults f;
        f.welcome = c.fault;
        const auto j = nlohmann::json::parse(welcomePayload(d, f));
        if (c.expected.is_null()) {
            EXPECT_FALSE(j.contains(c.member));
        } else {
            EXPECT_EQ(j.at(c.member), c.expected) << c.member;
        }
    }
    Faults notJson;
    notJson.welcome = WelcomeFault::notJson;
    // The last argument turns exceptions off, so text that cannot be parsed gives a discarded
    // value instead of throwing.
    EXPECT_TRUE(nlohmann::json::parse(welcomePayload(d, notJson), nullptr, false).is_discarded());
    Faults raw;
    // The raw text replaces the whole payload, and the domains passed in are not used.
    raw.welcomeRaw = "exact bytes";
    EXPECT_EQ(welcomePayload(d, raw), "exact bytes");
}

TEST(Welcome, FramesCarryABigEndianLength) {
    std::vector<std::uint8_t> out;
    appendFrame(out, "");
    appendFrame(out, std::string(300, 'x'));
    ASSERT_EQ(out.size(), 4u + 4u + 300u);
    // The empty payload still gets its four-byte header, all zero. The second header is 0, 0, 1,
    // 44, since 1 * 256 + 44 = 300.
    EXPECT_EQ((std::vector<std::uint8_t>(out.begin(), out.begin() + 8)),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 1, 44}));
}

TEST(CatalogFile, VersionIsReplacedInPlace) {
    // The new number is one digit longer than the old, and the rest of the text has to stay byte
    // for byte as it was.
    auto changed = withVersion(R"({"version":3,"status":"ok"})", 12);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, R"({"version":12,"status":"ok"})");
    EXPECT_FALSE(internationalDomains("not json"));
}

}  // namespace
}  // namespace tavi::devserver
