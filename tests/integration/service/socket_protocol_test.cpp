// The socket protocol against a private tavitunnel (own socket and state
// directory) in a network namespace of the test's own, with systemd-resolved
// on a private bus. Starts go to api.tavi.test, which nothing answers here, so
// they end in disconnected; that is enough for the framework's side.

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/vpn/socket_protocol/typed_value_json.h"
#include "shared/traffic_snapshot.h"
#include "shared/uuid.h"
#include "tests/support/service/command_output.h"
#include "tests/support/service/socket_test_client.h"
#include "tests/support/service/tavitunnel_process.h"

namespace tavi::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Speaks to the service in frames of JSON: a SocketTestClient sends a request with an "op" and
// waits for its reply, while status events arrive on the same connection and are read through
// nextStatus or events. saveConfiguration stores configuration() and returns the identifier that
// later start and remove requests name. Tests that need several requests at once, or broken ones,
// build their frames by hand and use sendRaw. The access tests connect from forked children under
// other user ids, and one covers /etc/group in a mount namespace, so they have to run as root. The
// key is a fixed text that files and replies can be searched for.
constexpr const char* kAccessKey = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

// Bytes travel as an object whose one member "$bytes" holds base64, which keeps them apart from a
// plain string.
Json bytesValue(const std::string& text) { return vpn::encodeBytes(vpn::toBytes(text)); }

// Carries no identifier, so each save of it adds a configuration and the service picks the
// identifier. The two route flags are left out as well and come back as false.
Json configuration() {
    return {{"localizedDescription", "TaviVPN"},
            {"enabled", true},
            {"protocol",
             {{"providerBundleIdentifier", "ru.tavivpn.macos.TaviTunnel"},
              {"serverAddress", "api.tavi.test"},
              {"providerConfiguration",
               {{"serverID", "auto"},
                {"services", {"youtube", "vk"}},
                // Text that looks like bytes stays text; bytes stay bytes.
                {"note", R"({"$bytes":"AAEC"})"},
                {"catalog", bytesValue(std::string("\x00\x01\xff{}", 5))}}},
              {"passwordReference", bytesValue("/org/freedesktop/secrets/collection/login/7")}}}};
}

// Reads the whole file as it is, without regard to its kind of content. A file that cannot be
// opened gives an empty text.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SocketProtocolTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.start()) << service.log(); }

    // Adds one more configuration and returns the identifier it was given. A refusal is recorded
    // as a failure and gives an empty string, so that no missing member of the reply is read.
    std::string saveConfiguration(SocketTestClient& client) {
        auto saved = client.request({{"op", "save"}, {"configuration", configuration()}});
        EXPECT_TRUE(saved && saved->contains("result")) << (saved ? saved->dump() : "no reply");
        if (!saved || !saved->contains("result")) return {};
        return (*saved)["result"]["configuration"]["identifier"].get<std::string>();
    }

    TavitunnelProcess service;
};

TEST_F(SocketProtocolTest, HelloNamesTheExtensionAndItsVersion) {
    SocketTestClient client(service.socketPath());
    auto hello = client.request({{"op", "hello"}});
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["result"]["identifier"], "ru.tavivpn.macos.TaviTunnel");
    // The version is compiled into this test, so the service it runs has to come from the same
    // build.
    EXPECT_EQ((*hello)["result"]["version"], TAVI_TEST_BUILD_VERSION);
    EXPECT_EQ((*hello)["result"]["tunnelActive"], false);
}

