// The reference server's accounts: code challenges (pacing, attempts,
// lifetime), sessions and devices, on a clock the test moves by hand.

#include <gtest/gtest.h>

#include <regex>

#include "devserver/account_store.h"
#include "devserver/keepalive.h"

namespace tavi::devserver {
namespace {

using namespace std::chrono_literals;

// The store reads the time through a callable that returns now, so adding to now moves its clock
// without waiting. now is declared before store, so it is already set when the store is built, and
// the callable sees later changes because it captures this.
class AccountStoreTest : public ::testing::Test {
protected:
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    AccountStore store{AccountStoreSettings{}, [this] { return now; }, [] { return 1700000000.0; }};

    // Takes an address through the whole sign-in, from requesting a code to verifying it, and
    // returns the session token. The address must not be in its pause between requests, since a
    // refused request carries no code to verify.
    std::string signIn(const std::string& email) {
        auto issued = store.requestCode(email);
        EXPECT_TRUE(issued.has_value());
        auto session = store.verify(issued->challengeId, issued->code);
        EXPECT_TRUE(session.has_value());
        return session->sessionToken;
    }
};

TEST_F(AccountStoreTest, IssuesSixDigitCodesAndPacesRequestsPerAddress) {
    // The mixed-case address is stored in lower case, so the lower-case requests below meet the
    // same pause instead of starting their own.
    auto first = store.requestCode("User@Example.org");
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::regex_match(first->code, std::regex("[0-9]{6}")));
    EXPECT_EQ(first->email, "user@example.org");
    EXPECT_EQ(first->retryAfter, 30);

    // One second of the 30 is left, and the refusal puts that number in its message: 30 - 29 = 1.
    now += 29s;
    auto early = store.requestCode("user@example.org");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().status, 429u);
    EXPECT_EQ(early.error().message, "Код уже отправлен. Повторите запрос через 1 с.");
    EXPECT_TRUE(store.requestCode("other@example.org")) << "pacing is per address";

    // At exactly 30 seconds the pause is over; the limit itself is already allowed.
    now += 1s;
    auto again = store.requestCode("user@example.org");
    ASSERT_TRUE(again);
    // Only the newest code of an address is valid.
    auto stale = store.verify(first->challengeId, first->code);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().status, 401u);
    EXPECT_TRUE(store.verify(again->challengeId, again->code));
}

TEST_F(AccountStoreTest, RefusesAddressesTheOutboxLineCannotHold) {
    // Besides an empty part on either side of the @, a second @, a space and a line break are
    // refused, since they would break up a line of text that holds the address.
    for (const char* bad : {"", "no-at-sign", "@example.org", "user@", "two words@example.org", "a@b@c",
                            "line\nbreak@example.org"}) {
        auto r = store.requestCode(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().status, 400u);
    }
}

TEST_F(AccountStoreTest, WrongCodesUseUpTheChallenge) {
    auto issued = store.requestCode("user@example.org");
    ASSERT_TRUE(issued);
    // The wrong code must really differ from the issued one, so the unlikely "000000" is swapped
    // for "111111".
    const std::string wrong = issued->code == "000000" ? "111111" : "000000";
    for (int i = 0; i < 4; ++i) {
        auto r = store.verify(issued->challengeId, wrong);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 401u);
        EXPECT_EQ(r.error().message, "Неверный код");
    }
    // Attempts one to four leave the challenge open; the fifth closes it and says so in its
    // message.
    auto fifth = store.verify(issued->challengeId, wrong);
    ASSERT_FALSE(fifth);
    EXPECT_EQ(fifth.error().message, "Неверный код. Попытки исчерпаны, запросите новый код.");
    // Even the right code is now refused, and with the message for an outdated code, so a used-up
    // challenge looks the same as an expired one.
    auto right = store.verify(issued->challengeId, issued->code);
    ASSERT_FALSE(right);
    EXPECT_EQ(right.error().message, "Код устарел. Запросите новый код.");
}

TEST_F(AccountStoreTest, ChallengeExpiresAfterTenMinutes) {
    auto a = store.requestCode("a@example.org");
    auto b = store.requestCode("b@example.org");
    // Both codes are issued at the same moment, so one can be tried just before the limit and the
    // other right at it.
    ASSERT_TRUE(a && b);
    now += 599s;
    EXPECT_TRUE(store.verify(a->challengeId, a->code));
    // This makes 599 + 1 = 600 seconds, and the code is already refused: the lifetime of ten
    // minutes does not include its end.
    now += 1s;
    auto late = store.verify(b->challengeId, b->code);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().status, 401u);
}

