/*
 * Holds the state of one account and changes it as the answers of an AccountApi come in. A public
 * operation gives up silently if busy_ is set, then keeps an Operation on its coroutine frame,
 * awaits one request after another and stops at the first failure. The session token and access
 * key live in the key store, the device ID in QSettings, the rest in members. Sign-in saves a
 * secret before it changes the matching state, and the setters store first and emit only on a real
 * change.
 */
#include "TaviVPN/account/account_controller.h"

#include "TaviVPN/account/https_account_api.h"

#include <algorithm>
#include <memory>

namespace tavi {
namespace {

// Starting value of retryAt_: year 1 precedes any ordinary clock reading, so now() < retryAt_ is
// false and the first requestCode() is not held back.
QDateTime distantPast() { return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC); }

constexpr int kUnauthorized = 401;
constexpr int kNotFound = 404;

}  // namespace

// The frame of every public operation: busy while it runs, the message of
// its first failure, busy cleared on every way out.
class AccountController::Operation {
public:
    // Must be built after the operation's own busy_ check; a dropped call thus leaves the running
    // one's message alone.
    explicit Operation(AccountController& controller) : controller_(controller) {
        controller_.setBusy(true);
        controller_.setMessage(std::nullopt);
    }
    // Runs as the coroutine's locals are destroyed at co_return, after the last property change,
    // so whoever sees busy turn false can already read the outcome.
    ~Operation() { controller_.setBusy(false); }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    void fail(const Error& error) { controller_.setMessage(QString::fromStdString(error.localizedDescription)); }

private:
    AccountController& controller_;
};

AccountController::AccountController(KeychainStore& store, QSettings& defaults, QObject* parent)
    : AccountController(store, defaults, Options{}, parent) {}

AccountController::AccountController(KeychainStore& store, QSettings& defaults, Options options, QObject* parent)
    : AccountController(store, defaults, std::make_unique<HttpsAccountApi>(options.requestTimeout), options, parent) {}

AccountController::AccountController(KeychainStore& store, QSettings& defaults, std::unique_ptr<AccountApi> api,
                                     Options options, QObject* parent)
    : QObject(parent),
      store_(store),
      defaults_(defaults),
      clock_(options.clock ? std::move(options.clock) : Clock([] { return QDateTime::currentDateTimeUtc(); })),
      requestTimeout_(options.requestTimeout),
      deviceNames_(options.deviceNames ? std::move(options.deviceNames)
                                       : std::make_shared<const SystemDeviceNameSource>()),
      api_(std::move(api)),
      retryAt_(distantPast()) {
    // A token left by an earlier run is used unchecked; refresh() asks the server, and a 401 drops
    // it again. This must come after all members are initialized: a QCoro task runs at once up to
    // its first suspension, so api_ is used here and busy may be true when the constructor
    // returns.
    if (auto token = store_.readSessionToken()) {
        session_ = std::move(*token);
        // Runs on; the task owns itself once this handle is gone.
        auto started = refresh();
    }
}

AccountController::~AccountController() = default;

// MARK: properties

QVariant AccountController::accountValue() const {
    return account_ ? QVariant::fromValue(*account_) : QVariant();
}

QVariantList AccountController::deviceValues() const {
    QVariantList list;
    list.reserve(devices_.size());
    for (const auto& device : devices_) list.push_back(QVariant::fromValue(device));
    return list;
}

QVariant AccountController::messageValue() const { return message_ ? QVariant(*message_) : QVariant(); }

void AccountController::setMessageValue(const QVariant& value) {
    setMessage(value.isNull() ? std::nullopt : std::optional<QString>(value.toString()));
}

QVariant AccountController::challengeIDValue() const { return challengeID_ ? QVariant(*challengeID_) : QVariant(); }

void AccountController::setChallengeIDValue(const QVariant& value) {
    setChallengeID(value.isNull() ? std::nullopt : std::optional<QString>(value.toString()));
}

void AccountController::setAccount(std::optional<AccountInfo> account) {
    if (account_ == account) return;
    account_ = std::move(account);
    Q_EMIT accountChanged();
}

void AccountController::setDevices(QList<AccountDevice> devices) {
    if (devices_ == devices) return;
    devices_ = std::move(devices);
    Q_EMIT devicesChanged();
}

void AccountController::setBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    Q_EMIT busyChanged();
}

void AccountController::setMessage(std::optional<QString> message) {
    if (message_ == message) return;
    message_ = std::move(message);
    Q_EMIT messageChanged();
}

