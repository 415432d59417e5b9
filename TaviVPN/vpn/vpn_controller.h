#pragma once
// The application's owner of the tunnel: writes the saved tunnel
// configuration, starts and stops the tunnel, mirrors the system's status,
// and once a second turns the provider's traffic counters into rates.
// Everything runs on the Qt main thread; platform completions are brought
// back to it.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QCoroTask>

#include <memory>
#include <optional>

#include "TaviVPN/vpn/repeating_timer.h"
#include "platform/vpn/vpn_framework.h"
#include "platform/vpn/vpn_status.h"
#include "shared/traffic_snapshot.h"

namespace tavi {

class AppModel;
class KeychainStore;
class TaviTunnelActivation;

class VPNController : public QObject {
    Q_OBJECT
    Q_MOC_INCLUDE("TaviVPN/model/app_model.h")
    Q_PROPERTY(int status READ statusValue NOTIFY statusChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)
    Q_PROPERTY(double downloadMbps READ downloadMbps NOTIFY downloadMbpsChanged)
    Q_PROPERTY(double uploadMbps READ uploadMbps NOTIFY uploadMbpsChanged)
    Q_PROPERTY(bool hasTrafficSample READ hasTrafficSample NOTIFY hasTrafficSampleChanged)
    Q_PROPERTY(bool isActive READ isActive NOTIFY statusChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)

public:
    static constexpr const char* kConfigurationName = "TaviVPN";
    static constexpr std::chrono::milliseconds kSamplingInterval{1000};

    // Starts observing the status, starts the sampling timer and loads the
    // saved configuration; becomes `current`.
    VPNController(vpn::VPNFramework& framework, KeychainStore& keychain, TaviTunnelActivation& activation,
                  std::unique_ptr<RepeatingTimer> timer = std::make_unique<QtRepeatingTimer>(),
                  QObject* parent = nullptr);
    ~VPNController() override;

    // The live controller, or null; never keeps it alive.
    static VPNController* current();

    vpn::VPNStatus status() const { return status_; }
    int statusValue() const { return static_cast<int>(status_); }
    bool busy() const { return busy_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    QString errorMessageText() const { return errorMessage_.value_or(QString()); }
    double downloadMbps() const { return downloadMbps_; }
    double uploadMbps() const { return uploadMbps_; }
    bool hasTrafficSample() const { return hasTrafficSample_; }

    bool isActive() const;
    QString statusText() const { return statusText(status_, busy_); }
    static QString statusText(vpn::VPNStatus status, bool busy);

    // The views clear the message before they ask for a connection.
    void setErrorMessage(std::optional<QString> message);

    // Disconnects an active tunnel, else connects to `serverID` with the
    // model's catalog. Dropped while a connect is running.
    QCoro::Task<> toggleConnection(QString serverID, AppModel& model);
    // For the screens: starts toggleConnection() without waiting for it.
    Q_INVOKABLE void startToggle(const QString& serverID, tavi::AppModel* model);
    Q_INVOKABLE void clearErrorMessage() { setErrorMessage(std::nullopt); }
    void refreshStatus();
    // Finds the saved configuration of this application's provider;
    // failures leave everything as it was.
    QCoro::Task<> loadManager();

    // Traffic sampling: one tick, and the provider's answer to request `id`.
    void sampleTraffic();
    void handleTrafficReply(std::optional<vpn::Bytes> reply, const QString& id);

    // For tests: the outstanding traffic request and the baseline.
    const std::optional<QString>& pendingTrafficRequest() const { return requestID_; }
    const std::optional<TrafficSnapshot>& previousTraffic() const { return previousTraffic_; }
    std::shared_ptr<vpn::TunnelProviderManager> manager() const { return manager_; }

Q_SIGNALS:
    void statusChanged();
    void busyChanged();
    void errorMessageChanged();
    void downloadMbpsChanged();
    void uploadMbpsChanged();
    void hasTrafficSampleChanged();
    void statusTextChanged();

private:
    QCoro::Task<> connectTunnel(QString serverID, AppModel& model);
    void fail(const QString& message);
    void setStatus(vpn::VPNStatus status);
    void setBusy(bool busy);
    void setRates(double download, double upload);
    void setHasTrafficSample(bool has);

    vpn::VPNFramework& framework_;
    KeychainStore& keychain_;
    TaviTunnelActivation& activation_;

    vpn::VPNStatus status_ = vpn::VPNStatus::disconnected;
    bool busy_ = false;
    std::optional<QString> errorMessage_;
    double downloadMbps_ = 0;
    double uploadMbps_ = 0;
    bool hasTrafficSample_ = false;
    std::optional<TrafficSnapshot> previousTraffic_;
    std::unique_ptr<RepeatingTimer> trafficTimer_;
    std::optional<QString> requestID_;
    std::shared_ptr<vpn::TunnelProviderManager> manager_;
    vpn::StatusObservation observer_;
};

}  // namespace tavi
