#pragma once
// The signed-in account as the API describes it: {"email": string}.

#include <QMetaType>
#include <QString>

#include <nlohmann/json_fwd.hpp>

namespace tavi {

struct AccountInfo {
    Q_GADGET
    Q_PROPERTY(QString email MEMBER email CONSTANT)

public:
    QString email;

    // Throws the JSON reader's exception when a member is missing or mistyped.
    static AccountInfo fromJSON(const nlohmann::json& value);
    bool operator==(const AccountInfo&) const = default;
};

}  // namespace tavi

Q_DECLARE_METATYPE(tavi::AccountInfo)
