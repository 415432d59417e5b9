#pragma once
// A devserver process for the test, in the test's own network namespace:
// private CA and certificate (scripts/devserver-certs), catalog file, outbox,
// a persistent TUN device tavis0 (10.77.0.1 peer 10.77.0.2) and the admin
// endpoint on 127.0.0.1:9080. The CA is trusted through SSL_CERT_FILE, set
// in this process only, so the client keeps OpenSSL's default verify paths.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

#include "tests/support/devserver/tls_client.h"  // kAdminPort

namespace tavi::devserver::test {

inline constexpr const char* kTunName = "tavis0";

struct DevserverLaunch {
    std::vector<std::string> extraArgs;
    std::optional<unsigned> maxOpenFiles;  // RLIMIT_NOFILE of the server (prlimit)
};

class DevserverProcess {
public:
    // Starts everything; a failure is reported with ADD_FAILURE and `ready()` is false.
    void start(const DevserverLaunch& launch = {});
    void stop();
    bool ready() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::string log() const;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path catalogPath() const { return dir_ / "catalog.json"; }
    std::filesystem::path outboxPath() const { return dir_ / "outbox"; }
    // The last code the outbox holds for `email`, empty if none.
    std::string lastCode(const std::string& email) const;

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

// The test catalog: two international services sharing a domain, one Russian.
extern const char* const kTestCatalog;

}  // namespace tavi::devserver::test
