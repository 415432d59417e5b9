#pragma once
// The VPN framework as the application reaches it on Linux: a client of
// tavitunnel's socket. Saved configurations, start/stop, provider messages
// and the status come from the service; the status-change handlers run on
// the thread that made the framework (the application's main thread), as do
// all completions.
//
//   auto framework = std::make_shared<tavi::vpn::SocketVPNFramework>();   // default socket
//   framework->hello([](auto reply) { ... reply->version ... });            // activation handshake
//   auto token = framework->observeStatusChange([] { ... });
//   framework->loadAllFromPreferences([](auto managers) { ... });

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/vpn/vpn_framework.h"

namespace tavi::vpn {

class SocketConnection;

class SocketVPNFramework final : public QObject, public VPNFramework {
    Q_OBJECT

public:
    static QString defaultSocketPath() { return QStringLiteral("/run/tavivpn/tavitunnel.sock"); }

    explicit SocketVPNFramework(QString socketPath = defaultSocketPath(), QObject* parent = nullptr);
    // Every request fails with a timeout error when the service has not
    // answered within `requestTimeout` (a few seconds by default).
    SocketVPNFramework(QString socketPath, std::chrono::milliseconds requestTimeout, QObject* parent = nullptr);
    ~SocketVPNFramework() override;

    // VPNFramework
    void loadAllFromPreferences(LoadAllCompletion completion) override;
    std::shared_ptr<TunnelProviderManager> makeTunnelProviderManager() override;
    StatusObservation observeStatusChange(std::function<void()> handler) override;

    // The service's answer to the activation handshake.
    struct HelloReply {
        std::string identifier;  // the provider's bundle identifier
        std::string version;     // the service's build version
        bool tunnelActive = false;
    };
    void hello(std::function<void(Result<HelloReply>)> completion);

    const QString& socketPath() const { return socketPath_; }

    // The status the service last reported (for any configuration).
    VPNStatus status() const;

Q_SIGNALS:
    // The same notification as observeStatusChange, as a Qt signal.
    void statusChanged();

private:
    QString socketPath_;
    std::shared_ptr<SocketConnection> connection_;
    std::shared_ptr<std::vector<std::pair<std::uint64_t, std::function<void()>>>> observers_;
    std::uint64_t nextObserver_ = 0;
};

}  // namespace tavi::vpn
