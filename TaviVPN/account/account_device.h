#pragma once
// One device of the account: {"id": string, "name": string, "created": number}.
// `created` is read (it must be there) but the application never uses it.

#include <QMetaType>
#include <QString>

#include <nlohmann/json_fwd.hpp>

namespace tavi {

struct AccountDevice {
    Q_GADGET
    Q_PROPERTY(QString id MEMBER id CONSTANT)
    Q_PROPERTY(QString name MEMBER name CONSTANT)
    Q_PROPERTY(double created MEMBER created CONSTANT)

public:
    QString id;
    QString name;
    double created = 0;

    // Throws the JSON reader's exception when a member is missing or mistyped.
    static AccountDevice fromJSON(const nlohmann::json& value);
    bool operator==(const AccountDevice&) const = default;
};

}  // namespace tavi

Q_DECLARE_METATYPE(tavi::AccountDevice)
