// The rules behind `tavictl why`, `doctor` and `report`, as tables: the
// policy's explanation over a small catalog, the verdict on what the system
// did, each doctor check's ✓ and ✗ with its remedy, and the report's
// redaction of planted secrets.

#include <arpa/inet.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TaviVPN/tavictl/doctor_checks.h"
#include "TaviVPN/tavictl/report_redaction.h"
#include "TaviVPN/tavictl/routing_explanation.h"

namespace tavi::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Kind = PolicyExplanation::Kind;

// Gives UTF-8 bytes, so the Russian text can be matched against plain string literals and printed
// by the test library.
std::string s(const QString& text) { return text.toStdString(); }

// A catalog with one entry for each outcome: an international service, a Russian one, an
// international one that the tests leave unrouted, and two excluded names.
Catalog smallCatalog() {
    Catalog c;
    c.version = 7;
    c.services = {
        Service{"youtube", "YouTube", Direction::international, {"youtube.com", "googlevideo.com"}},
        Service{"vk", "ВКонтакте", Direction::russia, {"vk.com"}},
        Service{"spotify", "Spotify", Direction::international, {"spotify.com"}},
    };
    // The second name lies under youtube.com, a domain of a routed service, so it shows that an
    // exclusion wins over the service's own rule.
    c.excludedDomains = {"gosuslugi.ru", "accounts.youtube.com"};
    return c;
}

TEST(Why, ExplainsANameOverTheCatalogAndTheRoutedServices) {
    const Catalog catalog = smallCatalog();
    // vk is listed as routed although its direction is Russia, and m.vk.com is still expected as a
    // Russian service: the direction decides before the routed set does.
    const std::set<std::string, std::less<>> routed{"youtube", "vk"};  // spotify not given to the tunnel
    struct Case {
        const char* argument;
        // No value means that the argument is refused; the row's remaining columns are then not
        // looked at.
        std::optional<std::string> host;
        Kind kind;
        const char* service;
        const char* domain;
        const char* words;  // in the explanation
    } cases[] = {
        {"www.youtube.com", "www.youtube.com", Kind::tunnel, "youtube", "youtube.com", "Через туннель: сервис «YouTube»"},
        {"https://r3.googlevideo.com/videoplayback?id=1", "r3.googlevideo.com", Kind::tunnel, "youtube",
         "googlevideo.com", "правило домена googlevideo.com"},
        {"WWW.YouTube.COM", "www.youtube.com", Kind::tunnel, "youtube", "youtube.com", "Через туннель"},
        {"youtube.com.", "youtube.com", Kind::tunnel, "youtube", "youtube.com", "Через туннель"},
        {"youtube.com:443/watch", "youtube.com", Kind::tunnel, "youtube", "youtube.com", "Через туннель"},
        {"accounts.youtube.com", "accounts.youtube.com", Kind::excluded, "", "accounts.youtube.com",
         "исключён из туннеля каталогом (исключение accounts.youtube.com)"},
        {"https://www.gosuslugi.ru/", "www.gosuslugi.ru", Kind::excluded, "", "gosuslugi.ru", "исключение gosuslugi.ru"},
        {"m.vk.com", "m.vk.com", Kind::russiaService, "vk", "vk.com", "российский, туннель его не направляет"},
        {"open.spotify.com", "open.spotify.com", Kind::serviceNotRouted, "spotify", "spotify.com",
         "туннель сейчас не направляет"},
        {"example.org", "example.org", Kind::notInCatalog, "", "", "имени нет в каталоге"},
        {"notyoutube.com", "notyoutube.com", Kind::notInCatalog, "", "", "имени нет в каталоге"},
        {"bad_host", std::nullopt, Kind::notInCatalog, "", "", ""},
        {"http://", std::nullopt, Kind::notInCatalog, "", "", ""},
        {"", std::nullopt, Kind::notInCatalog, "", "", ""},
        {"youtube.com..", std::nullopt, Kind::notInCatalog, "", "", ""},
    };
    for (const auto& c : cases) {
        // Scheme, path, port, letter case and one trailing dot are stripped, so
        // youtube.com:443/watch gives youtube.com. Two trailing dots, an underscore, a scheme
        // without a host and an empty argument give no host.
        const auto host = hostFromArgument(QString::fromUtf8(c.argument));
        ASSERT_EQ(host, c.host) << c.argument;
        if (!host) continue;
        const PolicyExplanation p = explainPolicy(catalog, routed, *host);
        EXPECT_EQ(p.kind, c.kind) << c.argument;
        EXPECT_EQ(p.serviceID, c.service) << c.argument;
        EXPECT_EQ(p.domain, c.domain) << c.argument;
        // Of all the kinds in the table, tunnel alone may report that the name goes through it.
        EXPECT_EQ(p.throughTunnel(), c.kind == Kind::tunnel) << c.argument;
        EXPECT_THAT(s(policyText(p)), HasSubstr(c.words)) << c.argument;
        EXPECT_EQ(policyJSON(p)["host"].toString().toStdString(), *c.host) << c.argument;
    }
}