void AccountController::setChallengeID(std::optional<QString> challengeID) {
    if (challengeID_ == challengeID) return;
    challengeID_ = std::move(challengeID);
    Q_EMIT challengeIDChanged();
}

void AccountController::setRetryAt(QDateTime retryAt) {
    if (retryAt_ == retryAt) return;
    retryAt_ = std::move(retryAt);
    Q_EMIT retryAtChanged();
}

std::optional<QString> AccountController::storedDeviceID() const {
    const QVariant value = defaults_.value(KeychainStore::kAccountDeviceIDKey);
    if (!value.isValid() || value.typeId() != QMetaType::QString) return std::nullopt;
    return value.toString();
}

QString AccountController::accountDeviceID() const { return storedDeviceID().value_or(QString()); }

void AccountController::setStoredDeviceID(std::optional<QString> id) {
    if (storedDeviceID() == id) return;
    if (id) {
        defaults_.setValue(KeychainStore::kAccountDeviceIDKey, *id);
    } else {
        defaults_.remove(KeychainStore::kAccountDeviceIDKey);
    }
    defaults_.sync();
    Q_EMIT accountDeviceIDChanged();
}

QDateTime AccountController::now() const { return clock_(); }

// MARK: requests

template <typename T>
void AccountController::noteExpiredSession(const Result<T>& answer) {
    // Only a 401 ends the session; a time-out or a 500 leaves the user signed in. expireSession()
    // does not touch message_, so the caller can still report the error.
    if (!answer && isHTTPStatus(answer.error(), kUnauthorized)) expireSession();
}

// Signs out locally, but keeps the device's access key and accountDeviceID
// so the tunnel still starts.
void AccountController::expireSession() {
    // Cleared before the setters emit, so a slot on accountChanged already finds session() empty.
    session_.reset();
    setAccount(std::nullopt);
    setDevices({});
    store_.deleteSessionToken();
}

QCoro::Task<Result<void>> AccountController::reloadDevices() {
    const auto list = co_await api_->devices(session_);
    noteExpiredSession(list);
    if (!list) co_return std::unexpected(list.error());
    setDevices(list->devices);
    co_return ok();
}

QCoro::Task<Result<void>> AccountController::revokeThisDevice(QString id) {
    // An identifier that cannot be sent names no registration the server
    // could remove, and "not found" means it is gone already (revoked from
    // another device): either way there is nothing left to undo here, and
    // sign-out must not get stuck on it.
    if (!isPlainDeviceID(id)) co_return ok();
    const auto removed = co_await api_->removeDevice(session_, id);
    noteExpiredSession(removed);
    if (!removed && !isHTTPStatus(removed.error(), kNotFound)) co_return std::unexpected(removed.error());
    co_return ok();
}

QCoro::Task<Result<void>> AccountController::registerThisDevice() {
    const auto registered =
        co_await api_->registerDevice(session_, store_.installationIdentifier(), deviceName(*deviceNames_));
    noteExpiredSession(registered);
    if (!registered) co_return std::unexpected(registered.error());
    // The key is saved before the device ID, so after a failed save accountDeviceID does not move
    // to a registration whose key was not stored.
    if (auto saved = store_.saveAccessKey(registered->accessKey); !saved) co_return std::unexpected(saved.error());
    setStoredDeviceID(registered->deviceId);
    co_return ok();
}

// MARK: operations

QCoro::Task<> AccountController::refresh() {
    if (busy_ || !session_) co_return;
    Operation operation(*this);

    const auto account = co_await api_->account(session_);
    noteExpiredSession(account);
    if (!account) {
        operation.fail(account.error());
        co_return;
    }
    // The answer may itself be empty (JSON null from the server): account_ is then cleared, yet
    // session_ stays and the devices are still requested.
    setAccount(*account);
    if (const auto listed = co_await reloadDevices(); !listed) operation.fail(listed.error());
}

