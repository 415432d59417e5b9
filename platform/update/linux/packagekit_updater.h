#pragma once
// The updater over PackageKit on the system bus. A check refreshes the
// package cache, asks for updates and keeps only the one of our own package;
// with the user's consent it downloads it, asks the delegate, and installs
// it (now, or when the delegate calls the install action) and relaunches.
// Every transaction is only-trusted: PackageKit installs nothing whose
// repository signature it cannot verify.

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QString>
#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/update/update_dialogs.h"
#include "platform/update/updater.h"

namespace tavi::update {

struct PackageKitPackage;

// The Debian package whose updates count (a build setting, "tavivpn").
QString defaultUpdatePackageName();

struct PackageKitUpdaterSettings {
    QString packageName = defaultUpdatePackageName();
};

class PackageKitUpdater final : public Updater {
    Q_OBJECT

public:
    // Starts the new binary and ends this process.
    using Relaunch = std::function<Result<void>()>;

    using Settings = PackageKitUpdaterSettings;

    PackageKitUpdater(QDBusConnection bus, UpdaterDelegate& delegate, std::shared_ptr<UpdateDialogs> dialogs,
                      Relaunch relaunch, Settings settings = {}, QObject* parent = nullptr);
    ~PackageKitUpdater() override;

    Result<void> start() override;
    bool canCheckForUpdates() const override;
    void checkForUpdates() override;

private:
    QCoro::Task<> findReachability();
    QCoro::Task<> check();
    QCoro::Task<> install(UpdateItem item);
    std::optional<UpdateItem> ownUpdate(const std::vector<PackageKitPackage>& packages) const;
    void fail(const Error& error);
    void setReachable(bool reachable);
    void setRunning(int delta);
    void publishCanCheck();

    QDBusConnection bus_;
    UpdaterDelegate& delegate_;
    std::shared_ptr<UpdateDialogs> dialogs_;
    Relaunch relaunch_;
    Settings settings_;
    std::unique_ptr<QDBusServiceWatcher> watcher_;
    bool activatable_ = false;  // the bus starts PackageKit on the first call
    bool reachable_ = false;
    int running_ = 0;           // checks and installs under way
    bool canCheck_ = false;
};

}  // namespace tavi::update
