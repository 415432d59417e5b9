#include "TaviVPN/screens/window/server_row.h"

#include <array>

#include "shared/server_tables.h"

namespace tavi::screens {
namespace {

struct Choice {
    const char* id;
    const char* flag;
};

constexpr std::array<Choice, 4> kChoices{{
    {"auto", "◎"},
    {"de-1", "🇩🇪"},
    {"pl-1", "🇵🇱"},
    {"us-1", "🇺🇸"},
}};

QString displayName(const char* id) {
    const auto& names = serverNames();
    if (auto it = names.find(id); it != names.end()) return QString::fromStdString(it->second);
    return QStringLiteral("Автоматически");
}

}  // namespace

QVariantMap ServerRow::toVariant() const {
    return {{QStringLiteral("id"), id},
            {QStringLiteral("flag"), flag},
            {QStringLiteral("name"), name},
            {QStringLiteral("selected"), selected}};
}

std::vector<ServerRow> serverRows(const QString& chosen) {
    std::vector<ServerRow> rows;
    rows.reserve(kChoices.size());
    for (const auto& choice : kChoices) {
        const QString id = QString::fromUtf8(choice.id);
        rows.push_back({id, QString::fromUtf8(choice.flag), displayName(choice.id), id == chosen});
    }
    return rows;
}

bool isServerChoice(const QString& id) {
    for (const auto& choice : kChoices)
        if (id == QLatin1String(choice.id)) return true;
    return false;
}

QString serverNoteText() { return QStringLiteral("Выбор применится при следующем подключении."); }

}  // namespace tavi::screens
