/*
 * Turns the VPN controller's state into the ready-made texts and flags of the tray panel. A change
 * in the controller leads to a fresh snapshot, a pure function maps the snapshot to a view, and
 * the view is stored and signalled only if it differs. Button presses go the other way, back to
 * the controller, with the server choice taken from the application model.
 */
#include "TaviVPN/screens/menu_bar_content_model.h"

#include "TaviVPN/model/app_model.h"
#include "TaviVPN/screens/rate_text.h"
#include "TaviVPN/vpn/vpn_controller.h"

namespace tavi::screens {

PanelView panelView(const PanelState& state, const QLocale& locale) {
    PanelView view;
    view.statusText = VPNController::statusText(state.status, state.busy);
    view.headerConnected = state.status == vpn::VPNStatus::connected;
    view.dot = statusDot(state.status);
    // Rates count only while connected and once a sample exists, so figures left from an earlier
    // connection are not shown as current.
    const bool showRates = view.headerConnected && state.hasTrafficSample;
    view.downloadText = rateText(state.downloadMbps, showRates, locale);
    view.uploadText = rateText(state.uploadMbps, showRates, locale);
    view.buttonTitle = vpn::isActive(state.status) ? QStringLiteral("Отключить") : QStringLiteral("Подключить");
    // Disconnecting disables the button even when the controller is not busy, so a toggle cannot
    // be requested halfway through a stop.
    view.buttonEnabled = !state.busy && state.status != vpn::VPNStatus::disconnecting;
    view.errorText = state.errorMessage.value_or(QString());
    return view;
}

// The view starts from a default state, so the getters return usable values before a controller is
// set.
MenuBarContentModel::MenuBarContentModel(QObject* parent)
    : QObject(parent),
      vpn_({&VPNController::statusChanged, &VPNController::busyChanged, &VPNController::errorMessageChanged,
            &VPNController::downloadMbpsChanged, &VPNController::uploadMbpsChanged,
            &VPNController::hasTrafficSampleChanged}),
      view_(panelView(PanelState{})) {}

void MenuBarContentModel::setVpn(VPNController* vpn) {
    // Used both when the controller is replaced and when it goes away: the property change is
    // announced and the view is rebuilt, falling back to the disconnected defaults if there is no
    // controller.
    const auto gone = [this] {
        Q_EMIT vpnChanged();
        update();
    };
    if (vpn_.set(vpn, this, [this] { update(); }, gone)) gone();
}

void MenuBarContentModel::setModel(AppModel* model) {
    // Read only when the button is pressed: nothing to observe.
    if (model_.set(model, this, [] {}, [this] { Q_EMIT modelChanged(); })) Q_EMIT modelChanged();
}

void MenuBarContentModel::update() {
    PanelState state;
    if (const VPNController* vpn = vpn_.get()) {
        state.status = vpn->status();
        state.busy = vpn->busy();
        state.hasTrafficSample = vpn->hasTrafficSample();
        state.downloadMbps = vpn->downloadMbps();
        state.uploadMbps = vpn->uploadMbps();
        state.errorMessage = vpn->errorMessage();
    }
    auto next = panelView(state);
    // Several controller signals may describe one change; those that leave the view equal stop
    // here and cause no QML updates.
    if (next == view_) return;
    view_ = std::move(next);
    Q_EMIT viewChanged();
}

void MenuBarContentModel::pressConnect() {
    VPNController* vpn = vpn_.get();
    AppModel* model = model_.get();
    // With no controller the default view still has an enabled button, so the pointers are tested
    // as well as the flag.
    if (!vpn || !model || !view_.buttonEnabled) return;
    if (!vpn->isActive()) vpn->setErrorMessage(std::nullopt);
    vpn->startToggle(model->internationalServer(), model);
}

}  // namespace tavi::screens
