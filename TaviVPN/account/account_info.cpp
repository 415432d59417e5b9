/*
 * Reads the account record, which consists of the e-mail address alone, from JSON.
 */
#include "TaviVPN/account/account_info.h"

#include "TaviVPN/account/json_members.h"

namespace tavi {

AccountInfo AccountInfo::fromJSON(const nlohmann::json& value) {
    return AccountInfo{QString::fromStdString(json_members::string(value, "email"))};
}

}  // namespace tavi
