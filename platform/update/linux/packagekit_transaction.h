#pragma once
// One PackageKit transaction: created on the daemon, given one method call,
// and followed through its signals (Package, ItemProgress, the Percentage
// property, ErrorCode) until Finished. If the daemon leaves the bus first
// the transaction fails instead of waiting for ever.

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "shared/error.h"

namespace tavi::update {

struct PackageKitPackage {
    std::uint32_t info = 0;
    QString packageID;
    QString summary;
};

class PackageKitTransaction : public QObject {
    Q_OBJECT

public:
    // Called with each known percentage (0...100) of the transaction.
    using ProgressHandler = std::function<void(int percent)>;

    // Creates a transaction, calls `method(arguments)` on it and returns the
    // packages it reported once it has finished successfully.
    static QCoro::Task<Result<std::vector<PackageKitPackage>>> run(QDBusConnection bus, QString method,
                                                                    QVariantList arguments,
                                                                    ProgressHandler progress = {});

Q_SIGNALS:
    void ended();

private Q_SLOTS:
    void onPackage(uint info, const QString& packageID, const QString& summary);
    void onItemProgress(const QString& packageID, uint status, uint percentage);
    void onErrorCode(uint code, const QString& details);
    void onFinished(uint exit, uint runtime);
    void onPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    PackageKitTransaction(QDBusConnection bus, QString path, ProgressHandler progress);
    bool subscribe();
    void end(Result<void> outcome);

    QDBusConnection bus_;
    QString path_;
    ProgressHandler progress_;
    QDBusServiceWatcher watcher_;
    std::vector<PackageKitPackage> packages_;
    std::optional<Error> errorCode_;
    bool sawPercentage_ = false;
    std::optional<Result<void>> outcome_;
};

}  // namespace tavi::update
