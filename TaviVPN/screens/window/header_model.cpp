/*
 * Holds the flag for which screen is shown and derives the button's symbol and name from it on
 * each read, so one signal covers all three properties.
 */
#include "TaviVPN/screens/window/header_model.h"

#include "TaviVPN/screens/window/header_view.h"

namespace tavi::screens {

HeaderModel::HeaderModel(QObject* parent) : QObject(parent) {}

void HeaderModel::setSettings(bool settings) {
    if (settings_ == settings) return;
    settings_ = settings;
    Q_EMIT settingsChanged();
}

QString HeaderModel::symbol() const { return headerView(settings_).symbol; }

QString HeaderModel::accessibleName() const { return headerView(settings_).accessibleName; }

}  // namespace tavi::screens
