#include "TaviVPN/screens/desktop_updater.h"

#include <QLoggingCategory>

#include <utility>

#include "TaviVPN/vpn/vpn_controller.h"

namespace tavi {
namespace {

Q_LOGGING_CATEGORY(lcUpdates, "ru.tavivpn.updates")

}  // namespace

DesktopUpdater::DesktopUpdater(const update::UpdaterFactory& makeUpdater, std::shared_ptr<AlertPresenter> alerts,
                               QObject* parent)
    : QObject(parent), alerts_(std::move(alerts)) {
    controller_ = makeUpdater(*this);
    if (const Result<void> started = controller_->start(); !started) {
        // No update service: the command stays disabled; nothing to tell the
        // user until they could act on it.
        qCWarning(lcUpdates).noquote() << "Updater did not start:" << QString::fromStdString(started.error().domain)
                                       << started.error().code
                                       << QString::fromStdString(started.error().localizedDescription);
    }
    // The initial value and every new one; the connection ends with this object.
    setCanCheckForUpdates(controller_->canCheckForUpdates());
    observation_ = connect(controller_.get(), &update::Updater::canCheckForUpdatesChanged, this,
                           &DesktopUpdater::setCanCheckForUpdates);
}

DesktopUpdater::~DesktopUpdater() {
    disconnect(observation_);
    disconnect(vpnObserver_);
}

const Alert& DesktopUpdater::heldBackAlert() {
    static const Alert alert{
        QStringLiteral("Обновление TaviVPN готово"),
        QStringLiteral("Обновление будет установлено после отключения VPN. Приложение перезапустится."),
        QStringLiteral("Понятно")};
    return alert;
}

void DesktopUpdater::checkForUpdates() { controller_->checkForUpdates(); }

void DesktopUpdater::setCanCheckForUpdates(bool canCheck) {
    if (canCheck == canCheckForUpdates_) return;
    canCheckForUpdates_ = canCheck;
    Q_EMIT canCheckForUpdatesChanged();
}

bool DesktopUpdater::shouldPostponeRelaunchForUpdate(const update::UpdateItem& item, update::InstallAction install) {
    VPNController* vpn = VPNController::current();
    if (!vpn || !vpn->isActive()) return false;

    qCInfo(lcUpdates) << "Holding back" << item.packageID << "while the tunnel is active";
    // A later update replaces the one held before; that one is dropped.
    pendingInstall_ = std::move(install);
    if (!vpnObserver_) {
        // The controller refreshes its status before it signals the change,
        // so the check below sees the status of the same notification.
        vpnObserver_ = connect(vpn, &VPNController::statusChanged, this, &DesktopUpdater::releaseCheck);
    }
    alerts_->show(heldBackAlert());
    return true;
}

void DesktopUpdater::releaseCheck() {
    if (VPNController* vpn = VPNController::current(); vpn && vpn->isActive()) return;
    update::InstallAction install = std::exchange(pendingInstall_, nullptr);
    disconnect(vpnObserver_);
    vpnObserver_ = {};
    if (install) install();
}

}  // namespace tavi