TEST_F(SocketProtocolTest, SavedConfigurationsKeepTheirValueTypesAcrossARestart) {
    SocketTestClient client(service.socketPath());
    const std::string identifier = saveConfiguration(client);
    EXPECT_TRUE(isCanonicalUUID(identifier));

    // What was sent plus what the service adds: the identifier and the two flags that were left
    // out. Comparing whole objects also catches a "note" turned into bytes or a "catalog" turned
    // into text.
    Json expected = configuration();
    expected["identifier"] = identifier;
    expected["protocol"]["includeAllNetworks"] = false;
    expected["protocol"]["enforceRoutes"] = false;
    auto loaded = client.request({{"op", "loadAll"}});
    ASSERT_TRUE(loaded);
    ASSERT_EQ((*loaded)["result"]["configurations"].size(), 1u);
    EXPECT_EQ((*loaded)["result"]["configurations"][0], expected);

    // Saving again with the identifier replaces it; a second one is added after it.
    expected["enabled"] = false;
    auto replaced = client.request({{"op", "save"}, {"configuration", expected}});
    ASSERT_TRUE(replaced && replaced->contains("result"));
    // This one has no identifier, so it is added and does not replace the first.
    saveConfiguration(client);

    const auto file = service.stateDirectory() / "configurations.json";
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Only the service's own user may read or write the stored configurations.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // After the restart the answers can come only from the file. The first client's connection
    // ended with the old process, so a new client asks.
    service.stop();
    ASSERT_TRUE(service.start());
    SocketTestClient again(service.socketPath());
    loaded = again.request({{"op", "loadAll"}});
    ASSERT_TRUE(loaded);
    ASSERT_EQ((*loaded)["result"]["configurations"].size(), 2u);
    // The replaced configuration kept its place: it is still first, now with enabled false, and
    // the added one follows it.
    EXPECT_EQ((*loaded)["result"]["configurations"][0], expected);

    auto removed = again.request({{"op", "remove"}, {"identifier", identifier}});
    ASSERT_TRUE(removed && removed->contains("result"));
    loaded = again.request({{"op", "loadAll"}});
    EXPECT_EQ((*loaded)["result"]["configurations"].size(), 1u);
    // The identifier is gone by now, and removing it once more is an error, not a silent success.
    removed = again.request({{"op", "remove"}, {"identifier", identifier}});
    EXPECT_EQ((*removed)["error"]["domain"], "NEVPNErrorDomain");
}

// Requests sent together are handled and answered in the order they were
// sent, also while a save is being written: the requests behind it see it.
TEST_F(SocketProtocolTest, RequestsBehindASaveSeeItAndAreAnsweredInOrder) {
    SocketTestClient client(service.socketPath());
    Json saved = configuration();
    // Chosen here, since the remove in the same batch has to name the configuration before the
    // reply to the save could tell its identifier.
    saved["identifier"] = "6F1C2A8E-3B0D-4C5E-9A7F-1D2E3F4A5B6C";
    const auto frame = [](const Json& message) {
        const std::string body = message.dump();
        const auto header = vpn::encodeFrameHeader(static_cast<std::uint32_t>(body.size()));
        return std::string(header.begin(), header.end()) + body;
    };
    // All four go out in one write, so that the later ones can already be waiting while the save
    // is being written.
    ASSERT_TRUE(client.sendRaw(frame({{"id", 1}, {"op", "save"}, {"configuration", saved}}) +
                               frame({{"id", 2}, {"op", "loadAll"}}) +
                               frame({{"id", 3}, {"op", "remove"}, {"identifier", saved["identifier"]}}) +
                               frame({{"id", 4}, {"op", "loadAll"}})));
    std::vector<Json> replies;
    while (replies.size() < 4) {
        auto message = client.receive();
        ASSERT_TRUE(message) << "after " << replies.size() << " replies";
        // A status event may come between the replies. It answers no request and is left out of
        // the order.
        if (!message->contains("event")) replies.push_back(*message);
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(replies[i]["id"], i + 1) << replies[i].dump();
    ASSERT_TRUE(replies[0].contains("result")) << replies[0].dump();
    // One configuration in the second reply and none in the fourth: each loadAll shows the state
    // at its own place in the sequence, after the save and after the remove.
    ASSERT_EQ(replies[1]["result"]["configurations"].size(), 1u);
    EXPECT_EQ(replies[1]["result"]["configurations"][0]["identifier"], saved["identifier"]);
    EXPECT_TRUE(replies[2].contains("result")) << replies[2].dump();
    EXPECT_EQ(replies[3]["result"]["configurations"].size(), 0u);
}

TEST_F(SocketProtocolTest, ADamagedStoreIsReportedAndNeverOverwritten) {
    SocketTestClient client(service.socketPath());
    saveConfiguration(client);
    const auto file = service.stateDirectory() / "configurations.json";
    // Cut off in the middle of an entry, while the service is running. The error that follows
    // shows that loadAll looks at the file again and does not answer from what it saved itself.
    std::ofstream(file) << "{\"configurations\": [ {\"identifier\": 5";
    auto loaded = client.request({{"op", "loadAll"}});
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)["error"]["domain"], "NEVPNErrorDomain");
    EXPECT_EQ((*loaded)["error"]["code"], 5);
    // A save has to keep the configurations already stored. As these cannot be read, it is refused
    // with the same code, and the damaged text stays for someone to recover.
    auto saved = client.request({{"op", "save"}, {"configuration", configuration()}});
    EXPECT_EQ((*saved)["error"]["code"], 5);
    EXPECT_EQ(fileText(file), "{\"configurations\": [ {\"identifier\": 5");
}

