/*
 * Finds, downloads and installs an update of one package through PackageKit, then relaunches the
 * program. A check refreshes the cache, lists updates, asks the user and downloads; the delegate
 * then either lets the installation follow at once or keeps the action for later. Whether a check
 * may start is derived from two facts, whether the daemon can be reached and how many operations
 * are running, and is published when it changes. The coroutines hold a guarded pointer and stop
 * after a wait if the updater is gone.
 */
#include "platform/update/linux/packagekit_updater.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QLoggingCategory>
#include <QPointer>
#include <QStringList>
#include <QCoroDBusPendingCall>

#include <utility>

#include "platform/update/linux/packagekit.h"
#include "platform/update/linux/packagekit_transaction.h"

namespace tavi::update {
namespace {

Q_LOGGING_CATEGORY(lcUpdates, "ru.tavivpn.updates")

const QString kBusService = QStringLiteral("org.freedesktop.DBus");
const QString kBusPath = QStringLiteral("/org/freedesktop/DBus");
// (Named here: g++ 12 cannot build QStringLiteral inside a co_await.)
const QString kListActivatableNames = QStringLiteral("ListActivatableNames");
const QString kNameHasOwner = QStringLiteral("NameHasOwner");
const QString kRefreshCache = QStringLiteral("RefreshCache");
const QString kGetUpdates = QStringLiteral("GetUpdates");
const QString kUpdatePackages = QStringLiteral("UpdatePackages");

const QString kSearching = QStringLiteral("Поиск обновлений…");
const QString kDownloading = QStringLiteral("Загрузка обновления TaviVPN…");
const QString kInstalling = QStringLiteral("Установка обновления TaviVPN…");

// A failed call is logged and gives nullopt, which callers can tell apart from a negative answer.
QCoro::Task<std::optional<QVariant>> askBus(QDBusConnection bus, QString method, QVariantList arguments) {
    QDBusMessage call = QDBusMessage::createMethodCall(kBusService, kBusPath, kBusService, method);
    call.setArguments(std::move(arguments));
    const QDBusMessage reply = co_await bus.asyncCall(call);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        qCWarning(lcUpdates) << "D-Bus" << method << "failed:" << reply.errorName() << reply.errorMessage();
        co_return std::nullopt;
    }
    co_return reply.arguments().value(0);
}

// The progress window follows a transaction's percentage.
PackageKitTransaction::ProgressHandler progressIn(std::shared_ptr<UpdateDialogs> dialogs, QString text) {
    // The handler shares ownership of the dialogs, so it stays usable while the transaction runs
    // even if the updater is destroyed.
    return [dialogs = std::move(dialogs), text = std::move(text)](int percent) { dialogs->showProgress(text, percent); };
}

}  // namespace

QString defaultUpdatePackageName() { return QStringLiteral(TAVI_UPDATE_PACKAGE); }

PackageKitUpdater::PackageKitUpdater(QDBusConnection bus, UpdaterDelegate& delegate,
                                     std::shared_ptr<UpdateDialogs> dialogs, Relaunch relaunch, Settings settings,
                                     QObject* parent)
    : Updater(parent), bus_(std::move(bus)), delegate_(delegate), dialogs_(std::move(dialogs)),
      relaunch_(std::move(relaunch)), settings_(std::move(settings)) {}

PackageKitUpdater::~PackageKitUpdater() = default;

Result<void> PackageKitUpdater::start() {
    // The watcher doubles as the "already started" mark, so a second start() changes nothing. It
    // is created after the connection check, which lets a failed start be tried again.
    if (watcher_) return ok();
    if (!bus_.isConnected()) {
        const QDBusError error = bus_.lastError();
        return std::unexpected(
            Error{error.name().toStdString(), static_cast<int>(error.type()), error.message().toStdString()});
    }
    watcher_ = std::make_unique<QDBusServiceWatcher>(packagekit::kService, bus_,
                                                     QDBusServiceWatcher::WatchForOwnerChange);
    connect(watcher_.get(), &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) {
                // An empty new owner means the daemon has left the bus. It still counts as
                // reachable if the bus can launch it on demand.
                setReachable(!newOwner.isEmpty() || activatable_);
            });
    findReachability();
    return ok();
}

QCoro::Task<> PackageKitUpdater::findReachability() {
    QPointer<PackageKitUpdater> self(this);
    const QDBusConnection bus = bus_;
    const auto activatable = co_await askBus(bus, kListActivatableNames, QVariantList());
    if (!self) co_return;
    // Kept as a member because the watcher's handler needs it later. A failed query counts as not
    // activatable.
    activatable_ = activatable && activatable->toStringList().contains(packagekit::kService);
    const QVariantList name{packagekit::kService};
    const auto owned = co_await askBus(bus, kNameHasOwner, name);
    if (!self) co_return;
    // Either is enough: an idle daemon that the bus can activate is reachable, and so is a running
    // one that it cannot.
    setReachable(activatable_ || (owned && owned->toBool()));
}

bool PackageKitUpdater::canCheckForUpdates() const { return canCheck_; }

void PackageKitUpdater::checkForUpdates() {
    // Also turns away a second check while one is running, since a running operation makes
    // canCheck_ false.
    if (!canCheck_) return;
    check();
}

// A PackageKit ID has its fields separated by semicolons: "foo;1.2;amd64;repo" gives name "foo"
// and version "1.2", and the whole ID is kept for the later calls. The first match is taken. A
// blocked update is passed over, so the user sees "no update" if there is nothing else.
std::optional<UpdateItem> PackageKitUpdater::ownUpdate(const std::vector<PackageKitPackage>& packages) const {
    for (const PackageKitPackage& package : packages) {
        const QStringList parts = package.packageID.split(QLatin1Char(';'));
        if (parts.size() < 2 || parts[0] != settings_.packageName || package.info == packagekit::kInfoBlocked) continue;
        return UpdateItem{package.packageID, parts[0], parts[1]};
    }
    return std::nullopt;
}

