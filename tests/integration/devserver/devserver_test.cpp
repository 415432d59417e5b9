// The reference server against a real TLS client: sign-in, devices, the
// catalog, the tunnel upgrade and welcome, packets through its TUN, and the
// fault switches of the admin endpoint.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "devserver_process.h"
#include "tests/support/devserver/packets.h"
#include "tests/support/devserver/tls_client.h"

namespace tavi::devserver::test {
namespace {

using boost::beast::http::verb;
using nlohmann::json;

// The checks run left to right because operator[] on a const json object is undefined for a
// missing key. {"error":"x"} passes, {"error":""} does not.
bool isErrorBody(const HttpReply& r) {
    const auto j = r.json();
    return j.is_object() && j.contains("error") && j["error"].is_string() && !j["error"].get<std::string>().empty();
}

// One server process serves the whole suite, so accounts, sessions and devices outlive the test
// that made them. Tests stay independent by using their own email addresses and by starting from
// cleared fault switches.
class DevserverTest : public ::testing::Test {
protected:
    static inline DevserverProcess server;
    static void SetUpTestSuite() { server.start(); }
    static void TearDownTestSuite() { server.stop(); }

    // The readiness check comes first, so a server that failed to start fails each test here and
    // not in some later request. Posting an empty object clears the switches an earlier test left
    // set, since each post replaces the whole set.
    void SetUp() override {
        ASSERT_TRUE(server.ready());
        ASSERT_EQ(admin(verb::post, "/faults", "{}").status, 200u);
    }

    // Requests a challenge, reads the code from the outbox file and trades both for a session
    // token. Use an address once per run: a second request within the retry interval is answered
    // 429. The checks are EXPECT_* because ASSERT_* cannot return from a function with a result.
    std::string signIn(const std::string& email) {
        const auto issued = https(verb::post, "/v1/auth/request", json{{"email", email}});
        EXPECT_EQ(issued.status, 200u) << issued.body << issued.error;
        // The outbox is read only after the request was answered, when the code for this challenge
        // is already written.
        const auto verified = https(verb::post, "/v1/auth/verify",
                                    json{{"challengeId", issued.json().value("challengeId", "")},
                                         {"code", server.lastCode(email)}});
        EXPECT_EQ(verified.status, 200u) << verified.body;
        return verified.json().value("sessionToken", "");
    }