TEST_F(SocketProtocolTest, ValuesOfOtherTypesAreRefusedAndNothingIsStored) {
    SocketTestClient client(service.socketPath());
    // Only text, a list of texts and bytes are accepted. The cases are a number, a boolean, a list
    // with a number in it, base64 that does not decode, a "$bytes" object with a second member,
    // and an object of another shape.
    const std::vector<Json> badValues = {5, true, Json::array({"a", 1}), Json{{"$bytes", "not base64!"}},
                                         Json{{"$bytes", "AAEC"}, {"x", 1}}, Json{{"nested", "object"}}};
    for (const auto& bad : badValues) {
        Json cfg = configuration();
        cfg["protocol"]["providerConfiguration"]["serverID"] = bad;
        auto reply = client.request({{"op", "save"}, {"configuration", cfg}});
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->contains("error")) << bad.dump();
    }
    // A refused save leaves nothing behind, not even the parts of it that were valid.
    auto loaded = client.request({{"op", "loadAll"}});
    EXPECT_TRUE((*loaded)["result"]["configurations"].empty());
}

TEST_F(SocketProtocolTest, StatusEventsReachEveryClientAndARefusedStartEndsDisconnected) {
    SocketTestClient first(service.socketPath());
    SocketTestClient second(service.socketPath());
    const std::string identifier = saveConfiguration(first);
    // Without this round trip the start could be announced before the service has taken up the
    // second connection, which would then miss connecting.
    ASSERT_TRUE(second.request({{"op", "status"}}));  // second is connected and served

    auto started = first.request({{"op", "start"}, {"identifier", identifier}, {"options", {{"accessKey", kAccessKey}}}});
    ASSERT_TRUE(started);
    // The start is answered with an empty object once it is accepted; how it went is told by the
    // events.
    EXPECT_EQ((*started)["result"], Json::object());
    for (auto* client : {&first, &second}) {
        EXPECT_EQ(client->nextStatus(), 2);  // connecting
        EXPECT_EQ(client->nextStatus(), 1);  // disconnected: nothing answers api.tavi.test here
    }
    // Asked by the client that did not start the tunnel: the status belongs to the service and not
    // to a connection.
    auto status = second.request({{"op", "status"}});
    EXPECT_EQ((*status)["result"]["status"], 1);
    // Why, in the service's log (the log is among the files checked below).
    EXPECT_THAT(service.log(), HasSubstr("tavitunnel: the tunnel did not start: "));

    // The access key is neither stored nor logged.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(service.directory())) {
        // The directory also holds subdirectories and the socket, which cannot be read as files.
        if (entry.is_regular_file()) {
            EXPECT_THAT(fileText(entry.path()), Not(HasSubstr(kAccessKey))) << entry.path();
        }
    }
}