QCoro::Task<> PackageKitUpdater::check() {
    QPointer<PackageKitUpdater> self(this);
    const QDBusConnection bus = bus_;
    const std::shared_ptr<UpdateDialogs> dialogs = dialogs_;
    // Each way out with the updater still alive must undo this with setRunning(-1), or checks
    // would stay disabled. When the updater is gone the counter went with it.
    setRunning(+1);
    dialogs->showProgress(kSearching, std::nullopt);

    const QVariantList notForced{false};
    // The argument tells the daemon that it may keep cache data it considers fresh.
    auto refreshed = co_await PackageKitTransaction::run(bus, kRefreshCache, notForced);
    if (!self) co_return;
    // A placeholder, since a Result must hold something; both branches below overwrite it.
    Result<std::vector<PackageKitPackage>> updates = std::unexpected(Error{});
    if (refreshed) {
        const QVariantList everyPackage{QVariant::fromValue(qulonglong(packagekit::kFilterNone))};
        updates = co_await PackageKitTransaction::run(bus, kGetUpdates, everyPackage);
        if (!self) co_return;
    } else {
        updates = std::unexpected(refreshed.error());
    }
    dialogs->hideProgress();
    if (!updates) {
        setRunning(-1);
        fail(updates.error());
        co_return;
    }
    const std::optional<UpdateItem> item = ownUpdate(*updates);
    if (!item) {
        setRunning(-1);
        dialogs->showNoUpdate();
        co_return;
    }

    // The operation still counts as running while the question is open, so no second check can
    // start behind it.
    const bool wanted = co_await dialogs->askInstall(*item);
    if (!self) co_return;
    if (!wanted) {
        setRunning(-1);
        co_return;
    }

    const QString downloading = kDownloading;
    dialogs->showProgress(downloading, 0);
    // The flags are 2 | 8 = 10: fetch the package but do not install it yet. They are wrapped as
    // qulonglong because PackageKit expects a 64-bit unsigned value and D-Bus matches argument
    // types exactly.
    const QVariantList download{
        QVariant::fromValue(qulonglong(packagekit::kFlagOnlyTrusted | packagekit::kFlagOnlyDownload)),
        QStringList{item->packageID}};
    const auto downloaded =
        co_await PackageKitTransaction::run(bus, kUpdatePackages, download, progressIn(dialogs, downloading));
    if (!self) co_return;
    dialogs->hideProgress();
    if (!downloaded) {
        setRunning(-1);
        fail(downloaded.error());
        co_return;
    }

    // Downloaded: the delegate decides when it is installed. The action may
    // run while the delegate still shows its own notice.
    auto used = std::make_shared<bool>(false);
    // Copies of the action share the flag, so the installation starts at most once, even if the
    // delegate runs the action and also declines to postpone. The guarded pointer turns a late
    // call into a no-op once the updater is gone.
    InstallAction installAction = [self, item = *item, used] {
        if (std::exchange(*used, true) || !self) return;
        self->install(item);
    };
    const bool postponed = delegate_.shouldPostponeRelaunchForUpdate(*item, installAction);
    // The delegate's code may have destroyed the updater.
    if (!self) co_return;
    // A QCoro task starts at once, so install() raises the counter from 1 to 2 before the next
    // line lowers it to 1, and no check can slip in between. If postponed, the counter drops to 0
    // and checks are possible again.
    if (!postponed) installAction();
    setRunning(-1);
}

QCoro::Task<> PackageKitUpdater::install(UpdateItem item) {
    QPointer<PackageKitUpdater> self(this);
    const std::shared_ptr<UpdateDialogs> dialogs = dialogs_;
    setRunning(+1);
    const QString installing = kInstalling;
    dialogs->showProgress(installing, 0);
    // The same method as for the download, with the flags now 2: without only-download the package
    // is really installed.
    const QVariantList update{QVariant::fromValue(qulonglong(packagekit::kFlagOnlyTrusted)),
                              QStringList{item.packageID}};
    const auto installed =
        co_await PackageKitTransaction::run(bus_, kUpdatePackages, update, progressIn(dialogs, installing));
    if (!self) co_return;
    dialogs->hideProgress();
    setRunning(-1);
    if (!installed) {
        fail(installed.error());
        co_return;
    }
    qCInfo(lcUpdates) << "Installed" << item.packageID << "- relaunching";
    // Reached only after a successful installation. A failed relaunch is shown like an update
    // failure although the new package is already in place.
    const Result<void> relaunched = relaunch_();
    if (!relaunched) fail(relaunched.error());
}

// The log gets domain and code as well; the user sees just the description.
void PackageKitUpdater::fail(const Error& error) {
    qCWarning(lcUpdates).noquote() << "Update failed:" << QString::fromStdString(error.domain) << error.code
                                   << QString::fromStdString(error.localizedDescription);
    dialogs_->showFailure(QString::fromStdString(error.localizedDescription));
}

void PackageKitUpdater::setReachable(bool reachable) {
    reachable_ = reachable;
    publishCanCheck();
}

// A counter and not a flag, because a check and the installation it starts overlap for a moment.
void PackageKitUpdater::setRunning(int delta) {
    running_ += delta;
    publishCanCheck();
}

void PackageKitUpdater::publishCanCheck() {
    const bool canCheck = reachable_ && running_ == 0;
    if (canCheck == canCheck_) return;
    // Stored before the signal, so a listener that calls canCheckForUpdates() gets the new value.
    canCheck_ = canCheck;
    Q_EMIT canCheckForUpdatesChanged(canCheck);
}

}  // namespace tavi::update
