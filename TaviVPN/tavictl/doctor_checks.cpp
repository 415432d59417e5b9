/*
 * Turns facts gathered by the caller into verdicts: a Russian sentence and, for a failure, usually
 * a remedy. Nothing here queries the system; every input arrives as an argument, and optional or
 * Result values carry what could not be observed. Each check tests its conditions in a fixed order
 * and the first that applies decides the wording, so reordering the branches changes the
 * diagnosis. checkTunnel yields a list instead, because its later verdicts depend on the device
 * and on resolved's answer. checkLine finally renders a verdict as one line.
 */
#include "TaviVPN/tavictl/doctor_checks.h"

#include <QLocale>

#include <algorithm>
#include <set>
#include <sstream>

namespace tavi::cli {

namespace {

QString text(const char* utf8) { return QString::fromUtf8(utf8); }
QString q(const std::string& s) { return QString::fromStdString(s); }

CheckResult pass(QString t) { return {true, std::move(t), {}}; }
CheckResult failure(QString t, QString remedy) { return {false, std::move(t), std::move(remedy)}; }

const char* const kReconnect = "Переподключите туннель: tavictl disconnect, затем tavictl connect";

// Converted to UTC, so that the clock and the certificate dates in one message can be compared
// directly.
QString when(const QDateTime& t) { return t.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'")); }

// name:password:gid:member,member
struct GroupEntry {
    gid_t gid = 0;
    std::vector<std::string> members;
};
// Returns the first line whose name matches and whose gid parses; other lines, including those
// with fewer than four fields, are skipped.
std::optional<GroupEntry> findGroup(const std::string& file, const std::string& name) {
    std::istringstream lines(file);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string f; std::getline(parts, f, ':');) fields.push_back(f);
        // getline yields no empty last field: "tavivpn:x:990:" splits into three parts, and this
        // adds the fourth. Without it a group with no listed members would be skipped as
        // malformed.
        if (line.ends_with(':')) fields.emplace_back();
        if (fields.size() < 4 || fields[0] != name) continue;
        GroupEntry entry;
        try {
            // stoul throws on text that is no number or does not fit; the search then goes on with
            // the next line.
            entry.gid = static_cast<gid_t>(std::stoul(fields[2]));
        } catch (...) {
            continue;
        }
        std::istringstream members(fields[3]);
        for (std::string m; std::getline(members, m, ',');)
            if (!m.empty()) entry.members.push_back(m);
        return entry;
    }
    return std::nullopt;
}

}  // namespace

QString checkLine(const CheckResult& c) {
    if (c.ok) return text("✓ ") + c.text;
    QString remedy = c.remedy;
    // A remedy may span several lines, but callers print or store one line per check.
    remedy.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text("✗ ") + c.text + (remedy.isEmpty() ? QString() : text(" — ") + remedy);
}

// No problem means that the service answered, and the unit is then ignored. Otherwise the unit
// state refines the remedy: "not-found" suggests reinstalling, "failed" suggests the log and a
// restart. In other states, or without a unit, the problem text itself serves as the remedy.
CheckResult checkService(const std::optional<QString>& problem, const std::string& version,
                         const std::optional<UnitState>& unit) {
    if (!problem) return pass(text("Служба туннеля tavitunnel отвечает (версия %1)").arg(q(version)));
    const QString title = text("Служба туннеля tavitunnel недоступна");
    if (!unit) return failure(title, *problem);
    // The active state says something only for a loaded unit; otherwise the load state, such as
    // "not-found", is shown.
    const QString state = text(" (tavitunnel.service: %1)").arg(q(unit->loadState == "loaded" ? unit->activeState
                                                                                              : unit->loadState));
    if (unit->loadState == "not-found")
        return failure(title + state, text("Переустановите пакет: sudo apt-get install --reinstall tavivpn"));
    if (unit->activeState == "failed")
        return failure(title + state, text("Посмотрите причину (journalctl -u tavitunnel.service) и перезапустите: "
                                           "sudo systemctl restart tavitunnel.service"));
    return failure(title + state, *problem);
}