TEST_F(SocketProtocolTest, StartsTheFrameworkRefusesAreAnsweredWithErrors) {
    SocketTestClient client(service.socketPath());
    const std::string identifier = saveConfiguration(client);
    Json disabled = configuration();
    disabled["enabled"] = false;
    auto savedDisabled = client.request({{"op", "save"}, {"configuration", disabled}});
    const std::string disabledID = (*savedDisabled)["result"]["configuration"]["identifier"];

    struct Case {
        Json request;
        std::string domain;
        int code;
    };
    // In order: an identifier that is not stored, a configuration saved with enabled false, an
    // access key that is a number and not text, and a start without an identifier. The first two
    // are refused by the framework's rules, the last two as malformed requests, hence the two
    // domains.
    const std::vector<Case> cases = {
        {{{"op", "start"}, {"identifier", "00000000-0000-4000-8000-000000000000"}}, "NEVPNErrorDomain", 1},
        {{{"op", "start"}, {"identifier", disabledID}}, "NEVPNErrorDomain", 2},
        {{{"op", "start"}, {"identifier", identifier}, {"options", {{"accessKey", 64}}}}, "ru.tavivpn.tavitunnel", 3},
        {{{"op", "start"}}, "ru.tavivpn.tavitunnel", 3},
    };
    for (const auto& c : cases) {
        auto reply = client.request(c.request);
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["error"]["domain"], c.domain) << c.request.dump();
        EXPECT_EQ((*reply)["error"]["code"], c.code) << c.request.dump();
    }
    // A refused start changes no status, so no event may have arrived while the replies were
    // awaited.
    EXPECT_TRUE(client.events.empty());
}

TEST_F(SocketProtocolTest, ProviderMessagesRoundTrip) {
    SocketTestClient client(service.socketPath());
    auto beforeStart = client.request({{"op", "message"}, {"data", bytesValue("traffic-v1")}});
    ASSERT_TRUE(beforeStart);
    // Before the first start there is no provider to ask. That is answered with null data and not
    // with an error.
    EXPECT_TRUE((*beforeStart)["result"]["data"].is_null());

    // With the built-in catalog the start gets as far as a transport.
    Json cfg = configuration();
    cfg["protocol"]["providerConfiguration"].erase("catalog");
    auto saved = client.request({{"op", "save"}, {"configuration", cfg}});
    const std::string identifier = (*saved)["result"]["configuration"]["identifier"];
    client.request({{"op", "start"}, {"identifier", identifier}, {"options", {{"accessKey", kAccessKey}}}});
    EXPECT_EQ(client.nextStatus(), 2);
    EXPECT_EQ(client.nextStatus(), 1);

    // The provider still answers after the start has ended in disconnected, with the figures of
    // that session.
    auto traffic = client.request({{"op", "message"}, {"data", bytesValue("traffic-v1")}});
    ASSERT_TRUE(traffic);
    auto bytes = vpn::decodeBytes((*traffic)["result"]["data"]);
    ASSERT_TRUE(bytes);
    auto snapshot = decodeTrafficSnapshot(*bytes);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(isCanonicalUUID(snapshot->session));
    // No connection came about, so nothing was sent through the tunnel.
    EXPECT_EQ(snapshot->sent, 0u);

    // The message is compared byte for byte: one newline more makes it unknown, and an unknown
    // message gets null data.
    auto other = client.request({{"op", "message"}, {"data", bytesValue("traffic-v1\n")}});
    EXPECT_TRUE((*other)["result"]["data"].is_null());
    // The same words as plain text are not bytes. This is a malformed request, so it gets an error
    // where an unknown message gets null.
    auto text = client.request({{"op", "message"}, {"data", "traffic-v1"}});
    EXPECT_TRUE(text->contains("error"));
}

