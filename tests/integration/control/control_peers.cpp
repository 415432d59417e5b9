/*
 * Gives three host names their own loopback addresses and one shared certificate, then builds an
 * HTTPS server on each address. The constructor publishes the object through a file-wide pointer,
 * so peers() may be called only once a ControlPeers exists and while it lives.
 */
#include "control_peers.h"

#include "tavi_build_config.h"

namespace tavi::test {
namespace {
ControlPeers* gPeers = nullptr;
}

ControlPeers::ControlPeers(const QString& workDir) {
    const QString api = QString::fromUtf8(kPrimaryAPIHost);
    const QString fallback = QString::fromUtf8(kFallbackAPIHost);
    const QString third = QStringLiteral("third.tavi.test");
    mapHosts(workDir, {{api, "127.0.0.2"}, {fallback, "127.0.0.3"}, {third, "127.0.0.4"}});
    pki_ = makeTrustedPKI(workDir, {api, fallback, third});
    primary_ = std::make_unique<CannedHttpsServer>(pki_, QHostAddress("127.0.0.2"));
    fallback_ = std::make_unique<CannedHttpsServer>(pki_, QHostAddress("127.0.0.3"));
    third_ = std::make_unique<CannedHttpsServer>(pki_, QHostAddress("127.0.0.4"));
    gPeers = this;
}

ControlPeers& peers() { return *gPeers; }

}  // namespace tavi::test
