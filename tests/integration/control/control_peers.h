#pragma once
// The HTTPS peers of the control tests: the primary and fallback API hosts
// and a third host, each on its own loopback address, port 443.

#include "tests/support/qt_https/canned_https_server.h"

namespace tavi::test {

class ControlPeers {
public:
    explicit ControlPeers(const QString& workDir);
    CannedHttpsServer& primary() { return *primary_; }
    CannedHttpsServer& fallback() { return *fallback_; }
    CannedHttpsServer& third() { return *third_; }
    const TestPKI& pki() const { return pki_; }

private:
    TestPKI pki_;
    std::unique_ptr<CannedHttpsServer> primary_, fallback_, third_;
};

// Set up by main() before the tests run.
ControlPeers& peers();

}  // namespace tavi::test
