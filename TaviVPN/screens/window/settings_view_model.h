#pragma once
// The settings screen's view model: the account panel's variant, which of
// its controls are usable, the resend countdown and the device rows, from
// the account controller and the VPN controller that QML hands it, plus the
// two texts the user types. Every action re-checks its control's rule, so a
// click on a disabled control starts nothing. Main thread only.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantList>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "TaviVPN/account/account_controller.h"
#include "TaviVPN/screens/window/device_row.h"
#include "TaviVPN/screens/window/observed_input.h"
#include "TaviVPN/screens/window/settings_controls.h"
#include "TaviVPN/vpn/vpn_controller.h"

namespace tavi::screens {

class SettingsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(tavi::VPNController* vpn READ vpn WRITE setVpn NOTIFY vpnChanged)
    Q_PROPERTY(tavi::AccountController* account READ account WRITE setAccount NOTIFY accountChanged)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)

    // The account panel's variant.
    Q_PROPERTY(tavi::screens::AccountState state READ state NOTIFY viewChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY viewChanged)
    Q_PROPERTY(bool vpnInUse READ vpnInUse NOTIFY viewChanged)
    Q_PROPERTY(QString hintText READ hintText CONSTANT)
    // "TaviVPN · <the build's version>".
    Q_PROPERTY(QString versionText READ versionText CONSTANT)
    Q_PROPERTY(QString message READ message NOTIFY viewChanged)
    Q_PROPERTY(bool hasMessage READ hasMessage NOTIFY viewChanged)
    Q_PROPERTY(bool emailFieldEnabled READ emailFieldEnabled NOTIFY viewChanged)
    Q_PROPERTY(bool requestCodeEnabled READ requestCodeEnabled NOTIFY viewChanged)
    Q_PROPERTY(bool verifyEnabled READ verifyEnabled NOTIFY viewChanged)
    Q_PROPERTY(bool otherEmailEnabled READ otherEmailEnabled NOTIFY viewChanged)
    Q_PROPERTY(bool resendEnabled READ resendEnabled NOTIFY viewChanged)
    Q_PROPERTY(QString resendTitle READ resendTitle NOTIFY viewChanged)
    Q_PROPERTY(QString codeSentText READ codeSentText NOTIFY viewChanged)
    Q_PROPERTY(QString accountEmail READ accountEmail NOTIFY viewChanged)
    Q_PROPERTY(bool connectDeviceShown READ connectDeviceShown NOTIFY viewChanged)
    Q_PROPERTY(bool connectDeviceEnabled READ connectDeviceEnabled NOTIFY viewChanged)
    Q_PROPERTY(bool signOutEnabled READ signOutEnabled NOTIFY viewChanged)
    // {id, name, title, isThisDevice, revokeEnabled} per device, in list order.
    Q_PROPERTY(QVariantList devices READ devices NOTIFY viewChanged)

public:
    using Clock = std::function<QDateTime()>;
    static constexpr std::chrono::milliseconds kCountdownInterval{1000};

    explicit SettingsViewModel(QObject* parent = nullptr);
    // `clock` gives the countdown's time; the system clock when empty.
    explicit SettingsViewModel(Clock clock, QObject* parent = nullptr);

    VPNController* vpn() const { return vpn_.get(); }
    void setVpn(VPNController* vpn);
    AccountController* account() const { return account_.get(); }
    void setAccount(AccountController* account);
    QString email() const { return email_; }
    void setEmail(const QString& email);
    QString code() const { return code_; }
    void setCode(const QString& code);

    AccountState state() const { return view_.state.account; }
    bool busy() const { return view_.state.busy; }
    bool vpnInUse() const { return view_.state.vpnInUse; }
    static QString hintText();
    static QString versionText();
    QString message() const { return view_.message.value_or(QString()); }
    bool hasMessage() const { return view_.message.has_value(); }
    const SettingsControls& controls() const { return view_.controls; }
    bool emailFieldEnabled() const { return view_.controls.emailFieldEnabled; }
    bool requestCodeEnabled() const { return view_.controls.requestCodeEnabled; }
    bool verifyEnabled() const { return view_.controls.verifyEnabled; }
    bool otherEmailEnabled() const { return view_.controls.otherEmailEnabled; }
    bool resendEnabled() const { return view_.controls.resendEnabled; }
    QString resendTitle() const { return view_.resendTitle; }
    QString codeSentText() const;
    QString accountEmail() const { return view_.accountEmail; }
    bool connectDeviceShown() const { return view_.controls.connectDeviceShown; }
    bool connectDeviceEnabled() const { return view_.controls.connectDeviceEnabled; }
    bool signOutEnabled() const { return view_.controls.signOutEnabled; }
    const std::vector<DeviceRow>& deviceRows() const { return view_.devices; }
    QVariantList devices() const;

    // One tick of the countdown (the timer's, or a test's).
    void tick() { update(); }
    // The countdown ticks only while a code is pending.
    bool countdownRunning() const { return countdown_.isActive(); }

    Q_INVOKABLE void requestCode();
    Q_INVOKABLE void verify();
    Q_INVOKABLE void otherEmail();
    Q_INVOKABLE void resend();
    Q_INVOKABLE void connectThisDevice();
    Q_INVOKABLE void revoke(const QString& id);
    Q_INVOKABLE void signOut();
    // The screen became visible: reloads the account.
    Q_INVOKABLE void shown();

Q_SIGNALS:
    void vpnChanged();
    void accountChanged();
    void emailChanged();
    void codeChanged();
    void viewChanged();

private:
    struct View {
        SettingsState state;
        std::optional<QString> message;
        SettingsControls controls;
        QString resendTitle;
        QString accountEmail;
        std::vector<DeviceRow> devices;

        bool operator==(const View&) const = default;
    };

    View makeView() const;
    void update();

    Clock clock_;
    ObservedInput<VPNController> vpn_;
    ObservedInput<AccountController> account_;
    QString email_;
    QString code_;
    QTimer countdown_;
    View view_;
};

}  // namespace tavi::screens
