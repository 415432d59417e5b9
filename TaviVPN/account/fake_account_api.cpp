/*
 * Answers account calls from preset values and logs them. Each method builds its request and
 * awaits record(), which logs it at once and suspends the caller while hold is set, then returns
 * the matching entry of answers. Because answers is read only after that wait, a test may change a
 * reply while the call is held.
 */
#include "TaviVPN/account/fake_account_api.h"

#include <utility>

namespace tavi {

// (Each request is a named local: g++ 12 loses a braced temporary across
// co_await.)
FakeAccountApi::Held FakeAccountApi::record(QStringList request, Session session) {
    // Logged before any wait, so a test can see a call that is still in flight.
    calls.push_back({std::move(request), std::move(session)});
    return Held{*this};
}

void FakeAccountApi::release() {
    hold = false;
    // hold is already false, so requests made by the resumed coroutines run through. held_ is
    // emptied first, because a resumed test may set hold again and add to it, which would disturb
    // a loop over it.
    for (const auto waiting : std::exchange(held_, {})) waiting.resume();
}

QCoro::Task<Result<CodeRequest>> FakeAccountApi::requestCode(Session session, QString email) {
    QStringList request{QStringLiteral("requestCode"), email};
    co_await record(std::move(request), std::move(session));
    co_return answers.requestCode;
}

QCoro::Task<Result<SignIn>> FakeAccountApi::verifyCode(Session session, QString challengeId, QString code) {
    QStringList request{QStringLiteral("verifyCode"), challengeId, code};
    co_await record(std::move(request), std::move(session));
    co_return answers.verifyCode;
}

QCoro::Task<Result<std::optional<AccountInfo>>> FakeAccountApi::account(Session session) {
    QStringList request{QStringLiteral("account")};
    co_await record(std::move(request), std::move(session));
    co_return answers.account;
}

QCoro::Task<Result<DeviceList>> FakeAccountApi::devices(Session session) {
    QStringList request{QStringLiteral("devices")};
    co_await record(std::move(request), std::move(session));
    co_return answers.devices;
}

QCoro::Task<Result<Registration>> FakeAccountApi::registerDevice(Session session, QString installationId,
                                                                  QString name) {
    QStringList request{QStringLiteral("registerDevice"), installationId, name};
    co_await record(std::move(request), std::move(session));
    co_return answers.registerDevice;
}

// The check precedes record(), so a refused ID leaves no entry in calls.
QCoro::Task<Result<void>> FakeAccountApi::removeDevice(Session session, QString id) {
    // As the real client: an identifier that is no plain segment is never sent.
    if (!isPlainDeviceID(id)) co_return std::unexpected(appError(kInvalidDeviceIDText));
    QStringList request{QStringLiteral("removeDevice"), id};
    co_await record(std::move(request), std::move(session));
    co_return answers.removeDevice;
}

QCoro::Task<Result<void>> FakeAccountApi::logout(Session session) {
    QStringList request{QStringLiteral("logout")};
    co_await record(std::move(request), std::move(session));
    co_return answers.logout;
}

}  // namespace tavi
