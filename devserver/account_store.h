#pragma once
// In-memory accounts of the reference server: e-mail code challenges,
// session tokens and registered devices with their access keys. One thread
// uses it (the server's io_context), so it holds no lock. Time comes from an
// injected clock so the code lifetime and the request pacing are testable.
//
// Every lookup is by key, so a request costs the same with a million
// addresses as with one: challenges, sessions and access keys are found by
// the SHA-256 of the secret (the time a lookup takes says nothing about the
// secret, and the secrets themselves are not kept for lookup). What only
// matters for a while (pacing, codes, challenges) is swept once it is over,
// and sessions are capped, the oldest going first.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "devserver/api_failure.h"

namespace tavi::devserver {

struct AccountStoreSettings {
    std::chrono::seconds retryAfter{30};           // pause between two codes for one address
    std::chrono::seconds codeLifetime{600};        // a challenge expires after this
    int maxAttempts = 5;                           // wrong codes before a challenge is gone
    std::size_t maxSessions = 100'000;             // the oldest session ends beyond this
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
    std::map<std::string, std::string> lastCodes() const;
    // Ends every session (tests of an expired sign-in).
    void expireSessions() {
        sessions_.clear();
        sessionOrder_.clear();
    }

    // How much the store holds, for its tests.
    struct Sizes {
        std::size_t challenges = 0, paced = 0, lastCodes = 0, sessions = 0, accessKeys = 0;
    };
    Sizes sizes() const;

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Challenge {
        std::string email;
        std::string code;
        TimePoint expires;
        int attemptsLeft = 0;
    };
    struct LastCode {
        std::string code;
        TimePoint requested;
    };

    ApiResult<std::string> sessionEmail(std::string_view token) const;
    // Drops what has run out; at most once per second of the clock.
    void sweep(TimePoint now);
    void addSession(const std::string& digest, std::string email);

    AccountStoreSettings settings_;
    Clock now_;
    WallClock wallNow_;
    TimePoint nextSweep_{};
    std::unordered_map<std::string, Challenge> challenges_;        // by digest of the challenge id
    std::unordered_map<std::string, std::string> challengeOfEmail_;  // address -> digest of its challenge
    std::unordered_map<std::string, TimePoint> lastRequest_;         // address -> time of its last code
    std::unordered_map<std::string, LastCode> lastCodes_;
    std::unordered_map<std::string, std::string> sessions_;          // digest of the token -> address
    std::deque<std::string> sessionOrder_;                           // digests, oldest first
    std::unordered_map<std::string, std::string> accessKeys_;        // digest of the key -> device id
    std::map<std::string, std::vector<Device>> devices_;             // by account e-mail
};

// Lower-cases ASCII letters; the key is issued in lower case, and a client
// may send it in either case.
std::string asciiLower(std::string_view text);

}  // namespace tavi::devserver
