// Entry of the control integration tests: a private mount and network
// namespace, then a Qt event loop and the HTTPS peers.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "control_peers.h"

int main(int argc, char** argv) {
    tavi::test::enterPrivateNamespaces();
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    QTemporaryDir work;
    tavi::test::ControlPeers peers(work.path());
    return RUN_ALL_TESTS();
}
