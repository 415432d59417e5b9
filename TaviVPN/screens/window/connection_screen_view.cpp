/*
 * Maps the controllers' state to the texts and flags the connection screen draws. It is a plain
 * function of its arguments, so equal states in the same locale give equal views.
 */
#include "TaviVPN/screens/window/connection_screen_view.h"

#include "TaviVPN/screens/rate_text.h"

namespace tavi::screens {

ConnectionScreenView connectionScreenView(const ConnectionScreenState& state, const QLocale& locale) {
    const bool connected = state.status == vpn::VPNStatus::connected;
    ConnectionScreenView view;
    view.statusText = state.statusText;
    view.powerAccessibleName = state.isActive ? QStringLiteral("Отключить VPN") : QStringLiteral("Подключить VPN");
    // A press is refused while work is under way and during disconnecting, even if busy is not
    // set.
    view.powerEnabled = state.canToggle && !state.busy && state.status != vpn::VPNStatus::disconnecting;
    view.haloOpacity = connected ? 0.14 : 0.06;
    view.ratesVisible = connected;
    // Filled in even when the rates are hidden, as the row keeps its place.
    view.downloadText = rateText(state.downloadMbps, state.hasTrafficSample, locale);
    view.uploadText = rateText(state.uploadMbps, state.hasTrafficSample, locale);
    view.serverName = state.serverName;
    view.catalogError = state.catalogError.value_or(QString());
    // Kept apart from the text, so an error with an empty message still counts as one.
    view.hasCatalogError = state.catalogError.has_value();
    view.alertShown = state.errorMessage.has_value();
    // The alert may still be drawn for a moment after the message is gone.
    view.alertText = state.errorMessage.value_or(QStringLiteral("Не удалось подключиться"));
    return view;
}

}  // namespace tavi::screens
