#pragma once
// One row of the account's device list on the settings screen.

#include <QList>
#include <QString>
#include <QVariantMap>

#include <vector>

#include "TaviVPN/account/account_device.h"
#include "TaviVPN/screens/window/settings_controls.h"

namespace tavi::screens {

struct DeviceRow {
    QString id;
    QString name;
    QString title;  // the name, marked on this machine's row
    bool isThisDevice = false;
    bool revokeEnabled = false;

    bool operator==(const DeviceRow&) const = default;
    // {id, name, title, isThisDevice, revokeEnabled} for QML.
    QVariantMap toVariant() const;
};

// True when a device's id equals `thisDeviceID`; an empty id (this machine
// not registered) matches none.
bool isThisDevice(const AccountDevice& device, const QString& thisDeviceID);
bool listsThisDevice(const QList<AccountDevice>& devices, const QString& thisDeviceID);

// The rows in list order. Revoking this machine is refused while the VPN is
// in use, as it would take the tunnel's key away.
std::vector<DeviceRow> deviceRows(const QList<AccountDevice>& devices, const QString& thisDeviceID,
                                  const SettingsState& state);

}  // namespace tavi::screens
