/*
 * Works out where a host name should go and where the system really sends it, and words both
 * answers as text and JSON. The argument is first reduced to a canonical host, which explainPolicy
 * puts to the routing policy to learn the decision and the catalog entry behind it. The resolver
 * configuration, parsed by resolverPath, travels inside a SystemObservation to judgeSystem, which
 * compares the observation with the policy's answer. The formatting functions decide nothing: they
 * need the observation and the verdict made from it, and the verdict has a cause and a remedy only
 * when the two sides disagree.
 */
#include "TaviVPN/tavictl/routing_explanation.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QUrl>

#include <sstream>

#include "TaviCore/routing_policy.h"

namespace tavi::cli {

namespace {

QString text(const char* utf8) { return QString::fromUtf8(utf8); }
QString q(const std::string& s) { return QString::fromStdString(s); }

// A suffix counts only at a label boundary: "a.example.com" lies under "example.com",
// "badexample.com" does not, because the character before the suffix is not a dot. The size test
// comes first so that the index of that character cannot fall below zero.
bool matches(const std::string& host, const std::string& domain) {
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                              host[host.size() - domain.size() - 1] == '.');
}

// The first entry of `domains` that `host` lies under, as the policy matches.
std::string matchedEntry(const std::string& host, const std::vector<std::string>& domains) {
    // List order decides: with "example.com" before "a.example.com", the broader entry is reported
    // for both. Entries that cannot be normalized are passed over, and an empty result means that
    // nothing matched.
    for (const auto& d : domains) {
        const auto normal = RoutingPolicy::normalizedHost(d);
        if (normal && matches(host, *normal)) return *normal;
    }
    return {};
}

// The pointer leads into the catalog, so it must not outlive it. An unknown id gives null.
const Service* serviceByID(const Catalog& catalog, const std::string& id) {
    for (const auto& s : catalog.services)
        if (s.id == id) return &s;
    return nullptr;
}

// These strings are the "decision" values of the JSON answer, so renaming one changes what its
// readers see.
const char* kindName(PolicyExplanation::Kind kind) {
    switch (kind) {
        case PolicyExplanation::Kind::tunnel: return "tunnel";
        case PolicyExplanation::Kind::russiaService: return "russiaService";
        case PolicyExplanation::Kind::serviceNotRouted: return "serviceNotRouted";
        case PolicyExplanation::Kind::excluded: return "excluded";
        case PolicyExplanation::Kind::notInCatalog: return "notInCatalog";
    }
    return "notInCatalog";
}

}  // namespace

std::optional<std::string> hostFromArgument(const QString& argument) {
    QString host = argument.trimmed();
    if (host.contains(QStringLiteral("://"))) {
        // QUrl separates user info, port and path from the host, and FullyEncoded gives the host
        // in its ASCII form: "bücher.de" becomes "xn--bcher-kva.de".
        const QUrl url(host, QUrl::StrictMode);
        if (!url.isValid()) return std::nullopt;
        host = url.host(QUrl::FullyEncoded);
    } else {
        // HOST/PATH, HOST?QUERY, HOST:PORT
        host = host.section(QRegularExpression(QStringLiteral("[/?#]")), 0, 0);
        // Exactly one colon means HOST:PORT, so "example.com:443" gives "example.com". Text with
        // more colons, such as an IPv6 address, goes on whole for normalizedHost to judge.
        if (host.count(QLatin1Char(':')) == 1) host = host.section(QLatin1Char(':'), 0, 0);
    }
    return RoutingPolicy::normalizedHost(host.toStdString());
}

