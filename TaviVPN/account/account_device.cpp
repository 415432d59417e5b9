/*
 * Reads one device from JSON; a member that cannot be read throws, so no partly filled device is
 * returned.
 */
#include "TaviVPN/account/account_device.h"

#include "TaviVPN/account/json_members.h"

namespace tavi {

AccountDevice AccountDevice::fromJSON(const nlohmann::json& value) {
    return AccountDevice{QString::fromStdString(json_members::string(value, "id")),
                         QString::fromStdString(json_members::string(value, "name")),
                         json_members::number(value, "created")};
}

}  // namespace tavi
