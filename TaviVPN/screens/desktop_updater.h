#pragma once
// The application's updater: starts the platform updater at creation,
// mirrors whether a check may start now, and acts as its delegate so that an
// update never relaunches the application while the tunnel is active. Such
// an installation is held until the VPN controller reports a status that is
// no longer active (disconnecting still counts as active). Main thread only.

#include <QMetaObject>
#include <QObject>

#include <memory>

#include "TaviVPN/vpn/alert_presenter.h"
#include "platform/update/updater.h"

namespace tavi {

class DesktopUpdater : public QObject, public update::UpdaterDelegate {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)

public:
    // Builds the updater with this object as its delegate and starts it;
    // `alerts` shows the notice that an installation is held back.
    DesktopUpdater(const update::UpdaterFactory& makeUpdater, std::shared_ptr<AlertPresenter> alerts,
                   QObject* parent = nullptr);
    ~DesktopUpdater() override;

    // The process-wide instance, created on first use (the application
    // provides it; see desktop_updater_shared.cpp).
    static DesktopUpdater& shared();

    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    // A user-initiated check with the updater's own dialogs.
    void checkForUpdates();

    bool shouldPostponeRelaunchForUpdate(const update::UpdateItem& item, update::InstallAction install) override;

    // For tests: an installation is held back.
    bool isHolding() const { return static_cast<bool>(pendingInstall_); }

    static const Alert& heldBackAlert();

Q_SIGNALS:
    void canCheckForUpdatesChanged();

private:
    void setCanCheckForUpdates(bool canCheck);
    void releaseCheck();

    bool canCheckForUpdates_ = false;
    std::shared_ptr<AlertPresenter> alerts_;
    std::unique_ptr<update::Updater> controller_;
    QMetaObject::Connection observation_;
    update::InstallAction pendingInstall_;
    QMetaObject::Connection vpnObserver_;
};

}  // namespace tavi
