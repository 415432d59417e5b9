#pragma once
// Whether tavitunnel's socket can be used, asked with the activation's
// handshake. A missing service or a refused user would otherwise look like
// "not connected"; this names the cause and what to do about it.

#include <QString>
#include <QCoroTask>

#include <optional>

#include "shared/error.h"

namespace tavi::vpn {
class SocketVPNFramework;
}

namespace tavi::cli {

// What a command needs of the service: to be running already, or only to be
// startable (connect starts a stopped service through the activation, as the
// window's power button does: systemd, with polkit's consent).
enum class ServiceNeed { running, startable };

// None when the service answers (or, for `startable`, is merely not
// running); else the text for the user (the cause, the remedy and the
// platform's own description).
QCoro::Task<std::optional<QString>> serviceProblem(vpn::SocketVPNFramework& framework,
                                                   ServiceNeed need = ServiceNeed::running);

// The same text for an error of the socket, exposed for the tests' sake.
QString serviceProblemText(const Error& error, const QString& socketPath);

}  // namespace tavi::cli
