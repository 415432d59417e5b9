#pragma once
// The server sheet's fixed list of choices.

#include <QString>
#include <QVariantMap>

#include <vector>

namespace tavi::screens {

struct ServerRow {
    QString id;
    QString flag;
    QString name;
    bool selected = false;

    bool operator==(const ServerRow&) const = default;
    // {id, flag, name, selected} for QML.
    QVariantMap toVariant() const;
};

// "auto", then the servers in their table's order (shared/server_tables.h);
// `selected` marks the row whose id equals `chosen`.
std::vector<ServerRow> serverRows(const QString& chosen);
// Whether `id` is one of the rows.
bool isServerChoice(const QString& id);

// Shown under the list while the VPN is in use.
QString serverNoteText();

}  // namespace tavi::screens
