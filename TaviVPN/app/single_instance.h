#pragma once
// One application per user session. The first instance owns the session-bus
// name ru.tavivpn.TaviVPN; a later launch asks it to show its window and
// then ends.

#include <QObject>
#include <QString>

namespace tavi {

class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "ru.tavivpn.TaviVPN")

public:
    static constexpr const char* kServiceName = "ru.tavivpn.TaviVPN";
    static constexpr const char* kObjectPath = "/ru/tavivpn/TaviVPN";

    enum class Role {
        primary,    // this process is the application
        secondary,  // another instance runs (asked to show itself if wanted)
        alone,      // no session bus: run without the single-instance guard
    };

    explicit SingleInstance(QObject* parent = nullptr);
    // `activateExisting`: ask a running instance to show its window.
    Role claim(bool activateExisting = true);
    QString lastError() const { return lastError_; }

public Q_SLOTS:
    // Called over D-Bus by a second launch.
    Q_SCRIPTABLE void Activate();

Q_SIGNALS:
    void activationRequested();

private:
    QString lastError_;
};

}  // namespace tavi
