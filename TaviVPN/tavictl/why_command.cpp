// tavictl why HOST: the routing policy's answer for a name and, while the
// tunnel is connected, what the system does with it.

#include <QJsonDocument>

#include <arpa/inet.h>

#include "TaviVPN/app/application_objects.h"
#include "TaviVPN/tavictl/console.h"
#include "TaviVPN/tavictl/diagnostic_commands.h"
#include "TaviVPN/tavictl/exit_codes.h"
#include "TaviVPN/tavictl/routing_explanation.h"
#include "TaviVPN/tavictl/service_access.h"
#include "TaviVPN/tavictl/system_probes.h"
#include "TaviVPN/tavictl/tunnel_routing.h"
#include "platform/vpn/socket_client/socket_vpn_framework.h"

namespace tavi::cli {

namespace {

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

constexpr const char* kTunnelDevice = "tavi0";

// An index of 0 or less gives a dash. A link whose name cannot be found is shown by its number, so
// index 7 becomes "7".
std::string linkName(int ifindex) {
    if (ifindex <= 0) return "—";
    return interfaceName(static_cast<unsigned>(ifindex)).value_or(std::to_string(ifindex));
}

// Each probe feeds the next: the name's IPv4 addresses come first, then the route to one of them.
// When resolving fails or finds nothing, the error goes into resolvedLink and the address and
// route keep their defaults.
SystemObservation observe(const std::string& host) {
    SystemObservation o;
    o.resolver = resolverPath(readTextFile("/etc/resolv.conf"), readTextFile("/etc/nsswitch.conf"));
    o.tunnelDevice = kTunnelDevice;
    const auto answer = resolveWithResolved(host);
    if (!answer) {
        o.resolvedLink = std::unexpected(answer.error());
        return o;
    }
    // An empty list arrives as a success, so it is turned into an error here; front() below needs
    // at least one address.
    if (answer->addresses.empty()) {
        o.resolvedLink = std::unexpected(Error{"TaviVPN", 1, text("нет адресов IPv4").toStdString()});
        return o;
    }
    const auto& first = answer->addresses.front();
    o.resolvedLink = linkName(first.ifindex);
    o.address = addressText(first.address);
    const auto route = routeInterface(first.address);
    if (route) {
        o.routeDevice = Result<std::string>(linkName(static_cast<int>(*route)));
    } else {
        // A failed route lookup is stored beside the link and address already found, so those can
        // still be shown.
        o.routeDevice = Result<std::string>(std::unexpected(route.error()));
    }
    return o;
}

// Needs a command registered under the name "why", because the help text is looked up by that
// name.
int misuse(const QString& message) {
    printError(message + "\n\n" + commandHelp(*findCommand(QStringLiteral("why"))));
    return kExitUsage;
}

}  // namespace

QCoro::Task<int> why(Context c, QStringList args) {
    // Removing the flag wherever it stands lets both "--json HOST" and "HOST --json" leave exactly
    // one argument for the size check.
    const bool json = args.removeAll("--json") > 0;
    if (args.size() != 1) co_return misuse(text("Укажите имя хоста или адрес URL."));
    const auto host = hostFromArgument(args[0]);
    if (!host) co_return misuse(text("«%1» — не имя хоста.").arg(args[0]));

    // The running tunnel's configuration, when the service answers; without
    // it the policy is still told, over the catalog the application holds.
    const std::optional<QString> problem = co_await serviceProblem(c.framework);
    VPNController& vpn = c.app.vpn();
    // This must finish before tunnelRouting, which reads the controller's manager to find the
    // running configuration.
    if (!problem) co_await vpn.loadManager();
    const auto routing = tunnelRouting(c.app);
    if (!routing) {
        printError(c.app.model().catalogError().value_or(text("Каталог сервисов недоступен")));
        co_return kExitFailure;
    }
    const PolicyExplanation policy = explainPolicy(routing->catalog, routing->enabledServices, *host);
    // The system is probed only when the service answered and the status is exactly connected; a
    // tunnel still connecting gets the policy answer alone.
    const bool connected = !problem && vpn.status() == vpn::VPNStatus::connected;

    std::optional<SystemObservation> observed;
    std::optional<SystemVerdict> verdict;
    if (connected) {
        observed = observe(*host);
        verdict = judgeSystem(policy, *observed);
    }

    if (json) {
        QJsonObject out = policyJSON(policy);
        out["catalog"] = routing->source;
        out["connected"] = connected;
        // The key is present in both cases: null means the system was not probed. observed and
        // verdict are set together, so testing one covers both.
        out["system"] = observed ? QJsonValue(systemJSON(*observed, *verdict)) : QJsonValue();
        printLine(QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact)));
    } else {
        printLine(text("Имя: ") + QString::fromStdString(policy.host));
        printLine(text("Каталог: ") + routing->source);
        printLine(policyText(policy));
        if (observed) {
            printLine(systemText(*observed, *verdict));
        } else if (problem) {
            printLine(text("Служба туннеля недоступна, поэтому что делает система, не проверено."));
        } else {
            printLine(text("Туннель не подключён: сейчас всё идёт напрямую."));
        }
    }
    // Without a verdict the policy answer alone counts as success. Only a system that disagrees
    // with the policy gives the failure status, after the full report has been printed.
    co_return verdict && !verdict->agrees ? kExitFailure : kExitOK;
}

}  // namespace tavi::cli
