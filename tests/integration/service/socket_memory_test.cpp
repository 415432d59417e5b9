// What the service's socket holds for its clients: nesting is bounded while
// a message is read, a client that does not take its replies is closed at
// the deadline, and the memory for requests is shared by users, a user at
// its share waiting while others are served, and the heaviest user giving
// way when it is all spent. Asserted on what the service answers, logs and
// closes; how much memory that is, is the benchmark's business.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/vpn/socket_protocol/message_frame.h"
#include "tests/support/service/socket_test_client.h"
#include "tests/support/service/tavitunnel_process.h"

namespace tavi::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string frame(const std::string& body) {
    const auto header = vpn::encodeFrameHeader(static_cast<std::uint32_t>(body.size()));
    return std::string(header.begin(), header.end()) + body;
}

// A status request whose "padding" nests arrays so that the whole message
// is `depth` containers deep (the request object itself is the first).
std::string nestedStatus(std::int64_t id, std::size_t depth) {
    return R"({"id":)" + std::to_string(id) + R"(,"op":"status","padding":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
}

Json configuration(std::size_t descriptionBytes) {
    return {{"localizedDescription", std::string(descriptionBytes, 'x')},
            {"enabled", false},
            {"protocol",
             {{"providerBundleIdentifier", "ru.tavivpn.macos.TaviTunnel"},
              {"serverAddress", "api.tavi.test"},
              {"providerConfiguration", Json::object()}}}};
}

