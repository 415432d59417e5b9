#pragma once
// Moves the calling test process into its own network and mount namespaces
// (root only): a loopback of its own (so a peer can listen on port 443 without
// meeting anyone else's), host names of its own, and a CA bundle of its own
// where OpenSSL's default verify path finds it. Product code keeps its
// default trust evaluation; only what the default path points at changes,
// and only inside this process.
//
// Call while the process is still single-threaded, e.g. from a GoogleTest
// global environment (see PrivateNetworkEnvironment).
//
//   /etc/hosts                          each name -> its address
//   /etc/resolv.conf                    empty: other names fail at once
//   /etc/ssl/certs/ca-certificates.crt  `trustedCertificatesPem` only

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tavi::test {

struct PrivateNetworkSetup {
    std::vector<std::pair<std::string, std::string>> hosts;  // name, address
    std::string trustedCertificatesPem;                      // CA certificates, PEM
};

std::expected<void, std::string> enterPrivateNetwork(const PrivateNetworkSetup& setup);

// Its first steps, for a test whose runner already gave it a network
// namespace (unshare --net): a mount namespace of its own whose mounts stay
// its own, and the loopback device up.
std::expected<void, std::string> enterPrivateMounts();
std::expected<void, std::string> bringLoopbackUp();

// Enters the private network before the first test and fails every test if
// that is impossible (not root, no namespaces).
class PrivateNetworkEnvironment : public testing::Environment {
public:
    explicit PrivateNetworkEnvironment(PrivateNetworkSetup setup) : setup_(std::move(setup)) {}
    void SetUp() override {
        auto entered = enterPrivateNetwork(setup_);
        ASSERT_TRUE(entered.has_value()) << entered.error();
    }

private:
    PrivateNetworkSetup setup_;
};

}  // namespace tavi::test