TEST_F(SocketProtocolTest, TheErrorThatEndedTheLastSessionIsKeptWithoutTheKey) {
    SocketTestClient client(service.socketPath());
    auto none = client.request({{"op", "lastDisconnectError"}});
    ASSERT_TRUE(none);
    ASSERT_TRUE(none->contains("result")) << none->dump();
    // No session has ended yet, so the request succeeds and its error is null.
    EXPECT_TRUE((*none)["result"]["error"].is_null());

    Json cfg = configuration();
    cfg["protocol"]["providerConfiguration"].erase("catalog");  // the start gets as far as a transport
    auto saved = client.request({{"op", "save"}, {"configuration", cfg}});
    const std::string identifier = (*saved)["result"]["configuration"]["identifier"];
    client.request({{"op", "start"}, {"identifier", identifier}, {"options", {{"accessKey", kAccessKey}}}});
    EXPECT_EQ(client.nextStatus(), 2);
    EXPECT_EQ(client.nextStatus(), 1);  // nothing answers api.tavi.test here

    auto last = client.request({{"op", "lastDisconnectError"}});
    ASSERT_TRUE(last);
    // A reference into last, which therefore has to stay unchanged while error is used.
    const Json& error = (*last)["result"]["error"];
    ASSERT_TRUE(error.is_object()) << last->dump();
    EXPECT_TRUE(error["domain"].is_string());
    EXPECT_TRUE(error["code"].is_number_integer());
    EXPECT_FALSE(error["description"].get<std::string>().empty());
    // The whole reply is searched, not only the description, so the key may not turn up in any
    // other member either.
    EXPECT_THAT(last->dump(), Not(HasSubstr(kAccessKey)));
}

// The store holds what the application saves, and refuses to grow beyond
// that: an oversized configuration and a ninth one are refused, nothing of
// them is kept, and the file stays small.
TEST_F(SocketProtocolTest, TheStoreIsBounded) {
    SocketTestClient client(service.socketPath());
    auto huge = configuration();
    // 700 KiB stay below the 1 MiB limit for a message, so the request is read and it is the store
    // that refuses it. A larger one would end in a closed connection and no error code.
    huge["protocol"]["providerConfiguration"]["note"] = std::string(700 * 1024, 'x');
    auto refused = client.request({{"op", "save"}, {"configuration", huge}});
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["error"]["code"], 5) << refused->dump();

    // All eight fit, which also shows that the refused one takes up no place.
    for (int i = 0; i < 8; ++i) saveConfiguration(client);
    // Without an identifier this would be an addition. Only the number of configurations stands
    // against it, hence a code other than the one for size.
    auto ninth = client.request({{"op", "save"}, {"configuration", configuration()}});
    ASSERT_TRUE(ninth);
    EXPECT_EQ((*ninth)["error"]["code"], 6) << ninth->dump();
    auto all = client.request({{"op", "loadAll"}});
    ASSERT_TRUE(all);
    EXPECT_EQ((*all)["result"]["configurations"].size(), 8u);
    // The refused configuration alone is more than ten times this size, so a trace of it in the
    // file would show.
    EXPECT_LT(std::filesystem::file_size(service.stateDirectory() / "configurations.json"), 64u * 1024);
}