PolicyExplanation explainPolicy(const Catalog& catalog, const std::set<std::string, std::less<>>& enabledServices,
                                const std::string& host) {
    PolicyExplanation out;
    out.host = host;
    const RoutingPolicy policy(catalog);
    const RoutingDecision decision = policy.decision(host, enabledServices);
    // An exclusion ends the search here: the entry comes from the exclusion list, and the service
    // fields stay empty.
    if (std::holds_alternative<RoutingDecision::Excluded>(decision.value)) {
        out.kind = PolicyExplanation::Kind::excluded;
        out.domain = matchedEntry(host, catalog.excludedDomains);
        return out;
    }
    std::string id;
    if (const auto* match = std::get_if<RoutingDecision::ServiceMatch>(&decision.value)) {
        id = match->id;
        out.kind = match->direction == Direction::international ? PolicyExplanation::Kind::tunnel
                                                                : PolicyExplanation::Kind::russiaService;
    } else {
        // Direct: perhaps a service of the catalog that the tunnel was not given.
        std::set<std::string, std::less<>> all;
        // The policy is asked again as if all catalog services were enabled. A match now means
        // that only the enabled set kept the name out of the tunnel; no match leaves the default
        // kind, notInCatalog.
        for (const auto& s : catalog.services) all.insert(s.id);
        const RoutingDecision any = policy.decision(host, all);
        const auto* other = std::get_if<RoutingDecision::ServiceMatch>(&any.value);
        if (!other) return out;
        id = other->id;
        out.kind = PolicyExplanation::Kind::serviceNotRouted;
    }
    const Service* service = serviceByID(catalog, id);
    out.serviceID = id;
    // The decision carries just an id. If the catalog has no such service, the id stands in for
    // the name and the domain stays empty.
    out.serviceName = service ? service->name : id;
    out.domain = service ? matchedEntry(host, service->domains) : std::string();
    return out;
}

ResolverPath resolverPath(const std::optional<std::string>& resolvConf, const std::optional<std::string>& nsswitchConf) {
    ResolverPath path;
    // A file given as none adds nothing, so with neither file the result is a lookup that bypasses
    // resolved.
    if (resolvConf) {
        std::istringstream lines(*resolvConf);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string key, value;
            // Both words must be present, so a bare "nameserver" line is passed over. The search
            // stops at the first full one, as later servers do not affect the result.
            if (words >> key >> value && key == "nameserver") {
                path.firstNameserver = value;
                break;
            }
        }
    }
    if (nsswitchConf) {
        std::istringstream lines(*nsswitchConf);
        for (std::string line; std::getline(lines, line);) {
            // The comment is cut off before the words are read, so "hosts: files # resolve" does
            // not count as nss-resolve. Without a '#', find returns npos and substr keeps the
            // whole line.
            line = line.substr(0, line.find('#'));
            std::istringstream words(line);
            std::string key;
            if (!(words >> key) || key != "hosts:") continue;
            // Sources are compared as whole words, which also passes over actions such as
            // [!UNAVAIL=return].
            for (std::string source; words >> source;)
                if (source == "resolve") path.nssResolve = true;
        }
    }
    // An empty optional equals neither address, so a missing nameserver is simply not the stub.
    const bool stub = path.firstNameserver == "127.0.0.53" || path.firstNameserver == "127.0.0.54";
    path.viaResolved = stub || path.nssResolve;
    return path;
}

