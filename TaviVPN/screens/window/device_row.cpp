/*
 * Builds the settings screen's device rows from the account's devices, this machine's id and the
 * panel state, and converts a row to a QML map. deviceRows() keeps nothing between calls, so the
 * state's account, busy and vpnInUse must be filled in beforehand.
 */
#include "TaviVPN/screens/window/device_row.h"

#include <algorithm>

namespace tavi::screens {

QVariantMap DeviceRow::toVariant() const {
    return {{QStringLiteral("id"), id},
            {QStringLiteral("name"), name},
            {QStringLiteral("title"), title},
            {QStringLiteral("isThisDevice"), isThisDevice},
            {QStringLiteral("revokeEnabled"), revokeEnabled}};
}

bool isThisDevice(const AccountDevice& device, const QString& thisDeviceID) {
    // Without the empty check, an unregistered machine would match a device whose id is empty.
    return !thisDeviceID.isEmpty() && device.id == thisDeviceID;
}

bool listsThisDevice(const QList<AccountDevice>& devices, const QString& thisDeviceID) {
    return std::ranges::any_of(devices, [&](const AccountDevice& d) { return isThisDevice(d, thisDeviceID); });
}

std::vector<DeviceRow> deviceRows(const QList<AccountDevice>& devices, const QString& thisDeviceID,
                                  const SettingsState& state) {
    const bool signedIn = state.account == AccountState::SignedIn;
    std::vector<DeviceRow> rows;
    rows.reserve(static_cast<std::size_t>(devices.size()));
    for (const auto& device : devices) {
        const bool self = isThisDevice(device, thisDeviceID);
        // With the user signed in, nothing busy and the VPN in use, this machine's row gets
        // revokeEnabled false while other rows get true.
        rows.push_back(DeviceRow{
            .id = device.id,
            .name = device.name,
            .title = self ? device.name + QStringLiteral(" · это устройство") : device.name,
            .isThisDevice = self,
            .revokeEnabled = signedIn && !state.busy && !(self && state.vpnInUse),
        });
    }
    return rows;
}

}  // namespace tavi::screens
