// The Info dictionary lookup: strings only, absent keys are none.
#include "platform/foundation/info_dictionary.h"
#include "tavi_build_config.h"

#include <gtest/gtest.h>

#include <string>

namespace tavi {
namespace {

TEST(InfoDictionaryTest, KeychainGroupIsReadOnlyWhenItIsAString) {
    const struct {
        const char* json;
        std::optional<std::string> group;
    } cases[] = {
        {R"({"TaviKeychainGroup": "TEAMID.ru.tavivpn.shared"})", "TEAMID.ru.tavivpn.shared"},
        {R"({"TaviKeychainGroup": 7})", std::nullopt},
        {R"({"TaviKeychainGroup": null})", std::nullopt},
        {R"({})", std::nullopt},
    };
    // A value of the wrong type reads the same as a missing key. The dictionary itself still
    // loads, which is why loading is asserted before the lookup.
    for (const auto& c : cases) {
        const auto info = InfoDictionary::fromJSON(c.json);
        ASSERT_TRUE(info) << c.json;
        EXPECT_EQ(info->string(kKeychainGroupInfoKey), c.group) << c.json;
    }
    // The root must be an object: an array is valid JSON but is refused, just like the unfinished
    // text below.
    EXPECT_FALSE(InfoDictionary::fromJSON("[]"));
    EXPECT_FALSE(InfoDictionary::fromJSON("{"));
}

TEST(InfoDictionaryTest, MainDictionaryCarriesThisBuildsKeychainGroup) {
    const std::string configured = kKeychainGroup;
    const auto group = InfoDictionary::main().string(kKeychainGroupInfoKey);
    // The group comes from the build configuration, so the test has to hold for builds with and
    // without one. An empty setting must read as an absent key, not as an empty string.
    if (configured.empty()) {
        EXPECT_EQ(group, std::nullopt);
    } else {
        EXPECT_EQ(group, configured);
    }
}

}  // namespace
}  // namespace tavi
