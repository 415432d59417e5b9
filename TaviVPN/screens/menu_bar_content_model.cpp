#include "TaviVPN/screens/menu_bar_content_model.h"

#include "TaviVPN/model/app_model.h"
#include "TaviVPN/screens/rate_text.h"
#include "TaviVPN/vpn/vpn_controller.h"

namespace tavi::screens {

namespace {

bool isActive(vpn::VPNStatus status) { return statusDot(status) != StatusDot::none; }

}  // namespace

PanelView panelView(const PanelState& state, const QLocale& locale) {
    PanelView view;
    view.statusText = VPNController::statusText(state.status, state.busy);
    view.headerConnected = state.status == vpn::VPNStatus::connected;
    view.dot = statusDot(state.status);
    const bool showRates = view.headerConnected && state.hasTrafficSample;
    view.downloadText = rateText(state.downloadMbps, showRates, locale);
    view.uploadText = rateText(state.uploadMbps, showRates, locale);
    view.buttonTitle = isActive(state.status) ? QStringLiteral("Отключить") : QStringLiteral("Подключить");
    view.buttonEnabled = !state.busy && state.status != vpn::VPNStatus::disconnecting;
    view.errorText = state.errorMessage.value_or(QString());
    return view;
}

MenuBarContentModel::MenuBarContentModel(QObject* parent) : QObject(parent) { update(); }

void MenuBarContentModel::setVpn(VPNController* vpn) {
    if (vpn == vpn_) return;
    for (auto& connection : vpnConnections_) disconnect(connection);
    vpn_ = vpn;
    if (vpn) {
        int i = 0;
        for (auto signal : {&VPNController::statusChanged, &VPNController::busyChanged,
                            &VPNController::errorMessageChanged, &VPNController::downloadMbpsChanged,
                            &VPNController::uploadMbpsChanged, &VPNController::hasTrafficSampleChanged}) {
            vpnConnections_[i++] = connect(vpn, signal, this, &MenuBarContentModel::update);
        }
    }
    Q_EMIT vpnChanged();
    update();
}

void MenuBarContentModel::setModel(AppModel* model) {
    if (model == model_) return;
    model_ = model;
    Q_EMIT modelChanged();
}

void MenuBarContentModel::update() {
    PanelState state;
    if (vpn_) {
        state.status = vpn_->status();
        state.busy = vpn_->busy();
        state.hasTrafficSample = vpn_->hasTrafficSample();
        state.downloadMbps = vpn_->downloadMbps();
        state.uploadMbps = vpn_->uploadMbps();
        state.errorMessage = vpn_->errorMessage();
    }
    view_ = panelView(state);
    Q_EMIT viewChanged();
}

void MenuBarContentModel::pressConnect() {
    if (!vpn_ || !model_ || !view_.buttonEnabled) return;
    if (!vpn_->isActive()) vpn_->setErrorMessage(std::nullopt);
    vpn_->startToggle(model_->internationalServer(), model_);
}

}  // namespace tavi::screens