CheckResult checkGroup(const GroupInputs& in) {
    // Root passes before the group file is looked at, so a missing group does not fail this check
    // for root.
    if (in.uid == 0) return pass(text("Пользователь root: доступ к службе туннеля есть"));
    const QString user = q(in.user);
    const auto group = in.groupFile ? findGroup(*in.groupFile, "tavivpn") : std::nullopt;
    if (!group)
        return failure(text("Группы tavivpn нет в /etc/group"),
                       text("Переустановите пакет tavivpn: он создаёт группу и службу туннеля"));
    // A user's primary group is normally not repeated in the member list of /etc/group, so the gid
    // is compared as well as the name.
    const bool listed = in.primaryGroup == group->gid ||
                        std::find(group->members.begin(), group->members.end(), in.user) != group->members.end();
    if (!listed)
        return failure(text("Пользователь %1 не входит в группу tavivpn").arg(user),
                       text("sudo usermod -aG tavivpn %1, затем войдите в систему заново").arg(user));
    // A process keeps the groups it got at login, while usermod changes only the file. With gid
    // 990 in the file and process groups {1000, 27}, the user is listed but the session lacks the
    // group, and only a new login helps.
    if (std::find(in.processGroups.begin(), in.processGroups.end(), group->gid) == in.processGroups.end())
        return failure(text("Пользователь %1 в группе tavivpn, но этот сеанс начат до того").arg(user),
                       text("Войдите в систему заново (или откройте новый вход: su - %1)").arg(user));
    return pass(text("Пользователь %1 в группе tavivpn").arg(user));
}

CheckResult checkPolkitAgent(const std::vector<std::string>& processNames) {
    // Agents of the desktops (the kernel keeps 15 characters of a name).
    static const char* const kAgents[] = {
        "polkit-gnome-au", "polkit-kde-auth", "polkit-mate-aut", "lxpolkit", "lxqt-policykit-",
        "xfce-polkit",     "mate-polkit",     "gnome-shell",     "pkttyagent", "polkit-agent-he",
        "cinnamon",        "budgie-polkit-d", "hyprpolkitagent", "polkit-kde-agen"};
    // The match is by prefix, because the names compared may be cut off: "lxqt-policykit-" stands
    // for any longer name that begins so. One match is enough, and an empty process list fails the
    // check.
    for (const auto& name : processNames)
        for (const char* agent : kAgents)
            if (name.starts_with(agent)) return pass(text("Агент polkit в сеансе: %1").arg(q(name)));
    return failure(text("В сеансе нет агента polkit: запуск службы туннеля некому подтвердить"),
                   text("Войдите в графический сеанс или в терминале запустите pkttyagent --process $$ & перед "
                        "tavictl connect"));
}

CheckResult checkResolvedRunning(const Result<bool>& hasOwner) {
    if (hasOwner && *hasOwner) return pass(text("systemd-resolved работает"));
    // Two cases fail: the query itself failed, and its error is added in brackets, or the bus
    // answered that nobody owns the name, which needs no detail.
    const QString detail = hasOwner ? QString() : text(" (") + q(hasOwner.error().localizedDescription) + ")";
    return failure(text("systemd-resolved не работает: раздельный DNS туннеля невозможен") + detail,
                   text("sudo systemctl enable --now systemd-resolved.service"));
}

CheckResult checkResolverPath(const ResolverPath& path) {
    // The nameserver is dereferenced without a test, so a path that is viaResolved but not
    // nssResolve must carry firstNameserver.
    if (path.viaResolved)
        return pass(path.nssResolve ? text("Имена спрашиваются через systemd-resolved (nss-resolve)")
                                    : text("/etc/resolv.conf указывает на заглушку systemd-resolved (%1)")
                                          .arg(q(*path.firstNameserver)));
    return failure(text("/etc/resolv.conf не указывает на заглушку systemd-resolved (nameserver %1), nss-resolve "
                        "не включён: имена сервисов не попадут в туннель")
                       .arg(q(path.firstNameserver.value_or("нет"))),
                   text("sudo ln -sf /run/systemd/resolve/stub-resolv.conf /etc/resolv.conf"));
}

CheckResult checkKeyring(const std::optional<QString>& problem) {
    if (!problem) return pass(text("Связка ключей доступна и разблокирована"));
    QString t = *problem;
    // The problem's first line becomes the verdict and the rest the remedy. A one-line problem
    // leaves the remedy empty, and checkLine then omits the dash.
    const auto firstLine = t.section(QLatin1Char('\n'), 0, 0);
    return failure(firstLine, t.section(QLatin1Char('\n'), 1));
}

