#pragma once
// What the services sheet lists: the catalog's services in catalog order,
// and the catalog error line.

#include <QString>
#include <QVariantMap>

#include <optional>
#include <vector>

#include "TaviCore/catalog.h"

namespace tavi::screens {

struct ServiceRow {
    QString id;
    QString name;

    bool operator==(const ServiceRow&) const = default;
    // {id, name} for QML.
    QVariantMap toVariant() const;
};

struct ServicesSheetView {
    std::vector<ServiceRow> rows;  // none without a catalog
    QString catalogError;          // empty when there is none
    bool hasCatalogError = false;

    bool operator==(const ServicesSheetView&) const = default;
};

ServicesSheetView servicesSheetView(const std::optional<Catalog>& catalog, const std::optional<QString>& catalogError);

// The sheet's explanation above the list.
QString servicesExplanation();

}  // namespace tavi::screens
