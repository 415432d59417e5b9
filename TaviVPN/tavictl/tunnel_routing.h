#pragma once
// The catalog and services a name is judged against: the running tunnel's
// (from its saved configuration) while it is in use, else the catalog the
// application holds with all its services, as the next connection would get.

#include <QString>

#include <optional>
#include <set>
#include <string>

#include "TaviCore/catalog.h"

namespace tavi {
class ApplicationObjects;
}

namespace tavi::cli {

struct TunnelRouting {
    Catalog catalog;
    std::set<std::string, std::less<>> enabledServices;
    QString source;  // where the catalog came from, for the user
};

std::optional<TunnelRouting> tunnelRouting(ApplicationObjects& app);

// "версия N, встроенный" and the like: the held catalog for the user.
QString heldCatalogText(ApplicationObjects& app);

}  // namespace tavi::cli