TEST_F(AccountStoreTest, SessionsDevicesAndAccessKeys) {
    const auto token = signIn("user@example.org");
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(store.account(token).value(), "user@example.org");

    auto reg = store.registerDevice(token, "install-1", "Mac");
    ASSERT_TRUE(reg);
    EXPECT_TRUE(std::regex_match(reg->accessKey, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(store.deviceForAccessKey(reg->accessKey), reg->deviceId);
    std::string upper = reg->accessKey;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(store.deviceForAccessKey(upper), reg->deviceId) << "a key is accepted in either letter case";

    // The same installation again: same device, fresh key, the old key is dead.
    auto again = store.registerDevice(token, "install-1", "Mac");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->deviceId, reg->deviceId);
    EXPECT_NE(again->accessKey, reg->accessKey);
    EXPECT_FALSE(store.deviceForAccessKey(reg->accessKey));
    EXPECT_EQ(store.devices(token)->size(), 1u);

    // Another account cannot see or revoke it.
    const auto other = signIn("other@example.org");
    EXPECT_TRUE(store.devices(other)->empty());
    // A device of another account is answered with 404, as if it did not exist.
    EXPECT_EQ(store.revokeDevice(other, again->deviceId).error().status, 404u);

    EXPECT_TRUE(store.revokeDevice(token, again->deviceId));
    // Revoking the device also ends its access key, with no separate step.
    EXPECT_FALSE(store.deviceForAccessKey(again->accessKey));
    EXPECT_FALSE(store.deviceForAccessKey(""));

    EXPECT_TRUE(store.logout(token));
    EXPECT_EQ(store.account(token).error().status, 401u);
    EXPECT_EQ(store.account("").error().status, 401u);
    // The other account was still signed in up to here, so its 401 below comes from this call and
    // not from the logout above.
    store.expireSessions();
    EXPECT_EQ(store.devices(other).error().status, 401u);
}

// Many addresses come and go: what only mattered for a while is gone once
// it is over, and sessions stop at their cap with the oldest ended first.
TEST(AccountStoreBounds, HoldsOnlyWhatStillMatters) {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    // The clock captures now by reference, so moving it further down reaches the store. The cap of
    // 50 is half the number of sessions the loop opens.
    AccountStore store{AccountStoreSettings{.maxSessions = 50}, [&] { return now; }, [] { return 0.0; }};
    std::vector<std::string> tokens;
    for (int i = 0; i < 5000; ++i) {
        const auto email = "user" + std::to_string(i) + "@example.org";
        auto issued = store.requestCode(email);
        ASSERT_TRUE(issued);
        // Every fiftieth address signs in: 5000 / 50 = 100 sessions, and a verified challenge is
        // removed, which leaves 5000 - 100 = 4900. The clock stands still in this loop, so which
        // session is oldest has to follow from the order of sign-in.
        if (i % 50 == 0) tokens.push_back(store.verify(issued->challengeId, issued->code)->sessionToken);
    }
    EXPECT_EQ(store.sizes().challenges, 4900u);
    EXPECT_EQ(store.sizes().sessions, 50u);
    EXPECT_EQ(store.account(tokens.front()).error().status, 401u) << "the oldest session ended at the cap";
    EXPECT_TRUE(store.account(tokens.back()));

    now += 601s;  // past the pause and the codes' lifetime
    // The sizes are read after one more request, and they then count just that request's entries.
    // The 50 sessions stay, since 601 seconds do not end them.
    ASSERT_TRUE(store.requestCode("late@example.org"));
    const auto sizes = store.sizes();
    EXPECT_EQ(sizes.challenges, 1u);
    EXPECT_EQ(sizes.paced, 1u);
    EXPECT_EQ(sizes.lastCodes, 1u);
    EXPECT_EQ(sizes.sessions, 50u);
    EXPECT_EQ(store.lastCodes().size(), 1u);
}

TEST(KeepAliveRule, EndsOnlyAfterMoreThanFiftySecondsOfSilence) {
    const std::chrono::steady_clock::time_point t0{};
    EXPECT_EQ(tickAction(t0 + 15s, t0), TickAction::sendKeepAlive);
    // Exactly 50 seconds of silence still gets a keep-alive; one millisecond more ends the
    // session, so the comparison has to be strict and finer than whole seconds.
    EXPECT_EQ(tickAction(t0 + 50s, t0), TickAction::sendKeepAlive);
    EXPECT_EQ(tickAction(t0 + 50s + 1ms, t0), TickAction::endSession);
}

}  // namespace
}  // namespace tavi::devserver
