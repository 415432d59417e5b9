/*
 * Combines the typed e-mail and code, the VPN status, the account controller's data and the clock
 * into one View for the settings screen. Controller signals and edits run update(), which
 * recomputes the View, keeps the countdown timer running only while a code is pending, and
 * publishes differences. Actions rebuild the View first and reach the controller only if the
 * matching control is enabled, so a stale button press does nothing.
 */
#include "TaviVPN/screens/window/settings_view_model.h"

#include <algorithm>

#include "TaviVPN/screens/window/resend_countdown.h"
#include "TaviVPN/screens/window/variant_list.h"
#include "tavi_build_config.h"

namespace tavi::screens {

SettingsViewModel::SettingsViewModel(QObject* parent) : SettingsViewModel(Clock{}, parent) {}

// An empty clock is replaced by the current UTC time. view_ is built in the body, once the members
// makeView() reads exist, and no signal is sent.
SettingsViewModel::SettingsViewModel(Clock clock, QObject* parent)
    : QObject(parent),
      clock_(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); })),
      vpn_({&VPNController::statusChanged}),
      account_({&AccountController::accountChanged, &AccountController::devicesChanged,
                &AccountController::busyChanged, &AccountController::messageChanged,
                &AccountController::challengeIDChanged, &AccountController::retryAtChanged,
                &AccountController::accountDeviceIDChanged}) {
    countdown_.setInterval(kCountdownInterval);
    connect(&countdown_, &QTimer::timeout, this, &SettingsViewModel::tick);
    view_ = makeView();
}

void SettingsViewModel::setVpn(VPNController* vpn) {
    const auto gone = [this] {
        Q_EMIT vpnChanged();
        update();
    };
    if (vpn_.set(vpn, this, [this] { update(); }, gone)) gone();
}

void SettingsViewModel::setAccount(AccountController* account) {
    const auto gone = [this] {
        Q_EMIT accountChanged();
        update();
    };
    if (account_.set(account, this, [this] { update(); }, gone)) gone();
}

void SettingsViewModel::setEmail(const QString& email) {
    if (email_ == email) return;
    email_ = email;
    Q_EMIT emailChanged();
    update();
}

void SettingsViewModel::setCode(const QString& code) {
    if (code_ == code) return;
    code_ = code;
    Q_EMIT codeChanged();
    update();
}

QString SettingsViewModel::hintText() { return QStringLiteral("Для изменения доступа отключите TaviVPN."); }

QString SettingsViewModel::versionText() { return QStringLiteral("TaviVPN · ") + QString::fromUtf8(kBuildVersion); }

// Reads email_ directly, as resend() does, so editing the address while a code is pending would
// alter both the text and the next recipient.
QString SettingsViewModel::codeSentText() const { return QStringLiteral("Код отправлен на ") + email_; }

QVariantList SettingsViewModel::devices() const { return toVariantList(view_.devices); }

SettingsViewModel::View SettingsViewModel::makeView() const {
    View v;
    v.state.email = email_;
    v.state.code = code_;
    v.state.vpnInUse = vpn_.get() && vpn_.get()->isActive();
    const AccountController* account = account_.get();
    if (!account) {
        // Nothing to act on: every control stays off.
        v.resendTitle = screens::resendTitle(0);
        return v;
    }
    // accountDeviceID is read afresh on every update: the controller may
    // have changed it.
    const QString thisDeviceID = account->accountDeviceID();
    v.state.account = screens::accountState(account->account().has_value(), account->challengeID().has_value());
    v.state.busy = account->busy();
    // With retryAt 29.2 s ahead the result is 30, since a started second counts in full; resending
    // opens at 0.
    v.state.secondsLeft = secondsLeft(account->retryAt(), clock_());
    v.state.thisDeviceListed = listsThisDevice(account->devices(), thisDeviceID);
    v.message = account->message();
    // v.state must be complete by this point, as the controls and the device rows below are
    // derived from it.
    v.controls = settingsControls(v.state);
    v.resendTitle = screens::resendTitle(v.state.secondsLeft);
    v.accountEmail = account->account() ? account->account()->email : QString();
    v.devices = screens::deviceRows(account->devices(), thisDeviceID, v.state);
    return v;
}

void SettingsViewModel::update() {
    View next = makeView();
    const bool pending = next.state.account == AccountState::CodeSent;
    // Restarting an active timer would reset its interval, so frequent updates could hold back the
    // tick.
    if (pending && !countdown_.isActive()) countdown_.start();
    if (!pending) countdown_.stop();
    if (next == view_) return;
    view_ = std::move(next);
    Q_EMIT viewChanged();
}

// Each action recomputes the rule from the controllers' present state.

void SettingsViewModel::requestCode() {
    // An enabled control implies an account controller, because makeView() leaves the controls off
    // without one; hence no null check.
    if (makeView().controls.requestCodeEnabled) account_.get()->startRequestCode(email_);
}

void SettingsViewModel::verify() {
    if (makeView().controls.verifyEnabled) account_.get()->startVerifyCode(verificationCode(code_));
}

void SettingsViewModel::otherEmail() {
    if (!makeView().controls.otherEmailEnabled) return;
    account_.get()->useOtherEmail();
    setCode(QString());
}

void SettingsViewModel::resend() {
    if (makeView().controls.resendEnabled) account_.get()->startRequestCode(email_);
}

void SettingsViewModel::connectThisDevice() {
    if (makeView().controls.connectDeviceEnabled) account_.get()->startConnectThisDevice();
}

void SettingsViewModel::revoke(const QString& id) {
    // Held in a local, since the temporary View ends with this statement while the iterator below
    // still needs the rows.
    const auto rows = makeView().devices;
    const auto row = std::ranges::find(rows, id, &DeviceRow::id);
    // An id no longer listed is ignored, as is one whose row may not be revoked.
    if (row != rows.end() && row->revokeEnabled) account_.get()->startRevokeDevice(id);
}

void SettingsViewModel::signOut() {
    if (makeView().controls.signOutEnabled) account_.get()->startSignOut();
}

void SettingsViewModel::shown() {
    // Time passes without a controller signal, so clock-based values are recomputed before the
    // refresh starts.
    update();
    if (auto* account = account_.get()) account->startRefresh();
}

}  // namespace tavi::screens
