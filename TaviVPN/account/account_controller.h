#pragma once
// The application's one account object: sign-in by e-mail code, the device
// list, registration and revocation of devices, sign-out. Every operation is
// a QCoro task on the main thread; while one runs (`busy`) any new one is
// dropped, not queued. Outcomes show only in the observable properties.
// Requests go through an AccountApi (HTTPS unless one is given); this class
// keeps what their answers mean for the account on this machine.

#include "TaviVPN/account/account_api.h"
#include "TaviVPN/account/account_device.h"
#include "TaviVPN/account/account_info.h"
#include "TaviVPN/account/device_name.h"
#include "TaviVPN/account/keychain_store.h"
#include "shared/error.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tavi {

class AccountController : public QObject {
    Q_OBJECT
    // AccountInfo, or null when signed out.
    Q_PROPERTY(QVariant account READ accountValue NOTIFY accountChanged)
    // AccountDevice values, in the server's order.
    Q_PROPERTY(QVariantList devices READ deviceValues NOTIFY devicesChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    // Text of the last failure, or null.
    Q_PROPERTY(QVariant message READ messageValue WRITE setMessageValue NOTIFY messageChanged)
    // Challenge of an e-mailed code not yet used, or null.
    Q_PROPERTY(QVariant challengeID READ challengeIDValue WRITE setChallengeIDValue NOTIFY challengeIDChanged)
    // Earliest time (UTC) at which requestCode sends again.
    Q_PROPERTY(QDateTime retryAt READ retryAt NOTIFY retryAtChanged)
    // accountDeviceID of the user defaults, empty when this machine is not registered.
    Q_PROPERTY(QString accountDeviceID READ accountDeviceID NOTIFY accountDeviceIDChanged)

public:
    using Clock = std::function<QDateTime()>;

    struct Options {
        Clock clock;  // the current time; the system clock when empty
        std::chrono::milliseconds requestTimeout{20'000};
        // The names registration chooses from; the system's when empty.
        std::shared_ptr<const DeviceNameSource> deviceNames;
    };

    AccountController(KeychainStore& store, QSettings& defaults, QObject* parent = nullptr);
    // Over HTTPS to the API (HttpsAccountApi with options.requestTimeout).
    AccountController(KeychainStore& store, QSettings& defaults, Options options, QObject* parent = nullptr);
    AccountController(KeychainStore& store, QSettings& defaults, std::unique_ptr<AccountApi> api, Options options,
                      QObject* parent = nullptr);
    ~AccountController() override;

    const std::optional<AccountInfo>& account() const { return account_; }
    const QList<AccountDevice>& devices() const { return devices_; }
    bool busy() const { return busy_; }
    const std::optional<QString>& message() const { return message_; }
    const std::optional<QString>& challengeID() const { return challengeID_; }
    QDateTime retryAt() const { return retryAt_; }
    const std::optional<QString>& session() const { return session_; }
    QString accountDeviceID() const;

    // Written by the settings screen ("Другой email" clears both).
    void setMessage(std::optional<QString> message);
    void setChallengeID(std::optional<QString> challengeID);

    QCoro::Task<> refresh();
    QCoro::Task<> requestCode(QString email);
    QCoro::Task<> verifyCode(QString code);
    QCoro::Task<> connectThisDevice();
    QCoro::Task<> revokeDevice(QString id);
    QCoro::Task<> signOut();

    // For the screens: each starts its operation in a task of its own.
    Q_INVOKABLE void startRefresh();
    Q_INVOKABLE void startRequestCode(const QString& email);
    Q_INVOKABLE void startVerifyCode(const QString& code);
    Q_INVOKABLE void startConnectThisDevice();
    Q_INVOKABLE void startRevokeDevice(const QString& id);
    Q_INVOKABLE void startSignOut();
    // "Другой email": back to the e-mail form.
    Q_INVOKABLE void useOtherEmail() {
        setChallengeID(std::nullopt);
        setMessage(std::nullopt);
    }

    std::chrono::milliseconds requestTimeout() const { return requestTimeout_; }

Q_SIGNALS:
    void accountChanged();
    void devicesChanged();
    void busyChanged();
    void messageChanged();
    void challengeIDChanged();
    void retryAtChanged();
    void accountDeviceIDChanged();

private:
    class Operation;

    QVariant accountValue() const;
    QVariantList deviceValues() const;
    QVariant messageValue() const;
    void setMessageValue(const QVariant& value);
    QVariant challengeIDValue() const;
    void setChallengeIDValue(const QVariant& value);

    void setAccount(std::optional<AccountInfo> account);
    void setDevices(QList<AccountDevice> devices);
    void setBusy(bool busy);
    void setRetryAt(QDateTime retryAt);
    std::optional<QString> storedDeviceID() const;
    void setStoredDeviceID(std::optional<QString> id);
    QDateTime now() const;

    // A 401 to any request but sign-in's and logout: the session expired.
    template <typename T>
    void noteExpiredSession(const Result<T>& answer);
    void expireSession();
    QCoro::Task<Result<void>> registerThisDevice();
    // Sign-out's first step: revokes this machine's own registration.
    QCoro::Task<Result<void>> revokeThisDevice(QString id);
    QCoro::Task<Result<void>> reloadDevices();

    KeychainStore& store_;
    QSettings& defaults_;
    Clock clock_;
    std::chrono::milliseconds requestTimeout_;
    std::shared_ptr<const DeviceNameSource> deviceNames_;
    std::unique_ptr<AccountApi> api_;

    std::optional<AccountInfo> account_;
    QList<AccountDevice> devices_;
    bool busy_ = false;
    std::optional<QString> message_;
    std::optional<QString> challengeID_;
    QDateTime retryAt_;
    std::optional<QString> session_;
};

}  // namespace tavi