TEST_F(SocketProtocolTest, MalformedInputIsAnsweredOrClosedWithoutHarmToOthers) {
    SocketTestClient bystander(service.socketPath());
    const std::string identifier = saveConfiguration(bystander);

    auto frame = [](const std::string& body) {
        auto header = vpn::encodeFrameHeader(static_cast<std::uint32_t>(body.size()));
        return std::string(header.begin(), header.end()) + body;
    };
    struct Case {
        std::string bytes;
        std::int64_t id;  // the id of the error reply
    };
    // The reply carries the request's id where a positive integer could be read from a well-formed
    // message, as in the last four cases. Otherwise it is 0, also for the message with id 9, whose
    // invalid UTF-8 spoils it as a whole. The long runs of brackets must be refused without
    // exhausting the stack of the service.
    const std::vector<Case> answered = {
        {frame("{not json"), 0},
        {frame("[1,2,3]"), 0},
        {frame(""), 0},
        {frame(R"({"op":"hello"})"), 0},
        {frame(R"({"id":-4,"op":"hello"})"), 0},
        {frame(R"({"id":"7","op":"hello"})"), 0},
        {frame(std::string("{\"id\":9,\"op\":\"he\xff\xfe\"}")), 0},
        {frame(std::string(200000, '[') + std::string(200000, ']')), 0},
        {frame(std::string(300000, '{')), 0},
        {frame(R"({"id":5})"), 5},
        {frame(R"({"id":6,"op":"fly"})"), 6},
        {frame(R"({"id":7,"op":"save","configuration":[]})"), 7},
        {frame(R"({"id":8,"op":"message","data":{"$bytes":"@@@@"}})"), 8},
    };
    // One connection for all the cases: each message is complete as a frame, so the service knows
    // where the next one begins and has no need to close.
    SocketTestClient client(service.socketPath());
    for (const auto& c : answered) {
        ASSERT_TRUE(client.sendRaw(c.bytes)) << c.bytes.substr(0, 40);
        auto reply = client.receive();
        ASSERT_TRUE(reply) << c.bytes;
        EXPECT_EQ((*reply)["id"], c.id) << c.bytes;
        EXPECT_TRUE(reply->contains("error")) << c.bytes;
    }
    // Still served after all that.
    EXPECT_TRUE(client.request({{"op", "hello"}}));

    // A length above 1 MiB closes that connection; so does one just above with a body.
    SocketTestClient oversized(service.socketPath());
    // Announces 2147483647 bytes and sends none of them: the length alone has to be enough for
    // closing.
    ASSERT_TRUE(oversized.sendRaw(std::string("\x7f\xff\xff\xff", 4)));
    EXPECT_TRUE(oversized.closedByPeer());
    SocketTestClient justOver(service.socketPath());
    // The service may close after reading the header while the body is still being sent. The send
    // can then fail, so its result does not count, only the close does.
    ASSERT_TRUE(justOver.sendRaw(frame(std::string(vpn::kMaxMessageSize + 1, ' '))) || true);
    EXPECT_TRUE(justOver.closedByPeer());
    // A message of exactly 1 MiB is read (and answered).
    SocketTestClient largest(service.socketPath());
    std::string body = R"({"id":3,"op":"hello","pad":")";
    // Fills up to the limit exactly: the text so far has 28 bytes and the closing quote and brace
    // take 2, which leaves 1048546 for the padding.
    body += std::string(vpn::kMaxMessageSize - body.size() - 2, 'x') + "\"}";
    ASSERT_EQ(body.size(), vpn::kMaxMessageSize);
    ASSERT_TRUE(largest.sendRaw(frame(body)));
    auto reply = largest.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["id"], 3);
    // A client that vanishes mid-message.
    {
        // 4096 bytes are announced and 7 are sent; then the end of the block destroys the client
        // and closes its connection.
        SocketTestClient half(service.socketPath());
        half.sendRaw(std::string("\x00\x00\x10\x00{\"id\":1", 11));
    }

    // The bystander's connection was open all the while, and its configuration is still the first
    // one in the store.
    auto loaded = bystander.request({{"op", "loadAll"}});
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)["result"]["configurations"][0]["identifier"], identifier);
}

