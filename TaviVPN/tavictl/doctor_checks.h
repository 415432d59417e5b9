#pragma once
// `tavictl doctor`'s checks. Each is a pure function of what was observed
// (file contents, the clock, answers of the system), so every verdict is
// tested as a table without root; doctor_command.cpp gathers the inputs.

#include <QDateTime>
#include <QString>

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "TaviVPN/tavictl/routing_explanation.h"
#include "TaviVPN/tavictl/system_probes.h"
#include "shared/error.h"

namespace tavi::cli {

struct CheckResult {
    bool ok = false;
    QString text;
    QString remedy;  // for a failed check: what to do
};

// "✓ text" or "✗ text — remedy", one line.
QString checkLine(const CheckResult& check);

// The service answered the handshake (its version), or what is wrong: the
// socket's problem, made precise by the unit's state where systemd tells it.
CheckResult checkService(const std::optional<QString>& problem, const std::string& version,
                         const std::optional<UnitState>& unit = std::nullopt);

// The user in the group that may use the service, and a session that has it:
// the group file as it is now against the process's own groups.
struct GroupInputs {
    std::optional<std::string> groupFile;  // /etc/group
    std::string user;
    uid_t uid = 0;
    gid_t primaryGroup = 0;
    std::vector<gid_t> processGroups;  // getgroups() and the effective group
};
CheckResult checkGroup(const GroupInputs& in);

// A polkit authentication agent among the user's processes (command names).
CheckResult checkPolkitAgent(const std::vector<std::string>& processNames);

CheckResult checkResolvedRunning(const Result<bool>& hasOwner);
CheckResult checkResolverPath(const ResolverPath& path);
CheckResult checkKeyring(const std::optional<QString>& problem);

// One API host over TLS: verified, or the handshake's errors and the
// certificate's validity, judged against `now`.
struct TlsProbe {
    bool verified = false;
    QString error;
    std::optional<QDateTime> notBefore;
    std::optional<QDateTime> notAfter;
};
CheckResult checkApiHost(const QString& host, const TlsProbe& probe, const QDateTime& now);

CheckResult checkCatalog(const QString& heldCatalog, const std::optional<QString>& error);

// The connected tunnel as the service set it up: the device, the two routes
// and resolved's link (servers, routing-only domains, not the default route).
struct TunnelInputs {
    std::string device;
    std::optional<unsigned> ifindex;
    Result<unsigned> rangeRoute = std::unexpected(Error{});     // ip route get 198.18.0.1
    Result<unsigned> resolverRoute = std::unexpected(Error{});  // ip route get 10.77.0.1
    Result<LinkDNS> link = std::unexpected(Error{});
    std::vector<std::string> expectedDomains;  // the routed services' domains
};
std::vector<CheckResult> checkTunnel(const TunnelInputs& in);

}  // namespace tavi::cli