SystemVerdict judgeSystem(const PolicyExplanation& policy, const SystemObservation& o) {
    SystemVerdict v;
    const bool answeredOnTunnel = o.resolvedLink && *o.resolvedLink == o.tunnelDevice;
    // Three things are checked in turn: a route was asked for, the question succeeded, and the
    // device is the tunnel's. A failed or absent probe therefore counts as not routed into the
    // tunnel.
    const bool routedIntoTunnel = o.routeDevice && *o.routeDevice && **o.routeDevice == o.tunnelDevice;
    // All three conditions must hold. If applications bypass resolved, for example, the name
    // counts as direct even when resolved itself would answer over the tunnel.
    v.throughTunnel = o.resolver.viaResolved && answeredOnTunnel && routedIntoTunnel;
    v.agrees = v.throughTunnel == policy.throughTunnel();
    if (v.agrees) return v;
    const QString device = q(o.tunnelDevice);
    if (policy.throughTunnel()) {
        // The branches follow the path of a lookup, so the first broken step is the one named.
        // Their order also guards the dereferences: resolvedLink holds a value from the third
        // branch on, and routeDevice holds a device name in the last. Moving a branch up breaks
        // that.
        if (!o.resolver.viaResolved) {
            v.cause = text("/etc/resolv.conf не указывает на заглушку systemd-resolved (127.0.0.53)%1, и nss-resolve "
                           "не включён в /etc/nsswitch.conf: приложения спрашивают имена в обход resolved, и имя "
                           "не доходит до резолвера туннеля.")
                          .arg(o.resolver.firstNameserver ? text(", первый nameserver — ") + q(*o.resolver.firstNameserver)
                                                          : QString());
            v.remedy = text("sudo ln -sf /run/systemd/resolve/stub-resolv.conf /etc/resolv.conf");
        } else if (!o.resolvedLink) {
            v.cause = text("systemd-resolved не ответил: ") + q(o.resolvedLink.error().localizedDescription);
            v.remedy = text("Проверьте systemd-resolved: systemctl status systemd-resolved.service");
        } else if (!answeredOnTunnel) {
            // Both names go into one arg call, which substitutes in a single pass; chained calls
            // would search the inserted text for markers again.
            v.cause = text("systemd-resolved спросил имя через %1, а не через %2: у %2 нет домена маршрутизации "
                           "для этого имени.")
                          .arg(q(*o.resolvedLink), device);
            v.remedy = text("Переподключите туннель: tavictl disconnect, затем tavictl connect");
        } else if (!o.routeDevice || !*o.routeDevice) {
            // The second marker becomes empty when no route was asked for, and the error's text
            // when the question failed.
            v.cause = text("Для адреса %1 нет маршрута%2.")
                          .arg(q(o.address.value_or("—")),
                               o.routeDevice ? text(": ") + q(o.routeDevice->error().localizedDescription) : QString());
            v.remedy = text("Переподключите туннель: tavictl disconnect, затем tavictl connect");
        } else {
            v.cause = text("Адрес %1 маршрутизируется через %2, а не через %3.")
                          .arg(q(o.address.value_or("—")), q(**o.routeDevice), device);
            v.remedy = text("Проверьте маршруты: ip route get %1").arg(q(o.address.value_or("198.18.0.1")));
        }
    } else {
        // Here the policy says direct while throughTunnel is true, so the answering link and the
        // route device are both the tunnel device, and one name fills both markers.
        v.cause = text("systemd-resolved спросил имя через %1, и адрес маршрутизируется в туннель, хотя каталог "
                       "этого не требует: у %1 есть лишний домен маршрутизации.")
                      .arg(device);
        v.remedy = text("Переподключите туннель: tavictl disconnect, затем tavictl connect");
    }
    return v;
}

QString policyText(const PolicyExplanation& p) {
    const QString domain = q(p.domain);
    // Used by the three service kinds; for the other two the fields are empty and this text is
    // dropped.
    const QString service = text("«%1» (%2)").arg(q(p.serviceName), q(p.serviceID));
    switch (p.kind) {
        case PolicyExplanation::Kind::tunnel:
            return text("Через туннель: сервис %1, правило домена %2.").arg(service, domain);
        case PolicyExplanation::Kind::russiaService:
            return text("Напрямую: сервис %1 — российский, туннель его не направляет (правило домена %2).")
                .arg(service, domain);
        case PolicyExplanation::Kind::serviceNotRouted:
            return text("Напрямую: сервис %1 туннель сейчас не направляет (правило домена %2).").arg(service, domain);
        case PolicyExplanation::Kind::excluded:
            return text("Напрямую: домен исключён из туннеля каталогом (исключение %1).").arg(domain);
        case PolicyExplanation::Kind::notInCatalog:
            return text("Напрямую: имени нет в каталоге сервисов.");
    }
    // Reached only by a value outside the enum. Without a default label, compilers can warn when a
    // new kind has no case.
    return {};
}

