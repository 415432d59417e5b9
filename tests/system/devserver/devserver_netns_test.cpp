// The namespace script brings up the server, its resolver and the demo page
// where a client namespace can reach them, and its teardown leaves nothing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/devserver/packets.h"
#include "tests/support/devserver/tls_client.h"
#include "tests/support/network/in_network_namespace.h"

namespace {

using namespace tavi::devserver::test;
using tavi::test::InNetworkNamespace;
using boost::beast::http::verb;
using nlohmann::json;

// `status` is the raw wait status from pclose: 0 for success, but 256 for exit code 1. It stays -1
// when the command could not be started.
struct Output {
    int status = -1;
    std::string text;
};

// Standard error is merged into the text, so a failed expectation can print the reason.
Output capture(const std::string& command) {
    Output out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> chunk{};
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) out.text.append(chunk.data(), n);
    out.status = ::pclose(pipe);
    return out;
}

// A file that cannot be opened reads as an empty string; the process check at the end of the test
// relies on that.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads the outbox as whitespace-separated pairs of address and code. The last match wins, so
// after repeated requests the newest code is returned; without a match the result is empty.
std::string lastCode(const std::filesystem::path& outbox, const std::string& email) {
    std::ifstream in(outbox);
    std::string address, code, last;
    while (in >> address >> code) {
        if (address == email) last = code;
    }
    return last;
}

// The process id in the names keeps test processes running at the same time from sharing
// namespaces or files. Members are initialized in the order they are declared, so `id` has to stay
// first and `env` after the names it joins.
class DevserverNetns : public ::testing::Test {
protected:
    const std::string id = std::to_string(::getpid());
    const std::string serverNs = "tavi-srv-t" + id;
    const std::string clientNs = "tavi-cli-t" + id;
    const std::filesystem::path state = "/tmp/tavi-devserver-test." + id;
    const std::filesystem::path catalog = state.string() + ".catalog.json";
    // Shell assignments put in front of the script's path; the trailing space separates them from
    // it.
    const std::string env = "TAVI_SRV_NS=" + serverNs + " TAVI_CLIENT_NS=" + clientNs + " TAVI_SRV_STATE=" +
                            state.string() + " TAVI_SRV_CATALOG=" + catalog.string() +
                            " TAVI_DEVSERVER=" DEVSERVER_PATH " ";
    const std::string script = TAVI_SOURCE_DIR "/scripts/devserver-netns";

    void SetUp() override {
        // The skip leaves SetUp before the catalog is written, but GoogleTest still calls
        // TearDown.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        // One service per direction, so the test can tell the names the resolver must answer from
        // those it must not. The temporary stream closes at the end of the statement, so the file
        // is complete before the script runs.
        std::ofstream(catalog)
            << R"({"version":4,"status":"ok","services":[)"
               R"({"id":"v","name":"V","direction":"international","domains":["video.example"]},)"
               R"({"id":"r","name":"R","direction":"russia","domains":["bank.example.ru"]}],)"
               R"("excludedDomains":[],"servers":[]})";
    }
    void TearDown() override {
        // Repeats the teardown for a test that stopped early at an ASSERT. After a full run there
        // is nothing left to remove, and the result is ignored.
        capture(env + script + " down");
        std::filesystem::remove(catalog);
    }
};

