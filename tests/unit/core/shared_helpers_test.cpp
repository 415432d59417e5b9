/*
 * Covers small helpers that stand on their own: the app error, the server tables and API
 * addresses, UUID strings, and the JSON form of a traffic snapshot. The tests share no state and
 * can run in any order. The snapshot tests go both ways, encoding then decoding a value exactly
 * and refusing text with a missing or mistyped member.
 */
#include <gtest/gtest.h>

#include "TaviCore/api_configuration.h"
#include "shared/error.h"
#include "shared/extension_bundle_id.h"
#include "shared/server_tables.h"
#include "shared/traffic_snapshot.h"
#include "shared/uuid.h"
#include "tavi_build_config.h"

namespace tavi {
namespace {

TEST(SharedHelpers, AppErrorAndIdentifiers) {
    const Error e = appError("Нет ответа сервера");
    EXPECT_EQ(e.domain, "TaviVPN");
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.localizedDescription, "Нет ответа сервера");
    EXPECT_STREQ(extensionBundleID, "ru.tavivpn.macos.TaviTunnel");
}

TEST(SharedHelpers, ServerTables) {
    EXPECT_EQ(serverHost("auto"), kPrimaryAPIHost);
    for (const char* id : {"de-1", "pl-1", "us-1"}) EXPECT_EQ(serverHost(id), kPrimaryAPIHost) << id;
    // The lookup is case-sensitive, and an id it does not know gives no host instead of falling
    // back to the primary one.
    EXPECT_EQ(serverHost("DE-1"), std::nullopt);
    EXPECT_EQ(serverHost("xx-1"), std::nullopt);
    EXPECT_EQ(serverNames().at("de-1"), "Германия");
    EXPECT_EQ(serverNames().at("pl-1"), "Польша");
    EXPECT_EQ(serverNames().at("us-1"), "США");
    EXPECT_FALSE(serverNames().contains("auto"));
    // The choices a user is offered, in order, and what "auto" stands for.
    EXPECT_EQ(serverChoices(), (std::vector<std::string_view>{"auto", "de-1", "pl-1", "us-1"}));
    EXPECT_EQ(resolvedServerID("auto"), "de-1");
    EXPECT_EQ(resolvedServerID("us-1"), "us-1");
    EXPECT_EQ(serverDisplayName("auto"), "Автоматически");
    // An unknown id gets the same label as "auto", while serverHost gives it no host, so the label
    // alone does not show that an id is valid.
    EXPECT_EQ(serverDisplayName("xx-1"), "Автоматически");
    EXPECT_EQ(serverDisplayName("pl-1"), "Польша");
    EXPECT_EQ(APIConfiguration::baseURL(), std::string{"https://"} + kPrimaryAPIHost);
    EXPECT_EQ(APIConfiguration::fallbackURL(), std::string{"https://"} + kFallbackAPIHost);
}

TEST(SharedHelpers, UUIDsAreCanonicalUpperCaseAndDistinct) {
    const auto a = makeUUIDString(), b = makeUUIDString();
    EXPECT_TRUE(isCanonicalUUID(a)) << a;
    EXPECT_NE(a, b);
    // Index 14 is the first digit of the third group (8 + 1 + 4 + 1 = 14), which holds the
    // version; 4 marks a random UUID.
    EXPECT_EQ(a[14], '4');
    EXPECT_FALSE(isCanonicalUUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
}

TEST(TrafficSnapshotJSON, RoundTripsExactlyAndCompactly) {
    // The third value is 2^64 - 1, which a double cannot hold exactly, so the counters have to
    // pass through JSON as unsigned integers.
    const TrafficSnapshot s{"6BA7B810-9DAD-41D1-80B4-00C04FD430C8", 123456.78901234567, 18446744073709551615ull, 42};
    const std::string text = encodeTrafficSnapshot(s);
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(decodeTrafficSnapshot(text), s);
    // Members may come in any order and the unknown "x" is ignored: received is 1 and sent is 2
    // although sent is written first.
    EXPECT_EQ(decodeTrafficSnapshot(std::string{R"({"sent":2,"received":1,"time":0.1,"session":"S","x":null})"}),
              (TrafficSnapshot{"S", 0.1, 1, 2}));
}

TEST(TrafficSnapshotJSON, EveryMemberIsRequiredWithItsType) {
    // The first four texts each break one rule: sent is missing, time is a string, session is a
    // number, received is negative. The last three are not JSON objects at all.
    for (const char* text : {R"({"session":"S","time":1,"received":1})", R"({"session":"S","time":"1","received":1,"sent":2})",
                             R"({"session":1,"time":1,"received":1,"sent":2})", R"({"session":"S","time":1,"received":-1,"sent":2})",
                             "null", "", "[1]"})
        EXPECT_EQ(decodeTrafficSnapshot(std::string{text}), std::nullopt) << text;
}

}  // namespace
}  // namespace tavi
