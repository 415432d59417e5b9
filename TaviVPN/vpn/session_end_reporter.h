#pragma once
// Tells the user why a tunnel ended when they did not end it. When the
// status leaves the active states (connecting, connected, reasserting,
// disconnecting), the service is asked why its last session ended: a refused
// start or a lost server leaves a reason, a stop somebody asked for leaves
// none (or, when it cut a start short, the start's cancellation). A reason becomes the VPN controller's error message, so the panel's
// error line and the window's alert show it as they show the controller's
// own failures, and is announced once through `reported` (the desktop
// notification). Main thread only.

#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>

namespace tavi {

class VPNController;

Q_DECLARE_LOGGING_CATEGORY(sessionEndLog)

class SessionEndReporter : public QObject {
    Q_OBJECT

public:
    explicit SessionEndReporter(VPNController& vpn, QObject* parent = nullptr);

Q_SIGNALS:
    // A session ended without being asked to, for `reason`.
    void reported(const QString& reason);

private:
    void onStatusChanged();
    void fetchReason();

    QPointer<VPNController> vpn_;
    bool wasActive_ = false;
    // Bumped on every status change: an answer about an earlier ending is
    // dropped once a new session has started.
    std::uint64_t generation_ = 0;
};

}  // namespace tavi
