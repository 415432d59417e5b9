/*
 * Runs one PackageKit operation and turns its stream of D-Bus signals into a single awaited
 * result. The static entry point creates the transaction on the daemon, subscribes to its signals,
 * makes the method call and then waits for an outcome. Slots collect packages, progress and the
 * first error meanwhile. Both the closing signal and the loss of the daemon lead to the same end
 * step, which stores the outcome and wakes the waiting coroutine.
 */
#include "platform/update/linux/packagekit_transaction.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QPointer>
#include <QCoroDBusPendingCall>
#include <QCoroSignal>

#include <memory>

#include "platform/update/linux/packagekit.h"

namespace tavi::update {
namespace {

// Every call but the transaction's own run is answered at once; a daemon
// that does not answer within this is stuck.
constexpr int kCallTimeoutMs = 30 * 1000;

const QString kTransactionDomain = QStringLiteral("org.freedesktop.PackageKit.Transaction");

Error dbusError(const QDBusMessage& reply) {
    return Error{reply.errorName().toStdString(), static_cast<int>(QDBusError(reply).type()),
                 reply.errorMessage().toStdString()};
}

}  // namespace

namespace packagekit {

// The table is indexed by PackageKit's numeric status, so the order of its entries matters. Status
// 3 gives "cancelled"; 12 lies past the twelve entries and gives "12".
QString exitName(std::uint32_t exit) {
    static const char* const names[] = {"unknown",  "success", "failed",     "cancelled",
                                        "key-required", "eula-required", "killed", "media-change-required",
                                        "need-untrusted", "cancelled-priority", "skip-transaction",
                                        "repair-required"};
    if (exit < std::size(names)) return QString::fromLatin1(names[exit]);
    return QString::number(exit);
}

}  // namespace packagekit

PackageKitTransaction::PackageKitTransaction(QDBusConnection bus, QString path, ProgressHandler progress)
    : bus_(std::move(bus)), path_(std::move(path)), progress_(std::move(progress)),
      watcher_(packagekit::kService, bus_, QDBusServiceWatcher::WatchForUnregistration) {
    // A daemon that crashes or quits sends no Finished, so this is what ends the wait in that
    // case.
    connect(&watcher_, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
        end(std::unexpected(Error{kTransactionDomain.toStdString(), 0,
                                  "PackageKit покинул системную шину, не закончив операцию"}));
    });
}

