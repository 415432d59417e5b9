/*
 * Decides which account panel controls are usable from a plain state value. accountState() picks
 * the variant, then settingsControls() combines it with busy, VPN use and the typed input; nothing
 * is stored between calls.
 */
#include "TaviVPN/screens/window/settings_controls.h"

#include "TaviCore/unicode_text.h"

namespace tavi::screens {
namespace {

// Six user-perceived characters, counted before trimming: " 12345" passes.
bool hasCodeLength(const QString& code) { return unicode::graphemeCount(code.toStdString()) == 6; }

}  // namespace

AccountState accountState(bool hasAccount, bool hasChallenge) {
    // An account wins over a challenge that is still pending.
    if (hasAccount) return AccountState::SignedIn;
    return hasChallenge ? AccountState::CodeSent : AccountState::SignedOut;
}

SettingsControls settingsControls(const SettingsState& s) {
    const bool signedOut = s.account == AccountState::SignedOut;
    const bool codeSent = s.account == AccountState::CodeSent;
    const bool signedIn = s.account == AccountState::SignedIn;
    // Access (sign-in, registration, sign-out) never changes under a tunnel in use.
    const bool mayChangeAccess = !s.busy && !s.vpnInUse;

    SettingsControls c;
    c.emailFieldEnabled = signedOut && !s.busy;
    c.requestCodeEnabled = signedOut && mayChangeAccess && !s.email.isEmpty();
    c.verifyEnabled = codeSent && mayChangeAccess && hasCodeLength(s.code);
    c.otherEmailEnabled = codeSent && !s.busy;
    // In CodeSent with busy false, secondsLeft 1 gives off and 0 gives on; vpnInUse plays no part.
    c.resendEnabled = codeSent && !s.busy && s.secondsLeft <= 0;
    c.connectDeviceShown = signedIn && !s.thisDeviceListed;
    // Signed in, unlisted and with the VPN in use, the button is shown but disabled.
    c.connectDeviceEnabled = c.connectDeviceShown && mayChangeAccess;
    c.signOutEnabled = signedIn && mayChangeAccess;
    return c;
}

QString verificationCode(const QString& typed) { return typed.trimmed(); }

}  // namespace tavi::screens
