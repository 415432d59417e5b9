// Faults that need the reference server (scripts/devserver-netns): an access
// key revoked while its tunnel runs, and a flood of bad messages on the
// service's socket while another client's tunnel carries TCP (iperf3 through
// the server's TUN to its demo address).

#include <atomic>
#include <iostream>
#include <thread>

#include "platform/vpn/socket_protocol/message_frame.h"
#include "tests/faults/fault_harness.h"
#include "tunnel/transport/transport_errors.h"

namespace tavi::test::faults {
namespace {

struct Registration {
    std::string token, deviceId, accessKey;
};

class DevserverFaults : public FaultCase {
protected:
    void makeNetwork() override {
        int status = 0;
        const std::string out = commandOutput(environment() + sourceDir() + "/scripts/devserver-netns up 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
        caFile_ = state_ + "/tls/ca.crt";
    }
    void removeNetwork() override { commandOutput(environment() + sourceDir() + "/scripts/devserver-netns down 2>&1"); }
    std::string client() const override { return name_ + "-cli"; }
    std::vector<std::string> namespaces() const override { return {name_ + "-srv", name_ + "-cli"}; }

    std::string environment() const {
        const char* devserver = std::getenv("TAVI_DEVSERVER");
        return "env TAVI_SRV_NS=" + name_ + "-srv TAVI_CLIENT_NS=" + client() + " TAVI_SRV_STATE=" + state_ +
               " TAVI_SRV_IPERF=1 TAVI_DEVSERVER_ARGS='--retry-after 0' " +
               (devserver ? std::string("TAVI_DEVSERVER=") + devserver + " " : std::string());
    }

    // An HTTPS request to the API from the client namespace; the JSON answer.
    Json api(const std::string& method, const std::string& path, const Json& body = nullptr,
             const std::string& token = "") {
        std::string command = "ip netns exec " + client() + " curl -sS --fail --max-time 10 --cacert " + state_ +
                              "/tls/ca.crt -X " + method + " -H Content-Type:application/json";
        if (!token.empty()) command += " -H 'Authorization: Bearer " + token + "'";
        if (!body.is_null()) command += " -d '" + body.dump() + "'";
        const std::string out = commandOutput(command + " https://api.tavi.test" + path);
        auto json = Json::parse(out, nullptr, false);
        EXPECT_FALSE(json.is_discarded()) << method << ' ' << path << ": " << out;
        return json.is_discarded() ? Json::object() : json;
    }

    // Signs in with the outbox's code and registers this machine.
    Registration registerDevice() {
        const std::string email = "faults@tavivpn.test";
        const Json challenge = api("POST", "/v1/auth/request", {{"email", email}});
        std::string code;
        eventually([&] {
            code = commandOutput("awk '$1==\"" + email + "\" {c=$2} END {printf \"%s\", c}' " + state_ + "/outbox");
            return !code.empty();
        });
        const Json verified =
            api("POST", "/v1/auth/verify", {{"challengeId", challenge.value("challengeId", "")}, {"code", code}});
        Registration r;
        r.token = verified.value("sessionToken", "");
        const Json device = api("POST", "/v1/devices", {{"installationId", "faults-" + name_}, {"name", "faults"}}, r.token);
        r.deviceId = device.value("deviceId", "");
        r.accessKey = device.value("accessKey", "");
        EXPECT_EQ(r.accessKey.size(), 64u) << device.dump();
        return r;
    }

    void connect(SocketTestClient& app, const std::string& accessKey) {
        requestStart(app, accessKey);
        ASSERT_EQ(app.nextStatus(15s), kConnected) << service_.log();
    }

    // TCP through the tunnel for `seconds`: the receiver's bits per second,
    // or, with a `window`, the mean of the one-second intervals within it.
    double throughput(int seconds, int window = 0) {
        const std::string out = commandOutput("ip netns exec " + client() + " iperf3 -J -i 1 -c 198.18.0.80 -t " +
                                              std::to_string(seconds) + " 2>&1");
        const auto json = Json::parse(out, nullptr, false);
        double bits = json.is_object() ? json.value("/end/sum_received/bits_per_second"_json_pointer, 0.0) : 0.0;
        if (bits > 0 && window > 0) {
            double sum = 0;
            int counted = 0;
            for (const auto& interval : json["intervals"]) {
                if (interval["sum"].value("end", 0.0) > window + 0.5) break;
                sum += interval["sum"].value("bits_per_second", 0.0);
                ++counted;
            }
            bits = counted ? sum / counted : 0;
        }
        if (bits <= 0) ADD_FAILURE() << "iperf3: " << out;
        return bits;
    }

    const std::string name_ = "tfd" + std::to_string(::getpid());
    const std::string state_ = "/tmp/tavi-faults-" + name_;
};

// The device revoked elsewhere: the server ends its tunnel, and the same key
// is then refused.
TEST_F(DevserverFaults, ARevokedAccessKeyEndsTheTunnelAndIsRefusedAfterwards) {
    const Registration device = registerDevice();
    SocketTestClient app(service_.socketPath());
    ASSERT_NO_FATAL_FAILURE(connect(app, device.accessKey));
    ASSERT_TRUE(tunnelDevicePresent());

    EXPECT_EQ(api("DELETE", "/v1/devices/" + device.deviceId, nullptr, device.token).value("ok", false), true);
    EXPECT_TRUE(statusReaches(app, kDisconnecting));
    EXPECT_EQ(app.nextStatus(), kDisconnected);
    EXPECT_EQ(lastDisconnectError(app), transport_errors::kServerClosed);
    expectCleanClient();

    requestStart(app, device.accessKey);
    EXPECT_TRUE(statusReaches(app, kDisconnected));
    EXPECT_EQ(lastDisconnectError(app), transport_errors::kAccessDenied);
}

// 10,000 malformed and oversized messages from one client, paced over a
// throughput run of another client's tunnel: each is answered with an error
// or closes that connection, the tunnel's status never moves, and its
// traffic goes on throughout. How much the flood costs the tunnel is printed
// beside a run whose service is left alone (a figure for reading, not a
// bound: on a shared machine other work moves it more than the flood does).
TEST_F(DevserverFaults, AFloodOfBadMessagesLeavesAnotherClientsTunnelUndisturbed) {
    constexpr int kMessages = 10000;
    constexpr int kSeconds = 4;
    const Registration device = registerDevice();
    SocketTestClient app(service_.socketPath());
    ASSERT_NO_FATAL_FAILURE(connect(app, device.accessKey));

    auto frame = [](const std::string& body) {
        auto header = vpn::encodeFrameHeader(static_cast<std::uint32_t>(body.size()));
        return std::string(header.begin(), header.end()) + body;
    };
    const std::vector<std::string> malformed = {
        frame("{not json"),
        frame("[1,2,3]"),
        frame(""),
        frame(R"({"op":"status"})"),
        frame(R"({"id":-4,"op":"hello"})"),
        frame(R"({"id":"7","op":"hello"})"),
        frame(std::string("{\"id\":9,\"op\":\"st\xff\xfe\"}")),
        frame(std::string(2000, '[') + std::string(2000, ']')),
        frame(R"({"id":6,"op":"fly"})"),
        frame(R"({"id":7,"op":"start","identifier":42})"),
        frame(R"({"id":8,"op":"message","data":{"$bytes":"@@@@"}})"),
    };
    const std::vector<std::string> oversized = {
        std::string("\x7f\xff\xff\xff", 4),
        frame(std::string(vpn::kMaxMessageSize + 1, ' ')).substr(0, 64 * 1024),
    };

    struct Flood {
        int answered = 0, closed = 0, unexpected = 0;
        std::chrono::steady_clock::time_point end;
    };
    // The messages sent to `socket`, paced to span the measured seconds of a
    // throughput run that goes on meanwhile; their bits per second.
    auto runWithFlood = [&](const std::string& socket, Flood& flood) {
        std::jthread sender([&] {
            auto flooder = std::make_unique<SocketTestClient>(socket);
            const auto start = std::chrono::steady_clock::now();
            const auto spacing = std::chrono::microseconds(kSeconds * 1000000 / kMessages) * 9 / 10;
            for (int i = 0; i < kMessages; ++i) {
                std::this_thread::sleep_until(start + spacing * i);
                if (i % 100 == 99) {
                    flooder->sendRaw(oversized[(i / 100) % oversized.size()]);
                    ++(flooder->closedByPeer() ? flood.closed : flood.unexpected);
                    flooder = std::make_unique<SocketTestClient>(socket);
                    continue;
                }
                flooder->sendRaw(malformed[i % malformed.size()]);
                auto reply = flooder->receive();
                ++(reply && reply->contains("error") ? flood.answered : flood.unexpected);
            }
            flood.end = std::chrono::steady_clock::now();
        });
        // (two more seconds of traffic, for a flood that falls behind its pace)
        const double bits = throughput(kSeconds + 2, kSeconds);
        const auto runEnd = std::chrono::steady_clock::now();
        sender.join();
        // A flood that fell behind its pace on a busy machine still had every
        // message answered; only the printed figure then covers less of it.
        if (flood.end > runEnd) std::cout << "(the flood outlasted its throughput run)\n";
        return bits;
    };

    // The same flood at a second service without a tunnel gives the machine
    // the same work (two cores are busy with the transfer alone): the tunnel
    // is judged against that run, so only what its own service's handling of
    // the flood costs it counts.
    TavitunnelProcess elsewhere;
    elsewhere.setPrefix({"ip", "netns", "exec", name_ + "-srv"});
    ASSERT_TRUE(elsewhere.start()) << elsewhere.log();
    // Runs in the order beside, this, this, beside, so that a drift of the
    // machine's load over the test weighs on both sides alike.
    // (iperf3 -s takes a moment between tests)
    const double quiet = throughput(kSeconds);
    Flood floods[4];
    double bits[4] = {};
    for (int run : {0, 1, 2, 3}) {
        std::this_thread::sleep_for(1s);
        const bool here = run == 1 || run == 2;
        bits[run] = runWithFlood(here ? service_.socketPath() : elsewhere.socketPath(), floods[run]);
        EXPECT_GT(bits[run], 0) << "no traffic through the tunnel in run " << run;
    }
    for (const Flood& f : floods) {
        EXPECT_EQ(f.answered, kMessages - kMessages / 100);
        EXPECT_EQ(f.closed, kMessages / 100);
        EXPECT_EQ(f.unexpected, 0);
    }
    const double besideBits = (bits[0] + bits[3]) / 2, disturbedBits = (bits[1] + bits[2]) / 2;
    const double ratio = disturbedBits / besideBits;
    std::cout << "Mbit/s: no flood " << quiet / 1e6 << ", flood at another service " << besideBits / 1e6
              << ", flood at this one " << disturbedBits / 1e6 << "; ratio " << ratio << " (to no flood at all "
              << disturbedBits / quiet << ")\n";
    RecordProperty("throughput_ratio", std::to_string(ratio));
    EXPECT_EQ(elsewhere.stop(), 0);
    EXPECT_FALSE(app.nextStatus(200ms)) << "the tunnel's status changed";
}

}  // namespace
}  // namespace tavi::test::faults