// Two routes lead to systemd-resolved: its stub as the first nameserver, or a resolve entry on the
// hosts line of nsswitch. A stub listed second does not count, and neither does a commented-out
// hosts line. With neither text given the answer is no.
TEST(Why, ResolverPathFromResolvConfAndNsswitch) {
    struct Case {
        std::optional<std::string> resolv, nsswitch;
        bool viaResolved;
    } cases[] = {
        {"# stub\nnameserver 127.0.0.53\noptions edns0\n", "hosts: files dns\n", true},
        {"nameserver 127.0.0.54\n", std::nullopt, true},
        {"nameserver 192.168.1.1\nnameserver 127.0.0.53\n", "hosts: files dns\n", false},
        {"nameserver 192.168.1.1\n", "hosts:   files resolve [!UNAVAIL=return] dns\n", true},
        {"nameserver 192.168.1.1\n", "# hosts: files resolve\nhosts: files dns\n", false},
        {std::nullopt, std::nullopt, false},
        {"", "hosts: files myhostname\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(resolverPath(c.resolv, c.nsswitch).viaResolved, c.viaResolved) << *c.resolv;
}

TEST(Why, SystemVerdictNamesTheCauseOfADisagreement) {
    const Catalog catalog = smallCatalog();
    const std::set<std::string, std::less<>> routed{"youtube"};
    const PolicyExplanation tunnel = explainPolicy(catalog, routed, "www.youtube.com");
    const PolicyExplanation direct = explainPolicy(catalog, routed, "example.org");

    // Builds what the system was seen to do: whether lookups reach resolved, the link that
    // answered or the error, and the device the route takes. An outer nullopt for the route means
    // that none was looked up, as after a failed lookup.
    auto observed = [](bool viaResolved, Result<std::string> link, std::optional<Result<std::string>> route) {
        SystemObservation o;
        o.resolver = ResolverPath{viaResolved, viaResolved ? "127.0.0.53" : "10.0.0.1", false};
        o.tunnelDevice = "tavi0";
        o.resolvedLink = std::move(link);
        // An address exists only if the lookup succeeded; it is the one that the remedy for a
        // wrong route puts into its command.
        if (o.resolvedLink) o.address = "198.18.0.80";
        o.routeDevice = std::move(route);
        return o;
    };
    // The error's message, not its name, is what the verdict is expected to quote as the cause.
    const Error noAnswer{"org.freedesktop.resolve1.NoNameServers", 1, "No appropriate name servers"};
    struct Case {
        const char* what;
        // Points at one of the two explanations above, so the same observation can be judged for a
        // name meant for the tunnel and for one meant to go direct.
        const PolicyExplanation* policy;
        SystemObservation observed;
        bool agrees;
        const char* cause;
        const char* remedy;
    } cases[] = {
        {"all in the tunnel", &tunnel, observed(true, "tavi0", Result<std::string>("tavi0")), true, "", ""},
        {"resolv.conf bypasses resolved", &tunnel, observed(false, "tavi0", Result<std::string>("tavi0")), false,
         "/etc/resolv.conf не указывает на заглушку systemd-resolved", "stub-resolv.conf"},
        {"resolved failed", &tunnel, observed(true, std::unexpected(noAnswer), std::nullopt), false,
         "No appropriate name servers", "systemctl status systemd-resolved"},
        {"another link answered", &tunnel, observed(true, "eth0", Result<std::string>("eth0")), false,
         "через eth0, а не через tavi0", "tavictl connect"},
        {"routed elsewhere", &tunnel, observed(true, "tavi0", Result<std::string>("eth0")), false,
         "маршрутизируется через eth0", "ip route get 198.18.0.80"},
        {"a direct name unanswered", &direct, observed(true, std::unexpected(noAnswer), std::nullopt), true, "", ""},
        {"a direct name elsewhere", &direct, observed(false, "eth0", Result<std::string>("eth0")), true, "", ""},
        {"a direct name in the tunnel", &direct, observed(true, "tavi0", Result<std::string>("tavi0")), false,
         "лишний домен маршрутизации", "tavictl connect"},
    };
    for (const auto& c : cases) {
        // A tunnel name agrees only when all of it fits: lookups through resolved, an answer from
        // tavi0 and a route through tavi0. The second row has the right link and route and still
        // fails, for its resolver path. A direct name is judged more loosely: no answer, or one
        // through eth0, is no disagreement; only finding it in the tunnel is.
        const SystemVerdict v = judgeSystem(*c.policy, c.observed);
        EXPECT_EQ(v.agrees, c.agrees) << c.what;
        EXPECT_THAT(s(v.cause), HasSubstr(c.cause)) << c.what;
        EXPECT_THAT(s(v.remedy), HasSubstr(c.remedy)) << c.what;
        const std::string shown = s(systemText(c.observed, v));
        // The printed text has to carry the disagreement heading exactly when the verdict says so,
        // which keeps text and JSON telling the same story.
        if (c.agrees) {
            EXPECT_THAT(shown, Not(HasSubstr("Расхождение"))) << c.what;
        } else {
            EXPECT_THAT(shown, HasSubstr("Расхождение")) << c.what;
        }
        EXPECT_EQ(systemJSON(c.observed, v)["agrees"].toBool(), c.agrees) << c.what;
    }
}

// --- doctor

void expectCheck(const CheckResult& check, bool ok, const char* words, const char* remedy, const char* what) {
    EXPECT_EQ(check.ok, ok) << what;
    const std::string line = s(checkLine(check));
    EXPECT_THAT(line, HasSubstr(ok ? "✓ " : "✗ ")) << what;
    EXPECT_THAT(line, HasSubstr(words)) << what;
    // A passing check has no remedy to show, so that column is compared only on failure; an empty
    // string there matches any line.
    if (!ok) EXPECT_THAT(line, HasSubstr(remedy)) << what;
    // Some service messages in the tables contain a line break, so checkLine has to fold them for
    // the output to stay one line per check.
    EXPECT_EQ(line.find('\n'), std::string::npos) << what << ": one line";
}

TEST(Doctor, GroupMembershipAgainstTheSession) {
    // A group file in the usual form of name, password, id and members. anna and boris are listed
    // in tavivpn, id 994; vera appears only by her own group.
    const std::string groups = "root:x:0:\nusers:x:100:anna\ntavivpn:x:994:anna,boris\nvera:x:1003:\n";
    struct Case {
        const char* what;
        // The group file's text, the user's name, uid and primary gid, then the groups that the
        // running session holds. File and session are compared: boris is listed, but his session
        // holds only 100, so he is told to log in again; vera is not listed, so she gets the
        // usermod command. A primary gid of 994 counts without a listing, and root passes without
        // being a member.
        GroupInputs in;
        bool ok;
        const char* words;
        const char* remedy;
    } cases[] = {
        {"member, session has it", {groups, "anna", 1001, 1001, {100, 994}}, true, "в группе tavivpn", ""},
        {"member, session older", {groups, "boris", 1002, 1002, {100}}, false, "этот сеанс начат до того",
         "Войдите в систему заново"},
        {"outside the group", {groups, "vera", 1003, 1003, {1003}}, false, "vera не входит в группу tavivpn",
         "sudo usermod -aG tavivpn vera"},
        {"primary group", {groups, "vera", 1003, 994, {994}}, true, "в группе tavivpn", ""},
        {"no such group", {std::string("root:x:0:\n"), "anna", 1001, 1001, {}}, false, "Группы tavivpn нет",
         "Переустановите пакет"},
        {"unreadable group file", {std::nullopt, "anna", 1001, 1001, {}}, false, "Группы tavivpn нет", "пакет"},
        {"root", {groups, "root", 0, 0, {0}}, true, "root", ""},
    };
    for (const auto& c : cases) expectCheck(checkGroup(c.in), c.ok, c.words, c.remedy, c.what);
}

// Each check function gets its inputs directly, with no service, bus or keyring behind it, so both
// outcomes of a check sit side by side. Messages passed in as optional text mean failure; nullopt
// means that all went well.
TEST(Doctor, EachCheckPassesOrSaysWhatToDo) {
    const ResolverPath stub{true, "127.0.0.53", false};
    const ResolverPath bypass{false, "10.0.0.1", false};
    const Error noBus{"NSPOSIXErrorDomain", 2, "No such file or directory"};
    struct Case {
        const char* what;
        // Computed while the table is built. For the service check the unit state picks the
        // remedy: not-found leads to a reinstall, failed to the journal, and inactive to the start
        // command that the message brings along.
        CheckResult check;
        bool ok;
        const char* words;
        const char* remedy;
    } cases[] = {
        {"service answers", checkService(std::nullopt, "0.9.1"), true, "отвечает (версия 0.9.1)", ""},
        {"service stopped",
         checkService(QString::fromUtf8("Служба туннеля TaviVPN не запущена.\nЗапустите её: sudo systemctl start "
                                        "tavitunnel.service"),
                      ""),
         false, "tavitunnel недоступна", "sudo systemctl start tavitunnel.service"},
        {"service not installed",
         checkService(QString::fromUtf8("Служба туннеля TaviVPN не запущена."), "", UnitState{"not-found", "inactive"}),
         false, "(tavitunnel.service: not-found)", "apt-get install --reinstall tavivpn"},
        {"service failed",
         checkService(QString::fromUtf8("Служба туннеля TaviVPN не запущена."), "", UnitState{"loaded", "failed"}),
         false, "(tavitunnel.service: failed)", "journalctl -u tavitunnel.service"},
        {"service stopped, systemd says so",
         checkService(QString::fromUtf8("Служба туннеля TaviVPN не запущена.\nЗапустите её: sudo systemctl start "
                                        "tavitunnel.service"),
                      "", UnitState{"loaded", "inactive"}),
         false, "(tavitunnel.service: inactive)", "sudo systemctl start tavitunnel.service"},
        {"agent", checkPolkitAgent({"bash", "polkit-gnome-au"}), true, "polkit-gnome-au", ""},
        {"no agent", checkPolkitAgent({"bash", "tavictl"}), false, "нет агента polkit", "pkttyagent"},
        {"resolved", checkResolvedRunning(true), true, "systemd-resolved работает", ""},
        {"resolved stopped", checkResolvedRunning(false), false, "systemd-resolved не работает",
         "systemctl enable --now systemd-resolved"},
        {"no system bus", checkResolvedRunning(std::unexpected(noBus)), false, "No such file or directory",
         "systemd-resolved"},
        {"stub", checkResolverPath(stub), true, "127.0.0.53", ""},
        {"bypass", checkResolverPath(bypass), false, "nameserver 10.0.0.1", "stub-resolv.conf"},
        {"keyring", checkKeyring(std::nullopt), true, "Связка ключей доступна", ""},
        {"keyring locked", checkKeyring(QString::fromUtf8("Связка ключей заблокирована: разблокируйте её и повторите.")),
         false, "заблокирована", ""},
        {"catalog", checkCatalog(QString::fromUtf8("версия 7, встроенный"), std::nullopt), true, "версия 7, встроенный",
         ""},
        {"no catalog", checkCatalog({}, QString::fromUtf8("Нет сети")), false, "Нет сети", "tavictl services"},
    };
    for (const auto& c : cases) expectCheck(c.check, c.ok, c.words, c.remedy, c.what);
}

// The certificate's validity is compared with the given time, apart from the TLS result. A probe
// that verified still fails with the clock in 2020, because the certificate begins in 2026. A
// refused connection brings no dates, so the connection's own error is shown.
TEST(Doctor, ApiHostJudgedAgainstTheClock) {
    const QDateTime from(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);
    const QDateTime until(QDate(2027, 1, 1), QTime(0, 0), Qt::UTC);
    const TlsProbe good{true, {}, from, until};
    // A clock outside the validity fails verification too; the clock is the cause named.
    const TlsProbe early{false, QStringLiteral("The certificate is not yet valid"), from, until};
    const TlsProbe late{false, QStringLiteral("The certificate has expired"), from, until};
    const TlsProbe refused{false, QStringLiteral("Connection refused"), std::nullopt, std::nullopt};
    // The dates include the time used, so the clock cannot be blamed and the issuer error has to
    // come through.
    const TlsProbe untrusted{false, QStringLiteral("The issuer certificate of a locally looked up certificate could not be found"),
                             from, until};
    // Passed in rather than read from the system, so the result does not change with the day the
    // test runs; it lies inside the one-year validity.
    const QDateTime now(QDate(2026, 12, 17), QTime(5, 0), Qt::UTC);
    struct Case {
        const char* what;
        TlsProbe probe;
        QDateTime now;
        bool ok;
        const char* words;
        const char* remedy;
    } cases[] = {
        {"valid", good, now, true, "действителен до 2027-01-01", ""},
        {"clock behind", early, QDateTime(QDate(2020, 5, 1), QTime(0, 0), Qt::UTC), false,
         "часы системы отстают — сейчас 2020-05-01", "timedatectl set-ntp true"},
        {"clock ahead", late, QDateTime(QDate(2031, 5, 1), QTime(0, 0), Qt::UTC), false, "сертификат истёк 2027-01-01",
         "timedatectl"},
        {"verified but the clock is off", good, QDateTime(QDate(2020, 5, 1), QTime(0, 0), Qt::UTC), false,
         "часы системы отстают", "set-ntp"},
        {"unreachable", refused, now, false, "недоступен по TLS: Connection refused", "подключение к интернету"},
        {"untrusted", untrusted, now, false, "could not be found", "подменяет сертификаты"},
    };
    for (const auto& c : cases)
        expectCheck(checkApiHost(QStringLiteral("api.tavi.test"), c.probe, c.now), c.ok, c.words, c.remedy, c.what);
}

TEST(Doctor, TheTunnelAsTheServiceSetItUp) {
    in_addr resolver{};
    inet_pton(AF_INET, "10.77.0.1", &resolver);
    // The state in which the link check passes: the tunnel's resolver as server, both expected
    // domains marked as routing-only, and the link not the default route for DNS. The variants
    // below each start from a copy of it.
    const LinkDNS good{{resolver}, {{"youtube.com", true}, {"googlevideo.com", true}}, false};
    // A row chooses the device index, the index that the address range is routed through, and the
    // link's DNS state. The range is right when its index equals the device's: 7 and 7 pass, 7 and
    // 2 do not.
    auto inputs = [&](std::optional<unsigned> ifindex, Result<unsigned> range, Result<LinkDNS> link) {
        TunnelInputs in;
        in.device = "tavi0";
        in.ifindex = ifindex;
        in.rangeRoute = range;
        // Held at the tunnel's own index in all rows, so that a failure comes from one of the
        // three arguments.
        in.resolverRoute = 7u;
        in.link = std::move(link);
        in.expectedDomains = {"youtube.com", "googlevideo.com"};
        return in;
    };
    // Drops googlevideo.com, the last domain, while expectedDomains still asks for it; the failing
    // line must name it.
    LinkDNS missing = good;
    missing.domains.pop_back();
    // Two deviations at once: the link check is expected to name both in its single line instead
    // of stopping at the first.
    LinkDNS searchAndDefault = good;
    searchAndDefault.domains[0].routingOnly = false;
    searchAndDefault.defaultRoute = true;
    LinkDNS noServer = good;
    noServer.servers.clear();
    const Error unreachable{"NSPOSIXErrorDomain", 101, "Network is unreachable"};

    struct Case {
        const char* what;
        TunnelInputs in;
        // One entry per expected check, in the order device, range route, link DNS. Without a
        // device the list ends after the first, since the others have nothing to examine; a wrong
        // range route does not keep the DNS check from running.
        std::vector<bool> oks;
        const char* words;  // in the last line
    } cases[] = {
        {"as set", inputs(7, 7u, good), {true, true, true}, "для 2 доменов маршрутизации"},
        {"no device", inputs(std::nullopt, 7u, good), {false}, "устройства tavi0 нет"},
        {"range elsewhere", inputs(7, 2u, good), {true, false, true}, "доменов маршрутизации"},
        {"no route", inputs(7, std::unexpected(unreachable), good), {true, false, true}, "доменов"},
        {"a domain missing", inputs(7, 7u, missing), {true, true, false}, "нет домена googlevideo.com"},
        {"search domain, default route", inputs(7, 7u, searchAndDefault), {true, true, false},
         "домен поиска вместо домена маршрутизации, канал стал маршрутом DNS по умолчанию"},
        {"no server", inputs(7, 7u, noServer), {true, true, false}, "нет DNS 10.77.0.1"},
        {"resolved does not know the link", inputs(7, 7u, std::unexpected(Error{"org.freedesktop.resolve1.NoSuchLink", 1, "Link 7 not known"})),
         {true, true, false}, "Link 7 not known"},
    };
    for (const auto& c : cases) {
        const auto checks = checkTunnel(c.in);
        // Has to be an assertion that ends the test: the loop below indexes oks by the position in
        // checks, and back needs at least one element.
        ASSERT_EQ(checks.size(), c.oks.size()) << c.what;
        for (std::size_t i = 0; i < checks.size(); ++i) EXPECT_EQ(checks[i].ok, c.oks[i]) << c.what << " #" << i;
        // Looks at the last check even where an earlier one failed: in the two range rows these
        // words come from a DNS check that passed.
        EXPECT_THAT(s(checkLine(checks.back())), HasSubstr(c.words)) << c.what;
        // Covers the failures that are not last, whose words the table does not compare; each
        // failing line still needs the dash.
        for (const auto& check : checks)
            if (!check.ok) EXPECT_THAT(s(checkLine(check)), HasSubstr(" — ")) << c.what;
    }
}

// --- report

TEST(Report, PlantedSecretsAndTheAddressAreRemoved) {
    const QString accessKey = QStringLiteral("tvk_9f8e7d6c5b4a39281706f5e4d3c2b1a0");
    const QString session = QStringLiteral("sess-Zq81kLmN02xYpR");
    const QString email = QStringLiteral("Anna.Petrova@example.ru");
    // The key and the token each appear twice, once in a structured field and once in a plain
    // sentence, so removing them only by field name would leave a copy behind.
    const QString planted = QStringLiteral(
        "status: {\"accessKey\":\"%1\",\"note\":\"kept\"}\n"
        "GET /v1/account Authorization: Bearer %2\n"
        "POST /v1/auth/verify {\"challengeId\":\"c-1\",\"code\":\"482913\"}\n"
        "код 551234 из письма; code=771122\n"
        "signed in as anna.petrova@EXAMPLE.RU, other user boris@mail.example.com\n"
        "key in a sentence %1 and the token %2 again\n"
        "Туннель подключён, сервер de-1, 198.18.0.80, версия каталога 7\n")
                                .arg(accessKey, session);
    // The three six-digit codes and the second mail address are not in the list, so redact must
    // find them by itself. The account's own address is passed in one letter case and planted in
    // another, so an exact comparison would miss it.
    const std::string out = s(redact(planted, {accessKey, session, email}));
    // On a failure the whole output is printed, to show what was left in and where.
    for (const char* secret : {"tvk_9f8e7d6c5b4a39281706f5e4d3c2b1a0", "sess-Zq81kLmN02xYpR", "482913", "551234",
                               "771122", "anna.petrova", "Anna.Petrova", "boris@mail.example.com"})
        EXPECT_THAT(out, Not(HasSubstr(secret))) << out;
    // What support needs stays.
    for (const char* kept : {"\"note\":\"kept\"", "/v1/account", "challengeId", "сервер de-1, 198.18.0.80",
                             "версия каталога 7"})
        EXPECT_THAT(out, HasSubstr(kept)) << out;
}

}  // namespace
}  // namespace tavi::cli
