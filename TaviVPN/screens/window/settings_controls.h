#pragma once
// Which controls of the settings screen's account panel are shown and
// usable. A control that is not shown is never usable, so an action can
// re-check the same rule before it starts anything.

#include <QObject>
#include <QString>

namespace tavi::screens {

// Which variant the account panel shows. Its namespace carries the
// meta-object (Q_ENUM_NS) that lets QML compare the settings screen's
// `state` by name, as AccountState.SignedIn; QML reads only enumerators
// that start with a capital letter.
namespace account_state {
Q_NAMESPACE
enum class AccountState {
    SignedOut,  // e-mail form (also with a session token but no account)
    CodeSent,   // code form with the resend countdown
    SignedIn,   // account, devices, sign-out
};
Q_ENUM_NS(AccountState)
}  // namespace account_state
using account_state::AccountState;

AccountState accountState(bool hasAccount, bool hasChallenge);

struct SettingsState {
    AccountState account = AccountState::SignedOut;
    bool busy = false;
    bool vpnInUse = false;  // the tunnel is connecting, connected, reasserting or disconnecting
    QString email;          // as typed
    QString code;           // as typed
    int secondsLeft = 0;    // until a code may be requested again
    bool thisDeviceListed = false;

    bool operator==(const SettingsState&) const = default;
};

struct SettingsControls {
    bool emailFieldEnabled = false;
    bool requestCodeEnabled = false;
    bool verifyEnabled = false;
    bool otherEmailEnabled = false;
    bool resendEnabled = false;
    bool connectDeviceShown = false;
    bool connectDeviceEnabled = false;
    bool signOutEnabled = false;

    bool operator==(const SettingsControls&) const = default;
};

SettingsControls settingsControls(const SettingsState& state);

// The code as sent: without surrounding white space and line breaks.
QString verificationCode(const QString& typed);

}  // namespace tavi::screens
