// Entry of the VPN controller tests: the private network (the API and tunnel
// host on loopback, the test CA trusted), then the Qt event loop.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdio>

#include "tests/support/tls_peer/private_network.h"
#include "vpn_controller_peer.h"

int main(int argc, char** argv) {
    // Still single-threaded here, as entering the namespaces requires.
    auto entered = tavi::test::enterPrivateNetwork(
        {{{tavi::test::controlTunnelHost(), "127.0.0.1"}}, tavi::test::controlAuthority().certificatePem()});
    if (!entered) {
        std::fprintf(stderr, "private network: %s\n", entered.error().c_str());
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
