// The service's socket under clients that hold on to it: partial and silent
// connections are closed at their deadline, announced sizes are not taken on
// trust, and the number of connections is capped, while a well-behaved
// client is served throughout.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/vpn/socket_protocol/message_frame.h"
#include "tests/support/service/socket_test_client.h"
#include "tests/support/service/tavitunnel_process.h"

namespace tavi::test {
namespace {

using namespace std::chrono_literals;

std::size_t residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

class SocketBoundsTest : public ::testing::Test {
protected:
    void SetUp() override {
        service.setExtraArguments({"--message-deadline-ms", "400"});
        ASSERT_TRUE(service.start()) << service.log();
    }
    TavitunnelProcess service;
};

TEST_F(SocketBoundsTest, PartialAndSilentClientsAreClosedAtTheDeadline) {
    SocketTestClient silent(service.socketPath());
    SocketTestClient halfHeader(service.socketPath());
    SocketTestClient halfBody(service.socketPath());
    SocketTestClient greeted(service.socketPath());
    ASSERT_TRUE(halfHeader.sendRaw(std::string("\x00\x00", 2)));
    ASSERT_TRUE(halfBody.sendRaw(std::string("\x00\x00\x03\xe8{\"id\":1", 11)));  // 1000 announced, 7 sent
    ASSERT_TRUE(greeted.request({{"op", "hello"}}));

    EXPECT_TRUE(silent.closedByPeer(3s));
    EXPECT_TRUE(halfHeader.closedByPeer(3s));
    EXPECT_TRUE(halfBody.closedByPeer(3s));
    // A client that has spoken may stay quiet for as long as it likes.
    std::this_thread::sleep_for(800ms);
    EXPECT_TRUE(greeted.request({{"op", "status"}}));
}

TEST_F(SocketBoundsTest, AnnouncedSizesAreNotAllocatedUpFront) {
    const std::size_t before = residentKiB(service.pid());
    std::vector<std::unique_ptr<SocketTestClient>> clients;
    for (int i = 0; i < 24; ++i) {
        clients.push_back(std::make_unique<SocketTestClient>(service.socketPath()));
        // 1 MiB announced, ten bytes sent.
        ASSERT_TRUE(clients.back()->sendRaw(std::string("\x00\x10\x00\x00{\"id\":1,\"o", 14)));
    }
    SocketTestClient probe(service.socketPath());
    ASSERT_TRUE(probe.request({{"op", "hello"}}));  // everything sent so far has been read
    EXPECT_LT(residentKiB(service.pid()), before + 8 * 1024) << "24 MiB announced";
}

TEST_F(SocketBoundsTest, ConnectionsOfOneUserAreCapped) {
    std::vector<std::unique_ptr<SocketTestClient>> flood;
    for (int i = 0; i < 40; ++i) flood.push_back(std::make_unique<SocketTestClient>(service.socketPath()));
    // The ones beyond the cap are told why and closed; the others are served.
    int turnedAway = 0, served = 0;
    for (auto& client : flood) {
        if (client->request({{"op", "hello"}})) {
            ++served;
        } else {
            ++turnedAway;
        }
    }
    EXPECT_EQ(served, 32);
    EXPECT_EQ(turnedAway, 8);
    flood.clear();
    // Room again once they are gone.
    std::this_thread::sleep_for(200ms);
    SocketTestClient later(service.socketPath());
    EXPECT_TRUE(later.request({{"op", "hello"}}));
}

// A flood from many users fills every place: a user with few connections
// still gets in, in the place of the heaviest user's oldest connection, and
// the service's memory stays near where it was (no read buffer per client).
TEST_F(SocketBoundsTest, AFloodOfOtherUsersLeavesRoomForTheApplication) {
    const std::size_t before = residentKiB(service.pid());
    // Anyone may connect (and be turned down as a stranger, holding a place).
    ASSERT_EQ(::chmod(service.socketPath().c_str(), 0666), 0);
    std::vector<pid_t> flooders;
    for (uid_t uid = 61000; uid < 61010; ++uid) {  // 10 users x 32 > every place
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setresgid(uid, uid, uid) < 0 || ::setresuid(uid, uid, uid) < 0) ::_exit(1);
            std::vector<std::unique_ptr<SocketTestClient>> held;
            for (int i = 0; i < 32; ++i) {
                held.push_back(std::make_unique<SocketTestClient>(service.socketPath()));
                held.back()->sendRaw(std::string("\x00\x10\x00\x00", 4));  // a 1 MiB message begun
            }
            (void)!::write(ready[1], "x", 1);
            ::pause();
            ::_exit(0);
        }
        char byte = 0;
        ::close(ready[1]);
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        flooders.push_back(child);
    }
    const auto asked = std::chrono::steady_clock::now();
    SocketTestClient application(service.socketPath());
    EXPECT_TRUE(application.request({{"op", "hello"}}));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's quarantine holds what was freed
    EXPECT_LT(residentKiB(service.pid()), before + 4 * 1024);
#endif
    for (pid_t child : flooders) ::kill(child, SIGKILL);
    for (pid_t child : flooders) ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace tavi::test
