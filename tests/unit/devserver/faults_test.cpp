// The fault switches' JSON form, as tests and scripts write it.

#include <gtest/gtest.h>

#include "devserver/faults.h"

namespace tavi::devserver {
namespace {

// Sets each kind of switch at once, then checks that writing and reading again loses nothing.
TEST(Faults, ReadsEverySwitchAndWritesItBack) {
    const auto json = nlohmann::json::parse(R"({
        "upgradeStatus": 403, "welcome": "outsidePlan", "welcomeRaw": "{}", "silence": "afterWelcome",
        "closeAfterFrames": 3,
        "catalog": {"api.tavi.test": {"status": 503}, "*": {"redirect": "https://x.test/v1/catalog", "version": 9, "body": "b"}}
    })");
    auto f = parseFaults(json);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->upgradeStatus, 403u);
    EXPECT_EQ(f->welcome, WelcomeFault::outsidePlan);
    EXPECT_EQ(f->welcomeRaw, "{}");
    EXPECT_EQ(f->silence, SilenceFault::afterWelcome);
    EXPECT_EQ(f->closeAfterFrames, 3u);
    EXPECT_EQ(f->catalogFor("api.tavi.test")->status, 503u);
    // This host has no entry of its own, so the "*" entry with version 9 answers; the host above
    // has one, and it wins over "*".
    EXPECT_EQ(f->catalogFor("fallback.tavi.test")->version, 9);
    // The JSON goes through text, as it would between a script and the server, and the two JSON
    // forms are then compared.
    auto back = parseFaults(nlohmann::json::parse(toJson(*f).dump()));
    ASSERT_TRUE(back);
    EXPECT_EQ(toJson(*back), toJson(*f));
}

TEST(Faults, EmptyObjectIsTheWellBehavedServer) {
    auto f = parseFaults(nlohmann::json::object());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->upgradeStatus, 0u);
    EXPECT_EQ(f->welcome, WelcomeFault::none);
    // With neither the host nor "*" listed the result is a null pointer, so callers have to check
    // it before use.
    EXPECT_EQ(f->catalogFor("api.tavi.test"), nullptr);
}

TEST(Faults, RefusesTyposAndWrongTypes) {
    // Misspelled members are refused at the top level and inside a catalog entry, so a typo cannot
    // pass as a server without faults. The others have an unknown name, a wrong type, a value out
    // of range or an array in place of the object.
    for (const char* text : {R"({"upgradStatus": 403})", R"({"upgradeStatus": 42})", R"({"welcome": "weird"})",
                             R"({"silence": true})", R"({"closeAfterFrames": -1})",
                             R"({"catalog": {"*": {"stauts": 503}}})", R"({"catalog": {"*": {"status": 99}}})", "[]"}) {
        EXPECT_FALSE(parseFaults(nlohmann::json::parse(text))) << text;
    }
}

// Caught by fuzz/devserver_faults (what is accepted must be kept as given): a
// status above 2^32 was cut to its low 32 bits and taken as the status those
// bits spell.
TEST(Faults, RefusesStatusesThatOnlyTheirLow32BitsWouldMakeValid) {
    // Less 2^32 = 4294967296 these are 200, 0 and 503, each of which would pass. The range must
    // therefore be checked on the full number, before it is narrowed.
    for (const char* text : {R"({"upgradeStatus": 4294967496})", R"({"upgradeStatus": 4294967296})",
                             R"({"catalog": {"*": {"status": 4294967799}}})"}) {
        EXPECT_FALSE(parseFaults(nlohmann::json::parse(text))) << text;
    }
    // 0 is accepted because it is also the value of an unset switch, although 42 is refused as a
    // status.
    auto f = parseFaults(nlohmann::json::parse(R"({"upgradeStatus": 0, "catalog": {"*": {"status": 599}}})"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->upgradeStatus, 0u);
    EXPECT_EQ(f->catalogFor("x")->status, 599u);
}

}  // namespace
}  // namespace tavi::devserver
