#pragma once
// In-memory accounts of the reference server: e-mail code challenges,
// session tokens and registered devices with their access keys. One thread
// uses it (the server's io_context), so it holds no lock. Time comes from an
// injected clock so the code lifetime and the request pacing are testable.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/api_failure.h"

namespace tavi::devserver {

struct AccountStoreSettings {
    std::chrono::seconds retryAfter{30};           // pause between two codes for one address
    std::chrono::seconds codeLifetime{600};        // a challenge expires after this
    int maxAttempts = 5;                           // wrong codes before a challenge is gone
};

class AccountStore {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using WallClock = std::function<double()>;  // seconds since 1970, for `created`

    struct IssuedCode {
        std::string challengeId;
        std::string email;  // as stored (lower case)
        std::string code;
        std::int64_t retryAfter = 0;
    };
    struct SignIn {
        std::string sessionToken;
        std::string email;
    };
    struct Device {
        std::string id;
        std::string name;
        std::string installationId;
        std::string accessKey;
        double created = 0;
    };
    struct Registration {
        std::string deviceId;
        std::string accessKey;
    };

    AccountStore(AccountStoreSettings settings, Clock now, WallClock wallNow);

    ApiResult<IssuedCode> requestCode(std::string_view email);
    ApiResult<SignIn> verify(std::string_view challengeId, std::string_view code);
    ApiResult<void> logout(std::string_view token);
    // The e-mail address of the session's account.
    ApiResult<std::string> account(std::string_view token) const;
    ApiResult<std::vector<Device>> devices(std::string_view token) const;
    ApiResult<Registration> registerDevice(std::string_view token, std::string_view installationId,
                                           std::string_view name);
    ApiResult<void> revokeDevice(std::string_view token, std::string_view deviceId);

    // The id of the device that holds this access key (either letter case).
    std::optional<std::string> deviceForAccessKey(std::string_view accessKey) const;
    // Whether a device of that id still exists.
    bool hasDevice(std::string_view deviceId) const;
    // Last code issued per address (for the loopback admin endpoint).
    const std::map<std::string, std::string>& lastCodes() const { return lastCodes_; }
    // Ends every session (tests of an expired sign-in).
    void expireSessions() { sessions_.clear(); }

private:
    struct Challenge {
        std::string id;
        std::string email;
        std::string code;
        std::chrono::steady_clock::time_point expires;
        int attemptsLeft = 0;
    };
    struct Session {
        std::string token;
        std::string email;
    };

    ApiResult<std::string> sessionEmail(std::string_view token) const;

    AccountStoreSettings settings_;
    Clock now_;
    WallClock wallNow_;
    std::vector<Challenge> challenges_;
    std::map<std::string, std::chrono::steady_clock::time_point> lastRequest_;
    std::map<std::string, std::string> lastCodes_;
    std::vector<Session> sessions_;
    std::map<std::string, std::vector<Device>> devices_;  // by account e-mail
};

// Lower-cases ASCII letters; the key is issued in lower case, and a client
// may send it in either case.
std::string asciiLower(std::string_view text);

}  // namespace tavi::devserver