// Checks the plain services first, then a complete tunnel session, and finally the teardown. The
// order matters: the status page must be read before a tunnel exists, and the process ids before
// the state folder goes away.
TEST_F(DevserverNetns, UpServesTheClientNamespaceAndDownLeavesNothing) {
    const auto up = capture(env + script + " up");
    ASSERT_EQ(up.status, 0) << up.text;
    EXPECT_NE(up.text.find("TAVI_SRV_CA=" + (state / "tls" / "ca.crt").string()), std::string::npos) << up.text;

    // From the client namespace, by name, over the veth, with the private CA verified.
    const std::string inClient = "ip netns exec " + clientNs + " ";
    const std::string inServer = "ip netns exec " + serverNs + " ";
    // -sS hides the progress meter but keeps error messages, so on success the captured text is
    // exactly the response body and can be compared with the catalog file.
    const std::string curl = "curl -sS --max-time 5 --cacert " + (state / "tls" / "ca.crt").string() + " ";
    for (const char* host : {"api.tavi.test", "fallback.tavi.test"}) {
        const auto got = capture(inClient + curl + "https://" + host + "/v1/catalog");
        EXPECT_EQ(got.status, 0) << host << ": " << got.text;
        EXPECT_EQ(got.text, readFile(catalog)) << host;
    }

    // The resolver answers the international domains (and names below them) with the demo address only.
    const auto resolved = capture(inServer + "getent ahostsv4 www.video.example");
    EXPECT_NE(resolved.text.find("198.18.0.80"), std::string::npos) << resolved.text;
    // getent exits with a non-zero status when a name does not resolve, as expected for the domain
    // of the "russia" service.
    EXPECT_NE(capture(inServer + "getent ahostsv4 bank.example.ru").status, 0);

    const auto page = capture(inServer + "curl -sS --max-time 5 http://198.18.0.80/");
    EXPECT_NE(page.text.find("Эта страница пришла через туннель TaviVPN."), std::string::npos) << page.text;
    const auto status = capture(inServer + "curl -sS --max-time 5 http://127.0.0.1:9080/status");
    EXPECT_NE(status.text.find(R"("active":false)"), std::string::npos) << status.text;
    EXPECT_NE(capture(inServer + "ip -o addr show dev tavis0").text.find("10.77.0.1 peer 10.77.0.2"), std::string::npos);

    // A tunnel from the client namespace: the resolver and the demo address answer through it.
    {
        // Lives only in this block, so the tunnel and this object are gone before the teardown is
        // checked.
        InNetworkNamespace client(clientNs);
        ASSERT_TRUE(client.entered());
        ::setenv("SSL_CERT_FILE", (state / "tls" / "ca.crt").c_str(), 1);
        const std::string api = "api.tavi.test", address = "172.31.77.1";
        // Each answer feeds the next request: the challenge id and the code from the outbox give a
        // session token, the token registers a device, and the device's access key opens the
        // tunnel.
        const auto issued = https(verb::post, "/v1/auth/request", json{{"email", "probe@example.org"}}, {}, api, address);
        ASSERT_EQ(issued.status, 200u) << issued.error;
        const auto verified = https(verb::post, "/v1/auth/verify",
                                    json{{"challengeId", issued.json()["challengeId"]},
                                         {"code", lastCode(state / "outbox", "probe@example.org")}},
                                    {}, api, address);
        ASSERT_EQ(verified.status, 200u) << verified.body;
        const auto device = https(verb::post, "/v1/devices", json{{"installationId", "probe"}, {"name", "Mac"}},
                                  verified.json()["sessionToken"], api, address);
        ASSERT_EQ(device.status, 200u) << device.body;

        TlsConnection tunnel(api, address);
        ASSERT_TRUE(tunnel.write(upgradeRequest("de-1", device.json()["accessKey"])));
        ASSERT_TRUE(tunnel.readHeader().value_or("").starts_with("HTTP/1.1 101 "));
        const auto welcome = json::parse(tunnel.readFrame().value_or("null"));
        // The braces build a one-element array, so this also fails if bank.example.ru is in the
        // list.
        EXPECT_EQ(welcome.value("domainRules", json()), (json{"video.example"}));

        const Address demo{198, 18, 0, 80};
        // Sends a DNS question and a ping in one write. The replies may come in either order, so
        // the loop below runs until it has seen both.
        ASSERT_TRUE(tunnel.write(
            frame(udpPacket(kClientAddress, 40000, kServerAddress, 53, dnsQueryA(0x7461, "www.video.example"))) +
            frame(echoRequest(kClientAddress, demo, 7))));
        bool resolved = false, pinged = false;
        while (!(resolved && pinged)) {
            const auto packet = tunnel.readFrame();
            // Ends the loop when no further frame arrives.
            ASSERT_TRUE(packet) << tunnel.lastError();
            // 28 bytes are a 20-byte IPv4 header plus the 8-byte UDP or ICMP header, so the fixed
            // offsets below stay inside the packet.
            if (packet->size() < 28) continue;  // keep-alive
            // Byte 9 of the IPv4 header is the protocol: 17 is UDP, 1 is ICMP. Byte 20 is then the
            // ICMP type, where 0 is an echo reply.
            if ((*packet)[9] == 17) {
                // With the A record at the end of the reply, its address is the last four bytes.
                // The character list keeps the zero byte, which a C string would end at.
                EXPECT_EQ(packet->substr(packet->size() - 4), std::string({char(198), 18, 0, 80})) << "A record";
                resolved = true;
            } else if ((*packet)[9] == 1 && (*packet)[20] == 0) {
                // Bytes 12 to 15 hold the source address, so the reply must come from the demo
                // address itself.
                EXPECT_EQ(packet->substr(12, 4), std::string({char(198), 18, 0, 80}));
                pinged = true;
            }
        }
    }

    // Read while the servers are running, since the teardown removes the folder with these files.
    std::vector<std::string> pids;
    for (const char* name : {"devserver", "dnsmasq", "web"}) {
        pids.push_back(readFile(state / (std::string(name) + ".pid")));
        // An empty id would turn the path below into "/proc//stat", which does not exist, and the
        // check would pass without testing anything.
        ASSERT_FALSE(pids.back().empty()) << name;
    }

    const auto down = capture(env + script + " down");
    ASSERT_EQ(down.status, 0) << down.text;
    const auto namespaces = capture("ip netns list").text;
    EXPECT_EQ(namespaces.find(serverNs), std::string::npos) << namespaces;
    EXPECT_EQ(namespaces.find(clientNs), std::string::npos) << namespaces;
    EXPECT_FALSE(std::filesystem::exists(state));
    EXPECT_FALSE(std::filesystem::exists("/etc/netns/" + serverNs));
    EXPECT_FALSE(std::filesystem::exists("/etc/netns/" + clientNs));
    // A copy, so the newline can be cut off: "1234\n" leads to /proc/1234/stat.
    for (auto pid : pids) {
        while (!pid.empty() && pid.back() == '\n') pid.pop_back();
        const auto stat = readFile("/proc/" + pid + "/stat");
        // No stat file means the process is gone. State Z after the command name's closing
        // parenthesis is a process that has exited but was not yet reaped by its parent, which
        // counts as stopped.
        EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << "process " << pid << " still runs";
    }
}

}  // namespace
