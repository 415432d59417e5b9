#pragma once
// Which controls of the settings screen's account panel are shown and
// usable. A control that is not shown is never usable, so an action can
// re-check the same rule before it starts anything.

#include <QString>

namespace tavi::screens {

// Numbered as QML sees the `state` property.
enum class AccountState : int {
    signedOut = 0,  // e-mail form (also with a session token but no account)
    codeSent = 1,   // code form with the resend countdown
    signedIn = 2,   // account, devices, sign-out
};

AccountState accountState(bool hasAccount, bool hasChallenge);

struct SettingsState {
    AccountState account = AccountState::signedOut;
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
