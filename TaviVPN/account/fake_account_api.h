#pragma once
// The account API for tests of the account rules: every call answers what
// the test set in `answers` and is recorded in `calls`. While `hold` is set,
// each call waits for release() before it answers (an operation in flight).
// Single-threaded, like the controller that uses it.

#include "TaviVPN/account/account_api.h"

#include <QStringList>

#include <coroutine>
#include <vector>

namespace tavi {

class FakeAccountApi final : public AccountApi {
public:
    struct Answers {
        Result<CodeRequest> requestCode = CodeRequest{QStringLiteral("C-1"), 60};
        Result<SignIn> verifyCode = SignIn{QStringLiteral("session-token-1"), {QStringLiteral("user@example.com")}};
        Result<std::optional<AccountInfo>> account = std::optional<AccountInfo>(AccountInfo{QStringLiteral("user@example.com")});
        Result<DeviceList> devices = DeviceList{{{QStringLiteral("D-1"), QStringLiteral("Mac"), 0}}};
        // A well-formed access key: 64 hexadecimal digits.
        Result<Registration> registerDevice = Registration{QStringLiteral("D-1"), QString(64, QLatin1Char('a'))};
        Result<void> removeDevice;
        Result<void> logout;
    };

    // One request as it would go out: the call's name, then its arguments.
    struct Call {
        QStringList request;
        Session session;
        bool operator==(const Call&) const = default;
    };

    QCoro::Task<Result<CodeRequest>> requestCode(Session session, QString email) override;
    QCoro::Task<Result<SignIn>> verifyCode(Session session, QString challengeId, QString code) override;
    QCoro::Task<Result<std::optional<AccountInfo>>> account(Session session) override;
    QCoro::Task<Result<DeviceList>> devices(Session session) override;
    QCoro::Task<Result<Registration>> registerDevice(Session session, QString installationId, QString name) override;
    QCoro::Task<Result<void>> removeDevice(Session session, QString id) override;
    QCoro::Task<Result<void>> logout(Session session) override;

    // The calls held since `hold` was set answer now; later ones at once.
    void release();

    Answers answers;
    std::vector<Call> calls;
    bool hold = false;

private:
    struct Held {
        FakeAccountApi& api;
        bool await_ready() const noexcept { return !api.hold; }
        void await_suspend(std::coroutine_handle<> waiting) { api.held_.push_back(waiting); }
        void await_resume() const noexcept {}
    };
    // Records the call; co_await it before answering.
    Held record(QStringList request, Session session);

    std::vector<std::coroutine_handle<>> held_;
};

}  // namespace tavi