// Stops at the first connection that fails and returns false. The SLOT signatures must match both
// the declared slots and the argument types of the signals. Percentage comes through the standard
// Properties interface on the same object path, so it needs a subscription of its own.
bool PackageKitTransaction::subscribe() {
    using packagekit::kService;
    using packagekit::kTransactionInterface;
    return bus_.connect(kService, path_, kTransactionInterface, QStringLiteral("Package"), this,
                        SLOT(onPackage(uint, QString, QString))) &&
           bus_.connect(kService, path_, kTransactionInterface, QStringLiteral("ItemProgress"), this,
                        SLOT(onItemProgress(QString, uint, uint))) &&
           bus_.connect(kService, path_, kTransactionInterface, QStringLiteral("ErrorCode"), this,
                        SLOT(onErrorCode(uint, QString))) &&
           bus_.connect(kService, path_, kTransactionInterface, QStringLiteral("Finished"), this,
                        SLOT(onFinished(uint, uint))) &&
           bus_.connect(kService, path_, QStringLiteral("org.freedesktop.DBus.Properties"),
                        QStringLiteral("PropertiesChanged"), this,
                        SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
}

// Arguments are taken by value because the coroutine outlives the caller's expression. The
// transaction object belongs to this frame, so each return after its creation also destroys it and
// its subscriptions.
QCoro::Task<Result<std::vector<PackageKitPackage>>> PackageKitTransaction::run(QDBusConnection bus, QString method,
                                                                                QVariantList arguments,
                                                                                ProgressHandler progress) {
    const QDBusMessage create = QDBusMessage::createMethodCall(packagekit::kService, packagekit::kPath,
                                                               packagekit::kInterface,
                                                               QStringLiteral("CreateTransaction"));
    const QDBusMessage created = co_await bus.asyncCall(create, kCallTimeoutMs);
    if (created.type() != QDBusMessage::ReplyMessage) co_return std::unexpected(dbusError(created));
    // A reply without a usable object path ends up as an empty string here and is caught below.
    const QString path = created.arguments().value(0).value<QDBusObjectPath>().path();
    if (path.isEmpty())
        co_return std::unexpected(Error{kTransactionDomain.toStdString(), 0,
                                        "PackageKit не создал операцию (CreateTransaction вернул пустой путь)"});

    // Subscribed before the call, so that no signal of the run is missed.
    std::unique_ptr<PackageKitTransaction> transaction(new PackageKitTransaction(bus, path, std::move(progress)));
    if (!transaction->subscribe()) {
        const QDBusError error = bus.lastError();
        co_return std::unexpected(
            Error{error.name().toStdString(), static_cast<int>(error.type()), error.message().toStdString()});
    }

    QDBusMessage call =
        QDBusMessage::createMethodCall(packagekit::kService, path, packagekit::kTransactionInterface, method);
    call.setArguments(arguments);
    // This reply only acknowledges the call; packages, progress and the outcome arrive as signals.
    const QDBusMessage reply = co_await bus.asyncCall(call, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) co_return std::unexpected(dbusError(reply));

    // The operation may have ended while the reply was awaited. Its ended() signal would then be
    // past, and waiting for it would hang, so the stored outcome is looked at first.
    if (!transaction->outcome_) co_await qCoro(transaction.get(), &PackageKitTransaction::ended);
    if (!*transaction->outcome_) co_return std::unexpected(transaction->outcome_->error());
    co_return std::move(transaction->packages_);
}

// Packages gather in the order of arrival and reach the caller only if the transaction succeeds.
void PackageKitTransaction::onPackage(uint info, const QString& packageID, const QString& summary) {
    packages_.push_back(PackageKitPackage{info, packageID, summary});
}

void PackageKitTransaction::onItemProgress(const QString&, uint, uint percentage) {
    // The item's own share, when the transaction as a whole gives none.
    if (!sawPercentage_ && percentage <= 100 && progress_) progress_(static_cast<int>(percentage));
}

// Recording the error does not end the transaction; onFinished() picks it up.
void PackageKitTransaction::onErrorCode(uint code, const QString& details) {
    // The first error is the cause; later ones follow from it.
    if (!errorCode_) errorCode_ = Error{kTransactionDomain.toStdString(), code, details.toStdString()};
}

// The exit status decides: on success a recorded error is ignored. On failure the recorded error
// is preferred, being more specific than the status. Without one, status 3 yields a message ending
// in "cancelled".
void PackageKitTransaction::onFinished(uint exit, uint) {
    if (exit == packagekit::kExitSuccess) {
        end(ok());
    } else if (errorCode_) {
        end(std::unexpected(*errorCode_));
    } else {
        end(std::unexpected(Error{kTransactionDomain.toStdString(), exit,
                                  "Операция PackageKit завершилась: " + packagekit::exitName(exit).toStdString()}));
    }
}

void PackageKitTransaction::onPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                                const QStringList&) {
    // PropertiesChanged is shared by all interfaces of the object, and it lists just the
    // properties that changed, so a missing Percentage is normal.
    if (interface != packagekit::kTransactionInterface) return;
    const auto percentage = changed.find(QStringLiteral("Percentage"));
    if (percentage == changed.end()) return;
    const uint value = percentage->toUInt();
    if (value > 100) return;  // kPercentageUnknown
    // From now on onItemProgress() stays quiet, so the bar does not jump between one item's share
    // and the whole.
    sawPercentage_ = true;
    if (progress_) progress_(static_cast<int>(value));
}

// The first outcome wins. If the daemon leaves the bus after Finished, the success or error
// already stored stays.
void PackageKitTransaction::end(Result<void> outcome) {
    if (outcome_) return;
    // Stored before the signal, because the resumed run() reads it. That coroutine may destroy
    // this object during the emit, so no member may be touched after it.
    outcome_ = std::move(outcome);
    Q_EMIT ended();
}

}  // namespace tavi::update
