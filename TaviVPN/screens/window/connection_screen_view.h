#pragma once
// What the connection screen shows, derived from the VPN controller and the
// application model: the status line, the power button, the rate read-outs,
// the server card, the catalog error line and the connection alert.

#include <QLocale>
#include <QString>

#include <optional>

#include "platform/vpn/vpn_status.h"

namespace tavi::screens {

// The controllers' fields the screen reads.
struct ConnectionScreenState {
    bool canToggle = false;  // both the VPN controller and the model are there
    vpn::VPNStatus status = vpn::VPNStatus::disconnected;
    bool busy = false;
    bool isActive = false;
    QString statusText;
    std::optional<QString> errorMessage;
    double downloadMbps = 0;
    double uploadMbps = 0;
    bool hasTrafficSample = false;
    QString serverName;
    std::optional<QString> catalogError;
};

struct ConnectionScreenView {
    QString statusText;
    QString powerAccessibleName;
    bool powerEnabled = false;
    double haloOpacity = 0;
    bool ratesVisible = false;  // the row keeps its place when invisible
    QString downloadText;
    QString uploadText;
    QString serverName;
    QString catalogError;  // empty when there is none
    bool hasCatalogError = false;
    bool alertShown = false;
    QString alertText;

    bool operator==(const ConnectionScreenView&) const = default;
};

ConnectionScreenView connectionScreenView(const ConnectionScreenState& state, const QLocale& locale = QLocale());

}  // namespace tavi::screens
