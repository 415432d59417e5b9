/*
 * Ties a menu action to the updater: the updater's signal drives the enabled state and a trigger
 * starts a check. Both are held weakly, so either may be destroyed before this object.
 */
#include "TaviVPN/screens/check_for_tavi_updates.h"

#include "TaviVPN/screens/desktop_updater.h"

namespace tavi {

QString CheckForTaviUpdates::title() { return QStringLiteral("Проверить обновления…"); }

CheckForTaviUpdates::CheckForTaviUpdates(QAction& action, DesktopUpdater& updater, QObject* parent)
    : QObject(parent), action_(&action), updater_(&updater) {
    action.setText(title());
    action.setEnabled(updater.canCheckForUpdates());
    connect(&updater, &DesktopUpdater::canCheckForUpdatesChanged, this, [this] {
        if (action_ && updater_) action_->setEnabled(updater_->canCheckForUpdates());
    });
    connect(&action, &QAction::triggered, this, [this] {
        // Asks the updater again rather than relying on the action's enabled state alone.
        if (updater_ && updater_->canCheckForUpdates()) updater_->checkForUpdates();
    });
}

}  // namespace tavi
