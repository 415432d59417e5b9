#pragma once
// `tavictl why`: which way a name goes, first by the routing policy over the
// catalog and the services the tunnel routes, then, while connected, by what
// the system does with it (which resolver the applications ask, which link
// systemd-resolved asks, where the answer is routed). Everything here is a
// pure function of its inputs, so the rules are tested as tables.

#include <QJsonObject>
#include <QString>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TaviCore/catalog.h"
#include "shared/error.h"

namespace tavi::cli {

// The host of a `why` argument: a host name (any case, a final dot allowed),
// HOST:PORT, HOST/PATH or a URL. Canonical form (the routing policy's), or
// none when there is no acceptable host name in it.
std::optional<std::string> hostFromArgument(const QString& argument);

struct PolicyExplanation {
    enum class Kind {
        tunnel,          // an enabled international service
        russiaService,   // a service of direction russia: the tunnel does not carry it
        serviceNotRouted,  // a catalog service the tunnel was not given
        excluded,        // under an excluded domain
        notInCatalog,
    };
    std::string host;
    Kind kind = Kind::notInCatalog;
    std::string serviceID;
    std::string serviceName;
    std::string domain;  // the catalog entry that matched (service domain or exclusion)

    bool throughTunnel() const { return kind == Kind::tunnel; }
};

// `host` is already canonical (hostFromArgument). The tunnel carries the
// domains of the enabled international services only.
PolicyExplanation explainPolicy(const Catalog& catalog, const std::set<std::string, std::less<>>& enabledServices,
                                const std::string& host);

// Whether the applications' lookups reach systemd-resolved: /etc/resolv.conf
// names its stub (127.0.0.53 or 127.0.0.54) first, or glibc asks it through
// nss-resolve ("resolve" on the hosts line of /etc/nsswitch.conf).
struct ResolverPath {
    bool viaResolved = false;
    std::optional<std::string> firstNameserver;  // of /etc/resolv.conf
    bool nssResolve = false;
};
ResolverPath resolverPath(const std::optional<std::string>& resolvConf, const std::optional<std::string>& nsswitchConf);

// What the system did with the name while the tunnel is connected.
struct SystemObservation {
    ResolverPath resolver;
    std::string tunnelDevice;                   // "tavi0"
    Result<std::string> resolvedLink = std::unexpected(Error{});  // link resolved's answer came from
    std::optional<std::string> address;         // the first IPv4 answer
    std::optional<Result<std::string>> routeDevice;  // where that address is routed
};

struct SystemVerdict {
    bool throughTunnel = false;
    bool agrees = true;
    QString cause;   // when it disagrees: what is wrong
    QString remedy;  // and what to do
};
SystemVerdict judgeSystem(const PolicyExplanation& policy, const SystemObservation& observed);

// Texts and the JSON form of the answer.
QString policyText(const PolicyExplanation& policy);
QString systemText(const SystemObservation& observed, const SystemVerdict& verdict);
QJsonObject policyJSON(const PolicyExplanation& policy);
QJsonObject systemJSON(const SystemObservation& observed, const SystemVerdict& verdict);

}  // namespace tavi::cli
