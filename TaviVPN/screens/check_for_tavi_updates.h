#pragma once
// The command "Проверить обновления…": binds a menu action to the
// application's updater. The action is enabled exactly while a check may
// start, and triggering it starts one.

#include <QAction>
#include <QObject>
#include <QPointer>

namespace tavi {

class DesktopUpdater;

class CheckForTaviUpdates : public QObject {
    Q_OBJECT

public:
    static QString title();

    CheckForTaviUpdates(QAction& action, DesktopUpdater& updater, QObject* parent = nullptr);

private:
    QPointer<QAction> action_;
    QPointer<DesktopUpdater> updater_;
};

}  // namespace tavi