QString systemText(const SystemObservation& o, const SystemVerdict& v) {
    QStringList lines;
    lines << text("Система:");
    if (o.resolver.viaResolved) {
        // Without nss-resolve, resolverPath sets viaResolved only for a stub address, so
        // firstNameserver is present when it is dereferenced.
        lines << text("  Запросы имён: через systemd-resolved (%1).")
                     .arg(o.resolver.nssResolve ? text("nss-resolve") : text("/etc/resolv.conf → ") +
                                                                             q(*o.resolver.firstNameserver));
    } else {
        lines << text("  Запросы имён: в обход systemd-resolved (/etc/resolv.conf → %1).")
                     .arg(q(o.resolver.firstNameserver.value_or("нет nameserver")));
    }
    if (o.resolvedLink) {
        lines << text("  systemd-resolved спрашивает через: %1, адрес %2.")
                     .arg(q(*o.resolvedLink), q(o.address.value_or("—")));
    } else {
        lines << text("  systemd-resolved не дал адреса: ") + q(o.resolvedLink.error().localizedDescription);
    }
    // An empty routeDevice means that no route was asked for, and the line is left out; a failed
    // question is reported with its error.
    if (o.routeDevice) {
        lines << (*o.routeDevice ? text("  Маршрут адреса: через %1.").arg(q(**o.routeDevice))
                                 : text("  Маршрута для адреса нет: ") + q(o.routeDevice->error().localizedDescription));
    }
    lines << (v.throughTunnel ? text("  Итог: через туннель.") : text("  Итог: напрямую."));
    if (!v.agrees) {
        // On disagreement the policy's side is the opposite of the verdict, so it needs no
        // argument of its own: throughTunnel false reads as policy "через туннель", system
        // "напрямую".
        lines << text("Расхождение: политика направляет имя %1, а система — %2.")
                     .arg(v.throughTunnel ? text("напрямую") : text("через туннель"),
                          v.throughTunnel ? text("через туннель") : text("напрямую"));
        lines << text("Причина: ") + v.cause;
        lines << text("Что сделать: ") + v.remedy;
    }
    return lines.join(QLatin1Char('\n'));
}

QJsonObject policyJSON(const PolicyExplanation& p) {
    QJsonObject out{{"host", q(p.host)}, {"decision", kindName(p.kind)}, {"throughTunnel", p.throughTunnel()}};
    // An absent value is written as null, so the key is there in either case.
    out["service"] = p.serviceID.empty() ? QJsonValue() : QJsonValue(QJsonObject{{"id", q(p.serviceID)},
                                                                                 {"name", q(p.serviceName)}});
    out["domain"] = p.domain.empty() ? QJsonValue() : QJsonValue(q(p.domain));
    out["text"] = policyText(p);
    return out;
}

QJsonObject systemJSON(const SystemObservation& o, const SystemVerdict& v) {
    QJsonObject out{{"viaResolved", o.resolver.viaResolved},
                    {"nameserver", o.resolver.firstNameserver ? QJsonValue(q(*o.resolver.firstNameserver)) : QJsonValue()},
                    {"nssResolve", o.resolver.nssResolve},
                    {"throughTunnel", v.throughTunnel},
                    {"agrees", v.agrees}};
    out["resolvedLink"] = o.resolvedLink ? QJsonValue(q(*o.resolvedLink)) : QJsonValue();
    // This key exists only after a failure, when resolvedLink above is null.
    if (!o.resolvedLink) out["resolvedError"] = q(o.resolvedLink.error().localizedDescription);
    out["address"] = o.address ? QJsonValue(q(*o.address)) : QJsonValue();
    // Null stands both for a route not asked for and for one that failed.
    out["routeDevice"] = o.routeDevice && *o.routeDevice ? QJsonValue(q(**o.routeDevice)) : QJsonValue();
    out["cause"] = v.agrees ? QJsonValue() : QJsonValue(v.cause);
    out["remedy"] = v.agrees ? QJsonValue() : QJsonValue(v.remedy);
    return out;
}

}  // namespace tavi::cli