// A client that asks and never reads: its next requests wait behind the
// reply it does not take, and once that reply has waited for the deadline
// the connection is closed; the others are served throughout.
TEST_F(SocketProtocolTest, AClientThatNeverReadsIsClosedAndOthersAreServed) {
    SocketTestClient bystander(service.socketPath());
    Json cfg = configuration();
    // 180 KiB become 245760 characters of base64, so one save stays within the limit for a message
    // while a loadAll of three carries 737280 characters of catalog alone.
    cfg["protocol"]["providerConfiguration"]["catalog"] = bytesValue(std::string(180 * 1024, 'c'));
    for (int i = 0; i < 3; ++i) {
        auto saved = bystander.request({{"op", "save"}, {"configuration", cfg}});
        ASSERT_TRUE(saved && saved->contains("result")) << (saved ? saved->dump().substr(0, 300) : "");
    }

    SocketTestClient silent(service.socketPath());
    // The same id can be used each time, since nobody reads the replies and matches them to
    // requests.
    const std::string request = [] {
        const std::string body = R"({"id":1,"op":"loadAll"})";
        auto header = vpn::encodeFrameHeader(static_cast<std::uint32_t>(body.size()));
        return std::string(header.begin(), header.end()) + body;
    }();
    // Each reply is about 730 KB: twenty of them are well past the bound, and
    // the service hangs up before the last ones are even sent.
    int sent = 0;
    while (sent < 20 && silent.sendRaw(request)) {
        ++sent;
        // Asked after each of the unread requests, so that a service blocked in writing to the
        // silent client would be noticed at once.
        auto status = bystander.request({{"op", "status"}});
        ASSERT_TRUE(status && status->contains("result"));
    }
    // At least six requests got through, so the client was not cut off at the first reply it left
    // unread.
    EXPECT_GT(sent, 5);
    // The service was started without a deadline argument here and uses its own, so the wait is a
    // long one.
    EXPECT_TRUE(silent.hungUp(60s));
    auto loaded = bystander.request({{"op", "loadAll"}});
    ASSERT_TRUE(loaded && loaded->contains("result"));
    EXPECT_EQ((*loaded)["result"]["configurations"].size(), 3u);
}

