#pragma once
// The HTTPS peers of the control tests: the primary and fallback API hosts
// and a third host, each on its own loopback address, port 443.

#include "https_test_server.h"

namespace tavi::test {

class ControlPeers {
public:
    explicit ControlPeers(const QString& workDir);
    HttpsTestServer& primary() { return *primary_; }
    HttpsTestServer& fallback() { return *fallback_; }
    HttpsTestServer& third() { return *third_; }
    const TestPKI& pki() const { return pki_; }

private:
    TestPKI pki_;
    std::unique_ptr<HttpsTestServer> primary_, fallback_, third_;
};

// Set up by main() before the tests run.
ControlPeers& peers();

}  // namespace tavi::test