QCoro::Task<> AccountController::requestCode(QString email) {
    // A call before retryAt_ is dropped without a message. With retryAfter 60 and an answer at
    // 12:00:00, a call at 12:00:59 does nothing and one at 12:01:00 goes out.
    if (busy_ || now() < retryAt_) co_return;
    Operation operation(*this);

    const auto sent = co_await api_->requestCode(session_, email);
    if (!sent) {
        operation.fail(sent.error());
        co_return;
    }
    setChallengeID(sent->challengeId);
    // Bounded so that an absurd retryAfter cannot overflow the time arithmetic.
    constexpr double kLimitMs = 1e15;  // about 31,700 years
    // retryAfter is in seconds: 60 becomes 60000 ms, counted from the answer's arrival. The limit
    // also keeps the cast to qint64 in range, and a negative value gives a time already past.
    const double delayMs = std::clamp(sent->retryAfter * 1000.0, -kLimitMs, kLimitMs);
    setRetryAt(now().addMSecs(static_cast<qint64>(delayMs)));
}

QCoro::Task<> AccountController::verifyCode(QString code) {
    if (busy_ || !challengeID_) co_return;
    Operation operation(*this);

    // The request takes its own copy of the challenge, so useOtherEmail() may clear challengeID_
    // while it runs. A rejected code keeps the challenge, and the user can try again.
    const auto verified = co_await api_->verifyCode(session_, *challengeID_, code);
    if (!verified) {
        operation.fail(verified.error());
        co_return;
    }
    // Saved before anything in memory changes: if the store refuses, session_, account_ and the
    // challenge are as they were.
    if (auto saved = store_.saveSessionToken(verified->sessionToken); !saved) {
        operation.fail(saved.error());
        co_return;
    }
    session_ = verified->sessionToken;
    setAccount(verified->account);
    setChallengeID(std::nullopt);

    // The user is signed in from here on. A failed registration does not undo that unless it is a
    // 401, and connectThisDevice() can repeat it.
    if (const auto registered = co_await registerThisDevice(); !registered) {
        operation.fail(registered.error());
        co_return;
    }
    if (const auto listed = co_await reloadDevices(); !listed) operation.fail(listed.error());
}

QCoro::Task<> AccountController::connectThisDevice() {
    if (busy_) co_return;
    Operation operation(*this);

    if (const auto registered = co_await registerThisDevice(); !registered) {
        operation.fail(registered.error());
        co_return;
    }
    if (const auto listed = co_await reloadDevices(); !listed) operation.fail(listed.error());
}

QCoro::Task<> AccountController::revokeDevice(QString id) {
    if (busy_) co_return;
    Operation operation(*this);

    const auto deleted = co_await api_->removeDevice(session_, id);
    noteExpiredSession(deleted);
    // Unlike in revokeThisDevice(), a 404 counts as a failure here and is shown.
    if (!deleted) {
        operation.fail(deleted.error());
        co_return;
    }
    // Revoking this machine itself removes its key and stored ID but not the session. With D-1
    // stored, revoking D-2 skips this block.
    if (storedDeviceID() == id) {
        store_.deleteAccessKey();
        setStoredDeviceID(std::nullopt);
    }
    if (const auto listed = co_await reloadDevices(); !listed) operation.fail(listed.error());
}

QCoro::Task<> AccountController::signOut() {
    if (busy_) co_return;
    Operation operation(*this);

    // The registration goes first, because revoking it needs the session that logout ends. If
    // logout then fails, the key, ID and token all stay and sign-out can be repeated: the removed
    // registration answers 404, which revokeThisDevice() accepts.
    if (const auto thisDevice = storedDeviceID()) {
        if (const auto revoked = co_await revokeThisDevice(*thisDevice); !revoked) {
            operation.fail(revoked.error());
            co_return;
        }
    }
    // Like sign-in's, logout's 401 is only shown: the session stays.
    if (const auto loggedOut = co_await api_->logout(session_); !loggedOut) {
        operation.fail(loggedOut.error());
        co_return;
    }
    // Local data goes only after the server's part has succeeded. The stores and session_ are
    // emptied before setAccount() emits, so its listeners find no key or session left.
    store_.deleteSessionToken();
    store_.deleteAccessKey();
    setStoredDeviceID(std::nullopt);
    session_.reset();
    setAccount(std::nullopt);
    setDevices({});
    setChallengeID(std::nullopt);
}

// Each task owns itself once its handle is dropped and ends on its own.
void AccountController::startRefresh() { auto task = refresh(); }
void AccountController::startRequestCode(const QString& email) { auto task = requestCode(email); }
void AccountController::startVerifyCode(const QString& code) { auto task = verifyCode(code); }
void AccountController::startConnectThisDevice() { auto task = connectThisDevice(); }
void AccountController::startRevokeDevice(const QString& id) { auto task = revokeDevice(id); }
void AccountController::startSignOut() { auto task = signOut(); }

}  // namespace tavi
