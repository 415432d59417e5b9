#pragma once
// The extension manager on Linux: the "extension" is the tavitunnel service.
// An activation makes sure it is running and of this build's version: a
// hello on its socket; when nobody answers, systemd starts the unit over the
// system bus (a polkit prompt is the needs-approval notice); a service of
// another version is restarted, or, while it carries a tunnel, the request
// finishes as "after restart".

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QCoroTask>

#include <chrono>
#include <string>

#include "platform/sysext/extension_manager.h"

namespace tavi::sysext {

class SystemdExtensionManager : public QObject, public ExtensionManager {
    Q_OBJECT
public:
    struct Settings {
        QString socketPath = QStringLiteral("/run/tavivpn/tavitunnel.sock");
        QString unit = QStringLiteral("tavitunnel.service");
        std::string buildVersion;  // empty: this build's version
        std::chrono::milliseconds handshakeTimeout{3000};
        // After a start or restart: how often and how long to wait for the socket.
        std::chrono::milliseconds pollInterval{200};
        int pollAttempts = 50;
    };

    explicit SystemdExtensionManager(QDBusConnection bus, Settings settings, QObject* parent = nullptr);
    // The system bus and the default settings.
    explicit SystemdExtensionManager(QObject* parent = nullptr);

    void submitActivationRequest(const std::string& identifier, std::weak_ptr<RequestDelegate> delegate) override;

private:
    QCoro::Task<> run(std::string identifier, std::weak_ptr<RequestDelegate> delegate);
    QCoro::Task<Result<void>> callUnit(QString method, std::weak_ptr<RequestDelegate> delegate);

    QDBusConnection bus_;
    Settings settings_;
};

}  // namespace tavi::sysext
