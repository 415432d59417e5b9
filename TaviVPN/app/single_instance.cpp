#include "TaviVPN/app/single_instance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>

namespace tavi {

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::Role SingleInstance::claim(bool activateExisting) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        lastError_ = bus.lastError().message();
        return Role::alone;
    }
    // The object first, so a second launch that sees the name can call it.
    bus.registerObject(kObjectPath, this, QDBusConnection::ExportScriptableSlots);
    const auto reply = bus.interface()->registerService(kServiceName, QDBusConnectionInterface::DontQueueService,
                                                        QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) return Role::primary;

    bus.unregisterObject(kObjectPath);
    if (!activateExisting) return Role::secondary;
    const QDBusMessage call = QDBusMessage::createMethodCall(kServiceName, kObjectPath, kServiceName, "Activate");
    const QDBusMessage answer = bus.call(call, QDBus::Block, 5000);
    if (answer.type() == QDBusMessage::ErrorMessage) {
        lastError_ = answer.errorMessage();
        // The name is held but its owner does not answer: still only one
        // application, so this launch ends.
    }
    return Role::secondary;
}

void SingleInstance::Activate() { Q_EMIT activationRequested(); }

}  // namespace tavi
