/*
 * Converts the catalog and its error into plain values the sheet can show and compare. The two are
 * independent: rows stay listed when an error is present as well.
 */
#include "TaviVPN/screens/window/services_sheet_view.h"

namespace tavi::screens {

QVariantMap ServiceRow::toVariant() const { return {{QStringLiteral("id"), id}, {QStringLiteral("name"), name}}; }

ServicesSheetView servicesSheetView(const std::optional<Catalog>& catalog, const std::optional<QString>& catalogError) {
    ServicesSheetView view;
    if (catalog) {
        view.rows.reserve(catalog->services.size());
        for (const auto& service : catalog->services)
            view.rows.push_back({QString::fromStdString(service.id), QString::fromStdString(service.name)});
    }
    view.catalogError = catalogError.value_or(QString());
    // Taken from the optional itself, so an error with empty text still counts as one.
    view.hasCatalogError = catalogError.has_value();
    return view;
}

QString servicesExplanation() {
    return QStringLiteral(
        "При подключении TaviVPN направляет трафик этих сервисов через выбранную страну. "
        "Ограничения аккаунтов определяют сами сервисы.");
}

}  // namespace tavi::screens
