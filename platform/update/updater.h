#pragma once
// The software updater the application uses: started once at launch, it
// says whether a check may start now, runs a user-initiated check with its
// own dialogs, and asks its delegate before it installs a downloaded update
// and relaunches the application. All of it lives on the main thread.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "shared/error.h"

namespace tavi::update {

// One update of the application's package, as the update service names it.
struct UpdateItem {
    QString packageID;  // PackageKit's "name;version;arch;data"
    QString name;
    QString version;

    bool operator==(const UpdateItem&) const = default;
};

// Installs the update and relaunches the application. Calling it more than
// once, or after the updater is gone, does nothing.
using InstallAction = std::function<void()>;

class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // The update is downloaded and about to be installed with a relaunch.
    // True: the updater waits until `install` is called; false: it installs
    // and relaunches at once.
    virtual bool shouldPostponeRelaunchForUpdate(const UpdateItem& item, InstallAction install) = 0;
};

class Updater : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)

public:
    using QObject::QObject;
    ~Updater() override;

    // Starts following the update service. A failure leaves the updater
    // unable to check (canCheckForUpdates stays false).
    virtual Result<void> start() = 0;
    // True while a check may start now.
    virtual bool canCheckForUpdates() const = 0;
    // A user-initiated check with the updater's own dialogs; ignored while
    // canCheckForUpdates is false.
    virtual void checkForUpdates() = 0;

Q_SIGNALS:
    void canCheckForUpdatesChanged(bool canCheck);
};

// Builds the updater for a delegate that outlives it.
using UpdaterFactory = std::function<std::unique_ptr<Updater>(UpdaterDelegate& delegate)>;

}  // namespace tavi::update
