/*
 * Turns the state of two watched controllers into one view value for the connection screen. A
 * change signal from either one runs update(), which gathers state(), derives a fresh view and
 * publishes it only if it differs. Commands go the other way, to the controllers, and do not touch
 * view_ themselves.
 */
#include "TaviVPN/screens/window/connection_view_model.h"

namespace tavi::screens {

// state() already reads vpn_ and model_ here, so view_ must stay declared after both.
ConnectionViewModel::ConnectionViewModel(QObject* parent)
    : QObject(parent),
      vpn_({&VPNController::statusChanged, &VPNController::busyChanged, &VPNController::errorMessageChanged,
            &VPNController::downloadMbpsChanged, &VPNController::uploadMbpsChanged,
            &VPNController::hasTrafficSampleChanged, &VPNController::statusTextChanged}),
      model_({&AppModel::internationalServerChanged, &AppModel::catalogErrorChanged}),
      view_(connectionScreenView(state())) {}

void ConnectionViewModel::setVpn(VPNController* vpn) {
    const auto gone = [this] {
        Q_EMIT vpnChanged();
        update();
    };
    // set() returns false for the object already observed, so nothing is emitted then; otherwise
    // the handler for destruction also announces the new pointer.
    if (!vpn_.set(vpn, this, [this] { update(); }, gone)) return;
    gone();
}

void ConnectionViewModel::setModel(AppModel* model) {
    const auto gone = [this] {
        Q_EMIT modelChanged();
        update();
    };
    if (!model_.set(model, this, [this] { update(); }, gone)) return;
    gone();
}

ConnectionScreenState ConnectionViewModel::state() const {
    ConnectionScreenState s;
    const VPNController* vpn = vpn_.get();
    const AppModel* model = model_.get();
    s.canToggle = vpn && model;
    if (vpn) {
        s.status = vpn->status();
        s.busy = vpn->busy();
        s.isActive = vpn->isActive();
        s.statusText = vpn->statusText();
        s.errorMessage = vpn->errorMessage();
        s.downloadMbps = vpn->downloadMbps();
        s.uploadMbps = vpn->uploadMbps();
        s.hasTrafficSample = vpn->hasTrafficSample();
    } else {
        s.statusText = VPNController::statusText(s.status, s.busy);
    }
    if (model) {
        s.serverName = model->internationalServerName();
        s.catalogError = model->catalogError();
    }
    return s;
}

void ConnectionViewModel::update() {
    auto next = connectionScreenView(state());
    if (next == view_) return;
    // Stored before the signal, because the property getters read view_.
    view_ = std::move(next);
    Q_EMIT viewChanged();
}

void ConnectionViewModel::pressPower() {
    // The rule is checked against the controllers' present state, not the
    // last published view.
    if (!connectionScreenView(state()).powerEnabled) return;
    // Neither pointer is checked again, so powerEnabled has to be false whenever canToggle is.
    AppModel* model = model_.get();
    vpn_.get()->startToggle(model->internationalServer(), model);
}

void ConnectionViewModel::dismissAlert() {
    if (auto* vpn = vpn_.get()) vpn->clearErrorMessage();
}

}  // namespace tavi::screens
