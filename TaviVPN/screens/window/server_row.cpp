/*
 * Builds the server list with the automatic choice first and the tunnel servers after it, and
 * checks whether an id may be chosen. Ids are compared as exact QStrings after UTF-8 conversion.
 */
#include "TaviVPN/screens/window/server_row.h"

#include <algorithm>
#include <string_view>

#include "shared/server_tables.h"

namespace tavi::screens {
namespace {

constexpr const char* kAutomaticFlag = "◎";

// A string_view need not end in a null character, so its size is passed along.
QString fromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

ServerRow row(std::string_view id, std::string_view flag, const QString& chosen) {
    const QString rowID = fromUtf8(id);
    return {rowID, fromUtf8(flag), fromUtf8(serverDisplayName(id)), rowID == chosen};
}

}  // namespace

QVariantMap ServerRow::toVariant() const {
    return {{QStringLiteral("id"), id},
            {QStringLiteral("flag"), flag},
            {QStringLiteral("name"), name},
            {QStringLiteral("selected"), selected}};
}

std::vector<ServerRow> serverRows(const QString& chosen) {
    std::vector<ServerRow> rows{row(kAutomaticServerID, kAutomaticFlag, chosen)};
    for (const auto& server : tunnelServers()) rows.push_back(row(server.id, server.flag, chosen));
    return rows;
}

bool isServerChoice(const QString& id) {
    // The ids come from serverChoices(), not from the rows above, so both sources must list the
    // same servers.
    return std::ranges::any_of(serverChoices(), [&](std::string_view choice) { return id == fromUtf8(choice); });
}

QString serverNoteText() { return QStringLiteral("Выбор применится при следующем подключении."); }

}  // namespace tavi::screens