    // The access key, not the session token, is what opens a tunnel; the id names the device in
    // the list, in deletion and in the admin status.
    struct Device {
        std::string id;
        std::string accessKey;
    };
    // Uses the fixed name "Mac", which the device list test expects to find again. A reply without
    // the members gives empty strings, so the caller's own checks fail next.
    Device registerDevice(const std::string& token, const std::string& installationId) {
        const auto r = https(verb::post, "/v1/devices", json{{"installationId", installationId}, {"name", "Mac"}}, token);
        EXPECT_EQ(r.status, 200u) << r.body;
        return Device{r.json().value("deviceId", ""), r.json().value("accessKey", "")};
    }
};

TEST_F(DevserverTest, SignInWithACodeFromTheOutbox) {
    // Mixed case on purpose: the outbox, the admin endpoint and the account below all show the
    // address in lower case.
    const auto issued = https(verb::post, "/v1/auth/request", json{{"email", "Signin@Example.org"}});
    ASSERT_EQ(issued.status, 200u) << issued.error;
    const auto body = issued.json();
    ASSERT_TRUE(body["challengeId"].is_string());
    ASSERT_TRUE(body["retryAfter"].is_number());
    EXPECT_EQ(body["retryAfter"], 30);
    const std::string code = server.lastCode("signin@example.org");
    EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << "outbox line \"<email> <code>\"";
    EXPECT_EQ(admin(verb::get, "/codes").json()["signin@example.org"], code);

    // Sent well inside the 30 seconds of retryAfter and in lower case, so the limit must apply to
    // the normalised address. The refusal must also leave the first challenge usable, as it is
    // verified further down.
    const auto tooEarly = https(verb::post, "/v1/auth/request", json{{"email", "signin@example.org"}});
    EXPECT_EQ(tooEarly.status, 429u);
    EXPECT_TRUE(isErrorBody(tooEarly)) << tooEarly.body;

    // Picks a guess that is sure to be wrong: "111111" if the real code happens to be "000000",
    // otherwise "000000".
    const auto wrong = https(verb::post, "/v1/auth/verify",
                             json{{"challengeId", body["challengeId"]}, {"code", code == "000000" ? "111111" : "000000"}});
    EXPECT_EQ(wrong.status, 401u);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(wrong.json(), (json{{"error", "Неверный код"}}));

    // Same challenge as the wrong guess, so one failed attempt must not use it up.
    const auto right = https(verb::post, "/v1/auth/verify", json{{"challengeId", body["challengeId"]}, {"code", code}});
    ASSERT_EQ(right.status, 200u) << right.body;
    const std::string token = right.json()["sessionToken"];
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(right.json()["account"], (json{{"email", "signin@example.org"}}));

    // The session on one kept-alive connection, as the client's HTTPS stack uses it.
    TlsConnection connection;
    const auto account = connection.request(verb::get, "/v1/account", std::nullopt, token);
    EXPECT_EQ(account.status, 200u);
    EXPECT_EQ(account.json(), (json{{"email", "signin@example.org"}}));
    EXPECT_EQ(connection.request(verb::get, "/v1/devices", std::nullopt, token).json(), (json{{"devices", json::array()}}));
    EXPECT_EQ(connection.request(verb::post, "/v1/auth/logout", std::nullopt, token).json(), (json{{"ok", true}}));
    // Same connection and same token as before the logout: the session belongs to the token, and
    // an open connection does not keep it alive.
    EXPECT_EQ(connection.request(verb::get, "/v1/account", std::nullopt, token).status, 401u);

    const auto used = https(verb::post, "/v1/auth/verify", json{{"challengeId", body["challengeId"]}, {"code", code}});
    EXPECT_EQ(used.status, 401u) << "a code signs in once";
}

TEST_F(DevserverTest, AuthenticatedRoutesAnswer401WithoutAValidToken) {
    struct Route {
        verb method;
        const char* target;
    };
    // Device X does not exist, yet 401 is expected and not 404, so the token has to be checked
    // before the device is looked up.
    for (const auto& route : {Route{verb::get, "/v1/account"}, Route{verb::get, "/v1/devices"},
                              Route{verb::post, "/v1/devices"}, Route{verb::delete_, "/v1/devices/X"},
                              Route{verb::post, "/v1/auth/logout"}}) {
        // One request without a token and one with a well-formed but unknown token. The body is
        // valid for device registration, so a refusal there can only come from the token.
        for (const std::string token : {"", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}) {
            const auto r = https(route.method, route.target, json{{"installationId", "i"}, {"name", "Mac"}}, token);
            EXPECT_EQ(r.status, 401u) << route.target << " token \"" << token << '"';
            EXPECT_TRUE(isErrorBody(r)) << r.body;
        }
    }
    // Expired sessions (admin switch) are refused the same way.
    const auto token = signIn("expire@example.org");
    // Shows that the token worked before the switch, so the 401 that follows is due to the expiry.
    ASSERT_EQ(https(verb::get, "/v1/account", std::nullopt, token).status, 200u);
    ASSERT_EQ(admin(verb::post, "/sessions/expire").status, 200u);
    EXPECT_EQ(https(verb::get, "/v1/devices", std::nullopt, token).status, 401u);
}

TEST_F(DevserverTest, DevicesAreRegisteredReplacedAndRevoked) {
    const auto token = signIn("devices@example.org");
    const auto first = registerDevice(token, "install-A");
    // A random (version 4) UUID in upper case: the third group starts with 4, the fourth with 8,
    // 9, A or B.
    EXPECT_TRUE(std::regex_match(first.id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
    EXPECT_TRUE(std::regex_match(first.accessKey, std::regex("[0-9a-f]{64}")));

    const auto list = https(verb::get, "/v1/devices", std::nullopt, token).json();
    ASSERT_EQ(list["devices"].size(), 1u);
    EXPECT_EQ(list["devices"][0]["id"], first.id);
    EXPECT_EQ(list["devices"][0]["name"], "Mac");
    EXPECT_TRUE(list["devices"][0]["created"].is_number());

    // Registering the same installation again replaces its key.
    const auto again = registerDevice(token, "install-A");
    EXPECT_EQ(again.id, first.id);
    EXPECT_NE(again.accessKey, first.accessKey);
    const auto other = registerDevice(token, "install-B");
    EXPECT_NE(other.id, first.id);
    // Three registrations but two devices, because install-A was registered twice and kept its id.
    EXPECT_EQ(https(verb::get, "/v1/devices", std::nullopt, token).json()["devices"].size(), 2u);

    // Opens a fresh connection per call and returns the first 13 characters, as in "HTTP/1.1 401
    // ", with the space that ends the status code. If no header arrives the result is empty and
    // the comparison fails.
    const auto statusLine = [](const std::string& key) {
        TlsConnection c;
        c.write(upgradeRequest("de-1", key));
        return c.readHeader().value_or("").substr(0, 13);
    };
    EXPECT_EQ(statusLine(first.accessKey), "HTTP/1.1 401 ") << "the replaced key is dead";
    EXPECT_EQ(statusLine(again.accessKey), "HTTP/1.1 101 ");

    TlsConnection running;  // a tunnel of the device about to be revoked
    ASSERT_TRUE(running.write(upgradeRequest("de-1", again.accessKey)));
    ASSERT_TRUE(running.readHeader());
    // Takes the welcome off the stream, so that the next readFrame() can only see what the
    // revocation causes.
    ASSERT_TRUE(running.readFrame());

    const auto revoked = https(verb::delete_, "/v1/devices/" + again.id, std::nullopt, token);
    EXPECT_EQ(revoked.json(), (json{{"ok", true}}));
    EXPECT_FALSE(running.readFrame()) << "revocation ends the device's running tunnel";
    // The error text tells an orderly end from a timeout or a connection cut off without a TLS
    // close.
    EXPECT_EQ(running.lastError(), "End of file");
    EXPECT_EQ(statusLine(again.accessKey), "HTTP/1.1 401 ") << "a revoked key is refused";
    EXPECT_EQ(statusLine(other.accessKey), "HTTP/1.1 101 ");
    // Deleting is not idempotent: the second attempt finds no such device.
    EXPECT_EQ(https(verb::delete_, "/v1/devices/" + again.id, std::nullopt, token).status, 404u);
}

TEST_F(DevserverTest, CatalogIsTheFileUnchanged) {
    const auto r = https(verb::get, "/v1/catalog");
    EXPECT_EQ(r.status, 200u);
    // Compares the text, not the parsed JSON, so other spacing or member order would fail. No
    // token is sent: the catalog is public.
    EXPECT_EQ(r.body, kTestCatalog);
    EXPECT_EQ(https(verb::get, "/v1/catalog", std::nullopt, {}, "fallback.tavi.test").body, kTestCatalog);
}

TEST_F(DevserverTest, TunnelWelcomeCarriesThePlanAndTheInternationalDomains) {
    const auto token = signIn("tunnel@example.org");
    const auto device = registerDevice(token, "install-tunnel");
    TlsConnection c;
    ASSERT_TRUE(c.write(upgradeRequest("pl-1", device.accessKey)));
    const auto head = c.readHeader();
    ASSERT_TRUE(head) << c.lastError();
    EXPECT_TRUE(head->starts_with("HTTP/1.1 101 ")) << *head;

    const auto payload = c.readFrame();
    ASSERT_TRUE(payload) << c.lastError();
    // ordered_json keeps the members in the order they were sent. Plain json would sort them by
    // name and the order check below would mean nothing.
    const auto welcome = nlohmann::ordered_json::parse(*payload);
    std::vector<std::string> members;
    for (const auto& [key, value] : welcome.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"version", "ipv4", "dnsServer", "mtu", "domainRules", "route"}));
    EXPECT_EQ(welcome["version"], 1);
    EXPECT_EQ(welcome["ipv4"], "10.77.0.2");
    EXPECT_EQ(welcome["dnsServer"], "10.77.0.1");
    EXPECT_EQ(welcome["mtu"], 1280);
    // video.example belongs to two services in the catalog but appears once, at its first
    // position; bank.example.ru is left out because its service has the direction "russia".
    EXPECT_EQ(welcome["domainRules"], (json{"video.example", "cdn.video.example", "search.example"}));
    EXPECT_EQ(welcome["route"], "198.18.0.0/15");

    const auto status = admin(verb::get, "/status").json()["tunnel"];
    EXPECT_EQ(status["active"], true);
    EXPECT_EQ(status["serverId"], "pl-1");
    // The upgrade request carried only the access key, so the server must have found the device
    // through it.
    EXPECT_EQ(status["deviceId"], device.id);
}

TEST_F(DevserverTest, PacketsCrossTheServersTunDevice) {
    const auto token = signIn("packets@example.org");
    const auto device = registerDevice(token, "install-packets");
    TlsConnection c;
    ASSERT_TRUE(c.write(upgradeRequest("de-1", device.accessKey)));
    ASSERT_TRUE(c.readHeader());
    ASSERT_TRUE(c.readFrame());  // welcome

    // Three requests in one write: the kernel behind tavis0 answers each.
    ASSERT_TRUE(c.write(frame(echoRequest(kClientAddress, kServerAddress, 1)) + frame(echoRequest(kClientAddress, kServerAddress, 2)) +
                        frame(echoRequest(kClientAddress, kServerAddress, 3))));
    // A set, because replies may arrive in any order; the loop ends only when three different
    // sequence numbers were seen.
    std::set<int> answered;
    while (answered.size() < 3) {
        const auto packet = c.readFrame();
        ASSERT_TRUE(packet) << c.lastError();
        if (packet->empty()) continue;  // keep-alive
        // 20 bytes of IPv4 header without options plus 8 bytes of ICMP header. The offsets below
        // depend on it: the version is in the high half of byte 0, the destination in bytes 16 to
        // 19, the ICMP type in byte 20.
        ASSERT_GE(packet->size(), 28u);
        EXPECT_EQ(std::uint8_t((*packet)[0]) >> 4, 4);
        EXPECT_EQ((*packet)[20], 0) << "echo reply";
        // Built from a list of characters because a string literal would end at the zero byte of
        // the address.
        EXPECT_EQ(packet->substr(16, 4), std::string({10, 77, 0, 2}));
        // Byte 27 is the low byte of the ICMP sequence number, enough to tell 1, 2 and 3 apart.
        answered.insert(std::uint8_t((*packet)[27]));
    }
    EXPECT_EQ(answered, (std::set<int>{1, 2, 3}));
}

TEST_F(DevserverTest, TunnelFaultSwitches) {
    const auto token = signIn("faults@example.org");
    const auto device = registerDevice(token, "install-faults");
    // Sends the upgrade with a valid key and reads nothing, so each case below sees the reply from
    // its first byte and any refusal comes from the switch.
    const auto open = [&] {
        auto c = std::make_unique<TlsConnection>();
        c->write(upgradeRequest("us-1", device.accessKey));
        return c;
    };

    ASSERT_EQ(admin(verb::post, "/faults", R"({"upgradeStatus": 403})").status, 200u);
    EXPECT_EQ(open()->readHeader().value_or("").substr(0, 13), "HTTP/1.1 403 ");

    // This post replaces the previous one. If upgradeStatus stayed set, the connection below would
    // get 403 and no welcome.
    ASSERT_EQ(admin(verb::post, "/faults", R"({"welcome": "outsidePlan"})").status, 200u);
    {
        auto c = open();
        ASSERT_TRUE(c->readHeader());
        // 1400 instead of the usual 1280. Without a frame the text "null" is parsed, and value()
        // on a json null throws, which fails the test.
        EXPECT_EQ(json::parse(c->readFrame().value_or("null")).value("mtu", 0), 1400);
    }

    // The escaped quotes are undone once when the server parses the switch, so the frame holds
    // exactly {"version":1}.
    ASSERT_EQ(admin(verb::post, "/faults", R"({"welcomeRaw": "{\"version\":1}"})").status, 200u);
    {
        auto c = open();
        ASSERT_TRUE(c->readHeader());
        EXPECT_EQ(c->readFrame(), R"({"version":1})");
    }

    // After N frames (here only the welcome) the server ends the stream.
    ASSERT_EQ(admin(verb::post, "/faults", R"({"closeAfterFrames": 1})").status, 200u);
    {
        auto c = open();
        ASSERT_TRUE(c->readHeader());
        ASSERT_TRUE(c->readFrame());
        EXPECT_FALSE(c->readFrame());
        EXPECT_EQ(c->lastError(), "End of file") << "a clean close_notify, then the end of the stream";
    }

    // Unknown switches are refused, so a typo cannot pass silently.
    EXPECT_EQ(admin(verb::post, "/faults", R"({"upgradStatus": 403})").status, 400u);
}

TEST_F(DevserverTest, CatalogFaultSwitchesPerHost) {
    ASSERT_EQ(admin(verb::post, "/faults", R"({"catalog": {
        "api.tavi.test": {"status": 503},
        "fallback.tavi.test": {"version": 9}}})").status, 200u);
    // Without a host argument https() uses api.tavi.test, so this request meets the 503 entry and
    // the next one the version entry.
    const auto primary = https(verb::get, "/v1/catalog");
    EXPECT_EQ(primary.status, 503u);
    EXPECT_TRUE(isErrorBody(primary));
    const auto fallback = https(verb::get, "/v1/catalog", std::nullopt, {}, "fallback.tavi.test");
    EXPECT_EQ(fallback.status, 200u);
    // Ordered parsing and the compact dump() reproduce the catalog's own text, so the expected
    // body differs from the file only in version, 9 instead of 5.
    auto expected = nlohmann::ordered_json::parse(kTestCatalog);
    expected["version"] = 9;
    EXPECT_EQ(fallback.body, expected.dump());

    // "*" stands for every host, and the earlier entries are gone, or this request would still get
    // 503. The redirect is checked from the reply itself and not followed.
    ASSERT_EQ(admin(verb::post, "/faults", R"({"catalog": {"*": {"redirect": "https://elsewhere.tavi.test/v1/catalog"}}})").status, 200u);
    const auto moved = https(verb::get, "/v1/catalog");
    EXPECT_EQ(moved.status, 302u);
    EXPECT_EQ(moved.location, "https://elsewhere.tavi.test/v1/catalog");
}

}  // namespace
}  // namespace tavi::devserver::test
