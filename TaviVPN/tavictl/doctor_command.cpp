// tavictl doctor: every check that can be made without root, one line each.

#include <QDateTime>
#include <QSslCertificate>
#include <QSslSocket>
#include <QUrl>

#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TaviCore/api_configuration.h"
#include "TaviVPN/app/application_objects.h"
#include "TaviVPN/tavictl/console.h"
#include "TaviVPN/tavictl/diagnostic_commands.h"
#include "TaviVPN/tavictl/doctor_checks.h"
#include "TaviVPN/tavictl/exit_codes.h"
#include "TaviVPN/tavictl/keyring_check.h"
#include "TaviVPN/tavictl/service_access.h"
#include "TaviVPN/tavictl/tunnel_routing.h"
#include "TaviVPN/vpn/main_thread.h"
#include "platform/vpn/socket_client/socket_vpn_framework.h"

namespace tavi::cli {

namespace {

// Ten seconds, passed to a wait that blocks the thread. The hosts are probed one after another, so
// their waits add up.
constexpr int kTlsTimeoutMs = 10'000;

// Collects both sides that checkGroup compares: the group file as it is now and the groups this
// process really holds.
GroupInputs groupInputs() {
    GroupInputs in;
    in.groupFile = readTextFile("/etc/group");
    in.uid = ::getuid();
    in.primaryGroup = ::getgid();
    // A uid without a passwd entry is shown as its number, for example "1000".
    if (const passwd* pw = ::getpwuid(in.uid)) in.user = pw->pw_name;
    else in.user = std::to_string(in.uid);
    // With a size of 0 getgroups only returns the count; the second call fills the vector sized
    // from it.
    const int count = ::getgroups(0, nullptr);
    in.processGroups.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count > 0) ::getgroups(count, in.processGroups.data());
    // POSIX leaves open whether getgroups includes the effective group, so it is added explicitly;
    // a duplicate does not matter to the search in checkGroup.
    in.processGroups.push_back(::getegid());
    return in;
}

// Command names of this user's processes.
std::vector<std::string> ownProcessNames() {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code given, a /proc that cannot be opened produces an empty loop instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename();
        // Only all-digit entries of /proc are processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st{};
        // A process may end between the listing and this call; it is then skipped, as are the
        // processes of other users.
        if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

TlsProbe probeTls(const QString& host) {
    TlsProbe probe;
    QSslSocket socket;
    socket.connectToHostEncrypted(host, 443);
    // False covers a refused connection, a timeout and a rejected certificate alike; the code
    // below works out which text to report.
    probe.verified = socket.waitForEncrypted(kTlsTimeoutMs);
    QSslCertificate certificate = socket.peerCertificate();
    if (!probe.verified) {
        const auto errors = socket.sslHandshakeErrors();
        QStringList texts;
        for (const auto& e : errors) {
            texts << e.errorString();
            // After a failure the socket may hold no peer certificate. The first error that
            // carries one supplies the dates, so checkApiHost can still blame the clock.
            if (certificate.isNull() && !e.certificate().isNull()) certificate = e.certificate();
        }
        // Without handshake errors, as when the host cannot be reached, the socket's general error
        // is used.
        probe.error = texts.isEmpty() ? socket.errorString() : texts.join(QStringLiteral("; "));
    }
    if (!certificate.isNull()) {
        probe.notBefore = certificate.effectiveDate();
        probe.notAfter = certificate.expiryDate();
    }
    socket.abort();
    return probe;
}

TunnelInputs tunnelInputs(ApplicationObjects& app) {
    TunnelInputs in;
    in.device = "tavi0";
    in.ifindex = interfaceIndex(in.device);
    // in_addr holds network byte order, hence htonl. The bytes C6 12 00 01 are 198, 18, 0 and 1.
    in.rangeRoute = routeInterface(in_addr{htonl(0xC6120001)});     // 198.18.0.1
    in.resolverRoute = routeInterface(in_addr{htonl(0x0A4D0001)});  // 10.77.0.1
    // Without the device the link keeps its default error, which checkTunnel does not reach
    // because it returns first.
    if (in.ifindex) in.link = resolvedLink(static_cast<int>(*in.ifindex));
    if (const auto routing = tunnelRouting(app))
        for (const auto& s : routing->catalog.services)
            if (s.direction == Direction::international && routing->enabledServices.contains(s.id))
                in.expectedDomains.insert(in.expectedDomains.end(), s.domains.begin(), s.domains.end());
    return in;
}

QString apiHost(const std::string& url) { return QUrl(QString::fromStdString(url)).host(); }

}  // namespace

QCoro::Task<std::vector<CheckResult>> doctorChecks(Context c) {
    std::vector<CheckResult> checks;

    using Reply = Result<vpn::SocketVPNFramework::HelloReply>;
    vpn::SocketVPNFramework& framework = c.framework;
    // hello() reports through a callback; MainThreadCompletion makes that awaitable, so the
    // coroutine goes on once the reply is there.
    MainThreadCompletion<Reply> hello{[&framework](auto done) { framework.hello(std::move(done)); }};
    const Reply reply = co_await hello;
    std::optional<QString> serviceProblem;
    std::optional<UnitState> unit;
    if (!reply) {
        serviceProblem = serviceProblemText(reply.error(), framework.socketPath());
        // Where systemd answers (not in a bare namespace), its view of the unit.
        if (auto state = systemdUnitState("tavitunnel.service")) unit = *state;
    }
    checks.push_back(checkService(serviceProblem, reply ? reply->version : std::string(), unit));
    checks.push_back(checkGroup(groupInputs()));
    checks.push_back(checkPolkitAgent(ownProcessNames()));
    checks.push_back(checkResolvedRunning(systemBusNameHasOwner("org.freedesktop.resolve1")));
    checks.push_back(checkResolverPath(resolverPath(readTextFile("/etc/resolv.conf"), readTextFile("/etc/nsswitch.conf"))));
    checks.push_back(checkKeyring(keyringProblem()));
    // Both the base and the fallback host get a verdict, so either one failing makes doctor fail.
    for (const auto& url : {APIConfiguration::baseURL(), APIConfiguration::fallbackURL()}) {
        const QString host = apiHost(url);
        checks.push_back(checkApiHost(host, probeTls(host), QDateTime::currentDateTimeUtc()));
    }
    checks.push_back(checkCatalog(heldCatalogText(c.app), c.app.model().catalogError()));

    VPNController& vpn = c.app.vpn();
    // The manager is loaded before its status is read, and only if the service answered. A tunnel
    // that is not connected adds no lines and is therefore no failure.
    if (reply) {
        co_await vpn.loadManager();
        if (vpn.status() == vpn::VPNStatus::connected)
            for (auto& check : checkTunnel(tunnelInputs(c.app))) checks.push_back(std::move(check));
    }
    co_return checks;
}

QCoro::Task<int> doctor(Context c, QStringList args) {
    if (!args.isEmpty()) {
        printError(commandHelp(*findCommand(QStringLiteral("doctor"))));
        co_return kExitUsage;
    }
    const std::vector<CheckResult> checks = co_await doctorChecks(c);
    bool allPass = true;
    for (const auto& check : checks) {
        printLine(checkLine(check));
        // No early exit: every line is printed, and a single failure is enough for kExitFailure.
        allPass = allPass && check.ok;
    }
    co_return allPass ? kExitOK : kExitFailure;
}

}  // namespace tavi::cli