bool waitForLog(const TavitunnelProcess& service, const std::string& text, std::size_t times = 1,
                std::chrono::seconds bound = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string log = service.log();
        std::size_t found = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
        if (found >= times) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A process of another user that opens `connections` connections and on
// each sends a 1 MiB message but its last byte, from a thread of its own
// (a connection the service does not read blocks its sender), then waits.
pid_t floodAsUser(uid_t uid, const std::string& socketPath, int connections) {
    int ready[2];
    if (::pipe(ready) < 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        if (::setresgid(uid, uid, uid) < 0 || ::setresuid(uid, uid, uid) < 0) ::_exit(1);
        const auto header = vpn::encodeFrameHeader(vpn::kMaxMessageSize);
        const std::string partial = std::string(header.begin(), header.end()) + std::string(vpn::kMaxMessageSize - 1, ' ');
        std::vector<std::unique_ptr<SocketTestClient>> clients;
        std::vector<std::thread> senders;
        for (int i = 0; i < connections; ++i) {
            clients.push_back(std::make_unique<SocketTestClient>(socketPath));
            senders.emplace_back([client = clients.back().get(), &partial] { client->sendRaw(partial); });
        }
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    return started ? child : -1;
}

void endFloods(const std::vector<pid_t>& children) {
    for (pid_t child : children) ::kill(child, SIGKILL);
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
}

class SocketMemoryTest : public ::testing::Test {
protected:
    void startService(std::chrono::milliseconds deadline) {
        service.setExtraArguments({"--message-deadline-ms", std::to_string(deadline.count())});
        ASSERT_TRUE(service.start()) << service.log();
    }
    TavitunnelProcess service;
};

// Nesting is refused while the message is read, the same with a save being
// written ahead of the request (when the request waits behind it) as without.
TEST_F(SocketMemoryTest, NestingDeeperThanTheProtocolUsesIsRefused) {
    startService(10s);
    struct Case {
        std::size_t depth;
        bool answered;
    };
    const Case cases[] = {{2, true}, {63, true}, {64, true}, {65, false}, {1000, false}, {100000, false}};
    SocketTestClient client(service.socketPath());
    Json saved = configuration(200'000);  // written again each time: a save that takes a while
    saved["identifier"] = "6F1C2A8E-3B0D-4C5E-9A7F-1D2E3F4A5B6C";
    std::int64_t id = 100;
    for (const bool savePending : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE("depth " + std::to_string(c.depth) + (savePending ? ", behind a save" : ""));
            std::string bytes;
            const std::int64_t saveID = ++id;
            if (savePending)
                bytes += frame(Json{{"id", saveID}, {"op", "save"}, {"configuration", saved}}.dump());
            const std::int64_t statusID = ++id;
            bytes += frame(nestedStatus(statusID, c.depth));
            ASSERT_TRUE(client.sendRaw(bytes));
            if (savePending) {
                auto saved = client.reply(saveID);
                ASSERT_TRUE(saved) << service.log();
                EXPECT_TRUE(saved->contains("result")) << saved->dump();
            }
            auto reply = client.reply(c.answered ? statusID : 0);
            ASSERT_TRUE(reply) << service.log();
            if (c.answered) {
                EXPECT_TRUE(reply->contains("result")) << reply->dump();
            } else {
                EXPECT_EQ((*reply)["error"]["domain"], "ru.tavivpn.tavitunnel");
                EXPECT_EQ((*reply)["error"]["code"], 7);
                EXPECT_EQ((*reply)["error"]["description"], "Запрос к службе туннеля вложен глубже 64 уровней.");
            }
        }
    }
    // Still serving, on the same connection and a new one.
    EXPECT_TRUE(client.request({{"op", "hello"}}));
    SocketTestClient other(service.socketPath());
    EXPECT_TRUE(other.request({{"op", "hello"}}));
}

// A client that asks and never reads is closed once a reply has waited for
// the deadline; a client that reads what it asked for is served throughout.
TEST_F(SocketMemoryTest, AClientThatDoesNotTakeItsRepliesIsClosedAtTheDeadline) {
    startService(400ms);
    SocketTestClient reader(service.socketPath());
    auto saved = reader.request({{"op", "save"}, {"configuration", configuration(500'000)}});
    ASSERT_TRUE(saved && saved->contains("result")) << (saved ? saved->dump() : service.log());

    SocketTestClient hog(service.socketPath());
    std::string asks;
    for (int id = 1; id <= 9; ++id) asks += frame(Json{{"id", id}, {"op", "loadAll"}}.dump());
    ASSERT_TRUE(hog.sendRaw(asks));
    for (int i = 0; i < 3; ++i) {
        auto loaded = reader.request({{"op", "loadAll"}});
        ASSERT_TRUE(loaded && loaded->contains("result")) << service.log();
    }
    EXPECT_TRUE(hog.hungUp(30s));
    auto hello = reader.request({{"op", "hello"}});
    EXPECT_TRUE(hello && hello->contains("result"));
}

// One user's requests fill its share: its connections wait (the service
// says so in its log), while another user is answered.
TEST_F(SocketMemoryTest, AUserAtItsShareWaitsWhileOthersAreServed) {
    startService(120s);
    ASSERT_EQ(::chmod(service.socketPath().c_str(), 0666), 0);
    const pid_t flood = floodAsUser(61000, service.socketPath(), 8);
    ASSERT_GT(flood, 0);
    EXPECT_TRUE(waitForLog(service, "user 61000 holds its share of memory for requests")) << service.log();
    SocketTestClient application(service.socketPath());
    auto hello = application.request({{"op", "hello"}});
    EXPECT_TRUE(hello && hello->contains("result"));
    EXPECT_THAT(service.log(), ::testing::Not(::testing::HasSubstr("closing a connection")));
    endFloods({flood});
}

// A flood of more users than the budget for requests holds: users that hold
// less take the place of the heaviest one's connections, one at a time, and
// a user that holds nothing (the application) is always served.
TEST_F(SocketMemoryTest, WhenTheBudgetIsSpentTheHeaviestUserGivesWay) {
    startService(120s);
    ASSERT_EQ(::chmod(service.socketPath().c_str(), 0666), 0);
    std::vector<pid_t> floods;
    for (uid_t uid = 61000; uid < 61007; ++uid) {  // 7 users x their share > the budget
        floods.push_back(floodAsUser(uid, service.socketPath(), 8));
        ASSERT_GT(floods.back(), 0);
    }
    EXPECT_TRUE(waitForLog(service, "memory for requests is spent; closing a connection of user 6100")) << service.log();
    SocketTestClient application(service.socketPath());
    auto hello = application.request({{"op", "hello"}});
    EXPECT_TRUE(hello && hello->contains("result")) << service.log();
    EXPECT_THAT(service.log(), ::testing::Not(::testing::HasSubstr("closing a connection of user 0 ")));
    endFloods(floods);
}

}  // namespace
}  // namespace tavi::test