// The dates are judged before the handshake result, because a wrong clock explains a TLS failure
// better than the TLS error does. With a clock at 2020-01-01 and a certificate valid from
// 2025-03-01, the verdict is that the clock is behind. A date that is absent skips its test, and a
// time equal to either limit counts as valid.
CheckResult checkApiHost(const QString& host, const TlsProbe& p, const QDateTime& now) {
    if (p.notBefore && now < *p.notBefore)
        return failure(text("%1: часы системы отстают — сейчас %2, а сертификат действителен с %3")
                           .arg(host, when(now), when(*p.notBefore)),
                       text("Включите синхронизацию времени: sudo timedatectl set-ntp true"));
    if (p.notAfter && now > *p.notAfter)
        return failure(text("%1: сертификат истёк %2 (сейчас %3) — часы системы спешат или сертификат устарел")
                           .arg(host, when(*p.notAfter), when(now)),
                       text("Проверьте время (timedatectl); если оно верно, сообщите в поддержку"));
    if (p.verified)
        return pass(text("%1: TLS, сертификат действителен до %2")
                        .arg(host, p.notAfter ? when(*p.notAfter) : text("—")));
    return failure(text("%1 недоступен по TLS: %2").arg(host, p.error),
                   text("Проверьте подключение к интернету и что сеть не подменяет сертификаты"));
}

CheckResult checkCatalog(const QString& heldCatalog, const std::optional<QString>& error) {
    // A held catalog passes even if an error is also given; the error matters only when there is
    // no catalog at all.
    if (!heldCatalog.isEmpty()) return pass(text("Каталог сервисов: ") + heldCatalog);
    return failure(text("Каталога сервисов нет") + (error ? text(": ") + *error : QString()),
                   text("Проверьте подключение к интернету и выполните tavictl services"));
}

// Gives up to three verdicts, in order: device, routes, DNS. Without the device the routes and DNS
// are not judged, so one verdict is returned.
std::vector<CheckResult> checkTunnel(const TunnelInputs& in) {
    std::vector<CheckResult> out;
    const QString device = q(in.device);
    if (!in.ifindex) {
        out.push_back(failure(text("Туннель подключён, но устройства %1 нет").arg(device), text(kReconnect)));
        return out;
    }
    out.push_back(pass(text("Устройство туннеля %1").arg(device)));

    // A failed route lookup counts as not routed. With ifindex 7, a range route of 7 and a
    // resolver route of 2, the combined check fails.
    const auto routed = [&](const Result<unsigned>& route) { return route && *route == *in.ifindex; };
    if (routed(in.rangeRoute) && routed(in.resolverRoute)) {
        out.push_back(pass(text("Маршруты 198.18.0.0/15 и 10.77.0.1 через %1").arg(device)));
    } else {
        out.push_back(failure(text("Маршруты 198.18.0.0/15 и 10.77.0.1 идут не через %1").arg(device),
                              text(kReconnect)));
    }

    // Unlike a missing device, a failed route verdict does not end the function, so routing and
    // DNS faults can both be reported. Without the link there is nothing further to compare.
    if (!in.link) {
        out.push_back(failure(text("systemd-resolved не знает DNS канала %1: ").arg(device) +
                                  q(in.link.error().localizedDescription),
                              text(kReconnect)));
        return out;
    }
    const bool server = std::any_of(in.link->servers.begin(), in.link->servers.end(),
                                    [](in_addr a) { return addressText(a) == "10.77.0.1"; });
    // A set, so a domain listed twice counts once in the number shown on success.
    std::set<std::string> routing;
    bool searchDomain = false;
    for (const auto& d : in.link->domains) {
        routing.insert(d.name);
        if (!d.routingOnly) searchDomain = true;
    }
    // Compared in one direction only: expected domains must be on the link, but extra ones there
    // are no failure. With no expected domains this part cannot fail.
    std::vector<std::string> missing;
    for (const auto& d : in.expectedDomains)
        if (!routing.contains(d)) missing.push_back(d);
    if (server && missing.empty() && !searchDomain && !in.link->defaultRoute) {
        out.push_back(pass(text("DNS 10.77.0.1 на %1 для %2 доменов маршрутизации, не маршрут по умолчанию")
                               .arg(device)
                               .arg(routing.size())));
    } else {
        // The problems are gathered into one verdict instead of stopping at the first. Of the
        // missing domains only the first is named, which keeps the line short.
        QStringList problems;
        if (!server) problems << text("нет DNS 10.77.0.1");
        if (!missing.empty()) problems << text("нет домена %1").arg(q(missing.front()));
        if (searchDomain) problems << text("домен поиска вместо домена маршрутизации");
        if (in.link->defaultRoute) problems << text("канал стал маршрутом DNS по умолчанию");
        out.push_back(failure(text("DNS канала %1 настроен не так, как его задала служба: ").arg(device) +
                                  problems.join(text(", ")),
                              text(kReconnect)));
    }
    return out;
}

}  // namespace tavi::cli
