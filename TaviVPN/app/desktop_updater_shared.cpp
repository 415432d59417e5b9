// The application's one DesktopUpdater: PackageKit on the system bus with
// the Qt dialogs, the held-back notice as a message box, and a relaunch that
// first gives up the single-instance name, so that the new process becomes
// the application instead of handing itself over to this one.

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include "TaviVPN/app/single_instance.h"
#include "TaviVPN/screens/desktop_updater.h"
#include "TaviVPN/vpn/message_box_alert_presenter.h"
#include "platform/update/linux/message_box_update_dialogs.h"
#include "platform/update/linux/packagekit_updater.h"
#include "platform/update/linux/relaunch.h"

namespace tavi {
namespace {

update::PackageKitUpdater::Relaunch relaunchAsNewInstance() {
    return [relaunch = update::applicationRelaunch()]() -> Result<void> {
        QDBusConnection bus = QDBusConnection::sessionBus();
        const bool held = bus.isConnected() && bus.unregisterService(SingleInstance::kServiceName);
        Result<void> relaunched = relaunch();
        if (!relaunched && held) bus.registerService(SingleInstance::kServiceName);
        return relaunched;
    };
}

}  // namespace

DesktopUpdater& DesktopUpdater::shared() {
    // Lives as long as the process: nothing of it runs at exit.
    static DesktopUpdater* const instance = new DesktopUpdater(
        [](update::UpdaterDelegate& delegate) -> std::unique_ptr<update::Updater> {
            return std::make_unique<update::PackageKitUpdater>(QDBusConnection::systemBus(), delegate,
                                                               std::make_shared<update::MessageBoxUpdateDialogs>(),
                                                               relaunchAsNewInstance());
        },
        std::make_shared<MessageBoxAlertPresenter>());
    return *instance;
}

}  // namespace tavi