// Connects as `uid`/`gid` in a child process; 0 when hello was answered,
// 1 when the connection was refused at connect, 2 when the service refused it.
int helloAs(const std::string& socketPath, uid_t uid, gid_t gid, std::vector<gid_t> groups = {}) {
    // The user is changed in a child, because a process that has given up root cannot take it
    // back, and the tests after this one need it.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The order matters: once setuid has given up root, the groups can no longer be changed.
        // An exit code of 9 tells a failure here from the three answers.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(9);
        SocketTestClient client(socketPath);
        // The child leaves through _exit, so it neither returns into the test run nor runs the
        // parent's cleanup.
        if (!client.connected()) ::_exit(1);
        auto hello = client.request({{"op", "hello"}});
        ::_exit(hello && hello->contains("result") ? 0 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code; -1 matches none of the expected values.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SocketAccess, OnlyRootAndMembersOfTheGroupAreServed) {
    const group* nogroup = ::getgrnam("nogroup");
    ASSERT_NE(nogroup, nullptr);
    const gid_t members = nogroup->gr_gid;

    TavitunnelProcess service("nogroup");
    ASSERT_TRUE(service.start());
    struct stat info {};
    ASSERT_EQ(::stat(service.socketPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    EXPECT_EQ(info.st_gid, members);

    // Root is served as user 0, although its group is not the one that has access.
    EXPECT_EQ(helloAs(service.socketPath(), 0, 0), 0);
    // A member through its primary group.
    EXPECT_EQ(helloAs(service.socketPath(), 65534, members), 0);
    EXPECT_EQ(helloAs(service.socketPath(), 1, 1, {members}), 0);  // a supplementary member
    EXPECT_EQ(helloAs(service.socketPath(), 1, 1), 1);  // the file mode keeps it out
    // With the file mode out of the way the service itself refuses it.
    ::chmod(service.socketPath().c_str(), 0666);
    // Now the connect succeeds and the refusal comes from the service, hence 2 where it was 1
    // before the mode was changed.
    EXPECT_EQ(helloAs(service.socketPath(), 1, 1), 2);
    EXPECT_EQ(helloAs(service.socketPath(), 65534, members), 0);

    // Without the group only root is served.
    TavitunnelProcess rootOnly("tavivpn-no-such-group");
    ASSERT_TRUE(rootOnly.start());
    ASSERT_EQ(::stat(rootOnly.socketPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ::chmod(rootOnly.socketPath().c_str(), 0666);
    // The same user that was served above. Belonging to nogroup counts for nothing when the
    // service has no group to go by.
    EXPECT_EQ(helloAs(rootOnly.socketPath(), 65534, members), 2);
    EXPECT_EQ(helloAs(rootOnly.socketPath(), 0, 0), 0);
}

// A group whose entry is larger than a first lookup buffer (thousands of
// members) still gets the socket. The test's own mount namespace holds the
// longer /etc/group.
TEST(SocketAccess, AGroupWithManyMembersGetsTheSocket) {
    constexpr gid_t kLargeGroup = 64242;
    // The service and the clients are started later as children of this process and see the same
    // mounts, including the longer file.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    // Makes all mounts private first. On a shared mount the bind below could spread to the
    // namespace this one was copied from and cover the group file there.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    TavitunnelProcess service("tavilarge");
    const auto groupFile = service.directory() / "group";
    {
        std::ofstream out(groupFile);
        // The present entries are kept, so that other groups can still be looked up while the file
        // is covered.
        out << fileText("/etc/group") << "tavilarge:x:" << kLargeGroup << ':';
        // The names and the commas between them come to 31889 characters, all in one entry.
        for (int i = 0; i < 3000; ++i) out << (i ? "," : "") << "member" << i;
        out << '\n';
    }
    ASSERT_EQ(::mount(groupFile.c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0);

    // Results are only collected until /etc/group is uncovered again: an ASSERT that fails returns
    // from the test at once and would leave the longer file in place for the tests that follow.
    const bool started = service.start();
    struct stat info {};
    const int statResult = ::stat(service.socketPath().c_str(), &info);
    // The child is a member through its supplementary group id; the invented names in the file
    // need no accounts.
    const int asMember = helloAs(service.socketPath(), 65534, 65534, {kLargeGroup});
    service.stop();
    ::umount2("/etc/group", MNT_DETACH);

    ASSERT_TRUE(started) << service.log();
    ASSERT_EQ(statResult, 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    EXPECT_EQ(info.st_gid, kLargeGroup);
    EXPECT_EQ(asMember, 0);
}

TEST(SocketPath, ALiveSocketIsNeverReplacedAStaleOneIs) {
    TavitunnelProcess first;
    ASSERT_TRUE(first.start());
    // Started while the first one is listening. It has to give up with exit code 1 and leave the
    // socket as it is, which the request below confirms.
    EXPECT_EQ(first.runToExit(), 1);  // a second service on the same socket
    SocketTestClient client(first.socketPath());
    EXPECT_TRUE(client.request({{"op", "hello"}}));

    // A socket file nobody listens on any more (the process was killed).
    TavitunnelProcess second;
    {
        // bind creates the socket file and close does not remove it. What remains is a file on
        // which a connect is refused, just as after a kill.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies one byte less than fits; the address starts out as zeros, so the path stays
        // terminated.
        std::strncpy(address.sun_path, second.socketPath().c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    ASSERT_TRUE(second.start()) << second.log();
    SocketTestClient fresh(second.socketPath());
    EXPECT_TRUE(fresh.request({{"op", "hello"}}));
}

TEST(StaleState, ADeviceLeftByAKilledRunIsRemovedAtStart) {
    // A tun device made by this command stays when the command ends, like one whose owner was
    // killed. The address and the route belong to it.
    commandOutput("ip tuntap add dev tavi0 mode tun && ip addr add 10.77.0.2 peer 10.77.0.1 dev tavi0 && "
                  "ip link set tavi0 up && ip route add 198.18.0.0/15 dev tavi0");
    // Makes sure that the device is really there, as otherwise its absence after the start would
    // prove nothing.
    ASSERT_THAT(commandOutput("ip link show"), HasSubstr("tavi0"));
    TavitunnelProcess service;
    ASSERT_TRUE(service.start()) << service.log();
    EXPECT_THAT(commandOutput("ip link show"), Not(HasSubstr("tavi0")));
    EXPECT_EQ(commandOutput("ip -4 route show 198.18.0.0/15"), "");
}

}  // namespace
}  // namespace tavi::test
