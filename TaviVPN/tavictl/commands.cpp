/*
 * Runs the tavictl commands as coroutines over the application's account, catalog and VPN objects,
 * and holds the table from which dispatch, usage and help are produced. runCommand finds a name in
 * that table and awaits its handler, whose result is the process exit code. Account commands first
 * wait for the account controller to be idle, and tunnel commands first ask serviceProblem; tunnel
 * state is read after loadManager has been awaited. Controllers report failure through message()
 * or errorMessage(), so handlers read those after an operation and turn them into stderr text.
 * statusJSON builds the same object as status --json, and settle waits out background work begun
 * at creation.
 */
#include "TaviVPN/tavictl/commands.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>

#include "TaviCore/catalog.h"
#include "TaviVPN/app/application_objects.h"
#include "TaviVPN/tavictl/console.h"
#include "TaviVPN/tavictl/diagnostic_commands.h"
#include "TaviVPN/tavictl/exit_codes.h"
#include "TaviVPN/tavictl/keyring_check.h"
#include "TaviVPN/tavictl/service_access.h"
#include "TaviVPN/vpn/main_thread.h"
#include "platform/vpn/socket_client/socket_vpn_framework.h"
#include "shared/server_tables.h"

namespace tavi::cli {

using namespace std::chrono_literals;

namespace {

// The 25 s of margin let the start's own failure arrive, with its reason, before waitForStatus
// gives up.
constexpr auto kTunnelOutcomeTimeout = 90s;  // a start fails after at most ~65 s of silence
// Longest single wait for a status signal. Without this bound a silent tunnel would hold up both
// the progress tick and the deadline check.
constexpr auto kPoll = 200ms;

QString text(const char* utf8) { return QString::fromUtf8(utf8); }
// A string_view need not end in a null byte, so its length is passed along.
QString text(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

// What `connect --server` accepts.
QStringList serverChoiceList() {
    // connect checks its argument against this list and the command table prints it in the usage
    // line, so both follow serverChoices().
    QStringList choices;
    for (const auto id : serverChoices()) choices << text(id);
    return choices;
}

// The window's texts for the same situations.
const char* const kInUseText = "Для изменения доступа отключите TaviVPN.";
const char* const kNextConnectionText = "Выбор применится при следующем подключении.";
const char* const kSignInText = "Войдите по email: tavictl login EMAIL";

// The account controller drops operations while one runs (the refresh it
// starts on creation among them): wait for it to be idle first.
QCoro::Task<> accountIdle(AccountController& account) {
    while (account.busy()) co_await qCoro(&account, &AccountController::busyChanged, 1000ms);
}

// True as soon as the status is one of `wanted`, false at the timeout. The status is read before
// each wait, so a state reached before the call needs no signal to be noticed. `wanted` is taken
// by value so that the coroutine frame owns it across suspensions.
QCoro::Task<bool> waitForStatus(VPNController& vpn, std::vector<vpn::VPNStatus> wanted,
                                std::chrono::seconds timeout, Progress* progress) {
    // The steady clock keeps the timeout right when the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto nextTick = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto s : wanted)
            if (vpn.status() == s) co_return true;
        // Wakes on the signal or after 200 ms, whichever comes first. The result is not needed,
        // because the loop reads the status again.
        co_await qCoro(&vpn, &VPNController::statusChanged, std::chrono::milliseconds(kPoll));
        if (progress && std::chrono::steady_clock::now() >= nextTick) {
            progress->tick();
            // Steps from the planned time, not from now, so late wake-ups do not add up: a tick
            // due at 1.0 s and made at 1.15 s still leaves the next one due at 2.0 s.
            nextTick += 1s;
        }
    }
    co_return false;
}

// Returns the exit code so that a handler can print and leave in one statement, as in co_return
// fail(...).
int fail(const QString& message) {
    printError(message);
    return kExitFailure;
}

// Wrong arguments: the command's usage on stderr, exit 2.
int misuse(const char* command, const QString& message = {}) {
    // `command` must be a name from the table: the result of findCommand is dereferenced without a
    // null check. A message, if given, stands above the help with a blank line between.
    printError((message.isEmpty() ? QString() : message + "\n\n") + commandHelp(*findCommand(command)));
    return kExitUsage;
}

QString serverName(const QString& id) { return text(serverDisplayName(id.toStdString())); }

// The server of the saved configuration, which the running tunnel was
// started with (the stored choice may have changed since).
std::optional<QString> configuredServer(const VPNController& vpn) {
    // Any gap on the way (no manager, no configuration, no "serverID", a value that is not a
    // string) ends in nullopt, and the callers then fall back on the stored choice.
    const auto manager = vpn.manager();
    const auto protocol = manager ? manager->protocolConfiguration() : std::nullopt;
    if (!protocol || !protocol->providerConfiguration) return std::nullopt;
    const auto it = protocol->providerConfiguration->find("serverID");
    if (it == protocol->providerConfiguration->end()) return std::nullopt;
    // The configuration's values are a variant. get_if gives null for another type, where std::get
    // would throw.
    const auto* id = std::get_if<std::string>(&it->second);
    return id ? std::optional(QString::fromStdString(*id)) : std::nullopt;
}

// Why the last tunnel ended, as the framework kept it; none when it ended
// without an error.
QCoro::Task<Result<std::optional<Error>>> lastDisconnectError(VPNController& vpn) {
    const auto manager = vpn.manager();
    const auto connection = manager ? manager->connection() : nullptr;
    // No connection counts as "ended without an error", not as a failed fetch.
    if (!connection) co_return std::optional<Error>();
    using Reply = Result<std::optional<Error>>;
    // Turns the callback call into something that can be awaited. `fetch` is a named local, so it
    // stays in the coroutine frame until the reply is in.
    MainThreadCompletion<Reply> fetch{[connection](auto done) { connection->fetchLastDisconnectError(std::move(done)); }};
    co_return co_await fetch;
}

// Three cases: the fetch itself failed, which gives a "reason unknown" line with the fetch's
// error; an error was kept, which gives its description; no error, which gives an empty string.
// Callers test for empty: printStatus leaves the line out and connectTunnel shows the status text
// instead.
QString errorLine(const Result<std::optional<Error>>& error) {
    if (!error) return text("Причина неизвестна: %1").arg(QString::fromStdString(error.error().localizedDescription));
    return *error ? QString::fromStdString((*error)->localizedDescription) : QString();
}

// Changing access revokes or registers this machine's key, which the
// running tunnel uses: refused while the tunnel is in use, as in the window.
QCoro::Task<bool> tunnelInUse(VPNController& vpn) {
    // The load is awaited first so that isActive() answers from the loaded manager and not from
    // the controller's initial state.
    co_await vpn.loadManager();
    co_return vpn.isActive();
}

bool isThisDeviceListed(const AccountController& account) {
    const QString self = account.accountDeviceID();
    // Without an ID of its own this machine matches nothing, not even a row whose ID is empty.
    if (self.isEmpty()) return false;
    for (const auto& d : account.devices())
        if (d.id == self) return true;
    return false;
}

// A failure of the refresh begun at creation (the server's text for an
// expired session) is what the user needs to see, not a generic sign-in hint.
std::optional<int> signedInOrFail(const AccountController& account) {
    // nullopt means go on. A value means the error is already printed and the caller has just to
    // return it.
    if (account.session() && account.account()) return std::nullopt;
    return fail(account.message().value_or(text(kSignInText)));
}

// Asks for a code, then reads codes from the terminal until one is accepted or the attempt cannot
// go on.
QCoro::Task<int> login(Context c, QStringList args) {
    if (args.size() != 1) co_return misuse("login", text("Укажите email."));
    AccountController& account = c.app.account();
    co_await accountIdle(account);
    if (account.session() && account.account()) {
        const QString email = account.account()->email;
        // Case is ignored, so the same address typed in capitals counts as already signed in and
        // exits with success, with no new code requested.
        if (email.compare(args[0], Qt::CaseInsensitive) == 0) {
            printLine(text("Вход уже выполнен: %1.").arg(email));
            co_return kExitOK;
        }
        co_return fail(text("Вход уже выполнен: %1. Чтобы войти с другим email, сначала выполните tavictl logout.")
                           .arg(email));
    }
    // Signing in also registers this device, so a tunnel in use stops the command here, before a
    // code is requested.
    const bool inUse = co_await tunnelInUse(c.app.vpn());
    if (inUse) co_return fail(text(kInUseText));
    // This device's access key is kept in the keyring. Checking it now avoids asking for a code
    // when the key could not be stored afterwards.
    if (auto problem = keyringProblem()) co_return fail(*problem);

    co_await account.requestCode(args[0]);
    if (account.message()) co_return fail(*account.message());
    // The request can end with neither a message nor a challenge. The loop below needs a challenge
    // to verify against, so login stops here.
    if (!account.challengeID()) co_return fail(text("Код уже отправлен, запросите новый чуть позже"));
    printLine(text("Код отправлен на %1.").arg(args[0]));

    while (true) {
        const auto line = readLine(text("Код из письма: "));
        // End of input ends the command. Treating it like an empty line would ask forever once
        // stdin is closed.
        if (!line) co_return fail(text("Код не введён"));
        // Trimmed before the length check, so six characters pasted with a space on either side (8
        // in all) still pass as 6.
        const QString code = line->trimmed();
        if (code.isEmpty()) continue;
        // As the window's "Войти": only a code of exactly 6 characters is sent.
        if (code.size() != 6) {
            printError(text("Код — 6 символов из письма."));
            continue;
        }
        co_await account.verifyCode(code);
        // No message means the code was accepted. Otherwise typing again makes sense just while no
        // account is set and the challenge still stands; in other cases the message below ends the
        // command.
        if (!account.message()) break;
        // A refused code keeps the challenge: the user may type it again.
        if (account.account() || !account.challengeID()) co_return fail(*account.message());
        printError(*account.message());
    }
    // Prefers the address as the account has it and falls back on the typed one when no account is
    // set.
    printLine(text("Вход выполнен: %1").arg(account.account() ? account.account()->email : args[0]));
    printLine(text("Это устройство подключено к аккаунту."));
    co_return kExitOK;
}

QCoro::Task<int> registerDevice(Context c, QStringList args) {
    if (!args.isEmpty()) co_return misuse("register");
    AccountController& account = c.app.account();
    co_await accountIdle(account);
    if (auto failed = signedInOrFail(account)) co_return *failed;
    // Tested before the tunnel and keyring checks, so repeating the command succeeds even while
    // the tunnel is in use.
    if (isThisDeviceListed(account)) {
        printLine(text("Это устройство уже подключено к аккаунту."));
        co_return kExitOK;
    }
    const bool inUse = co_await tunnelInUse(c.app.vpn());
    if (inUse) co_return fail(text(kInUseText));
    if (auto problem = keyringProblem()) co_return fail(*problem);
    co_await account.connectThisDevice();
    if (account.message()) co_return fail(*account.message());
    printLine(text("Это устройство подключено к аккаунту."));
    co_return kExitOK;
}

QCoro::Task<int> logout(Context c, QStringList args) {
    if (!args.isEmpty()) co_return misuse("logout");
    AccountController& account = c.app.account();
    co_await accountIdle(account);
    // Looks at the session alone, not at the account as signedInOrFail does, so a session whose
    // account did not load can still be signed out. Having no session is success, which makes the
    // command repeatable.
    if (!account.session()) {
        printLine(text("Вход не выполнен."));
        co_return kExitOK;
    }
    const bool inUse = co_await tunnelInUse(c.app.vpn());
    if (inUse) co_return fail(text(kInUseText));
    co_await account.signOut();
    if (account.message()) co_return fail(*account.message());
    printLine(text("Вы вышли из аккаунта."));
    co_return kExitOK;
}

QCoro::Task<int> devices(Context c, QStringList args) {
    if (!args.isEmpty()) co_return misuse("devices");
    AccountController& account = c.app.account();
    co_await accountIdle(account);
    if (auto failed = signedInOrFail(account)) co_return *failed;
    // signedInOrFail looks at the message just when the session or account is missing. A message
    // beside a present account is caught here, so the list is not printed as if the refresh had
    // gone well.
    if (account.message()) co_return fail(*account.message());
    if (account.devices().isEmpty()) printLine(text("Устройств нет."));
    const QString self = account.accountDeviceID();
    for (const auto& d : account.devices())
        printLine(QStringLiteral("%1  %2%3").arg(d.id, d.name, d.id == self ? text("  (это устройство)") : QString()));
    if (!isThisDeviceListed(account))
        printLine(text("Это устройство не подключено к аккаунту: tavictl register"));
    co_return kExitOK;
}

QCoro::Task<int> revoke(Context c, QStringList args) {
    if (args.size() != 1) co_return misuse("revoke", text("Укажите устройство."));
    AccountController& account = c.app.account();
    co_await accountIdle(account);
    if (auto failed = signedInOrFail(account)) co_return *failed;
    // The tunnel check applies to this machine's own device. Another device can be revoked while
    // the tunnel runs here, since the tunnel does not use its key.
    if (args[0] == account.accountDeviceID()) {
        const bool inUse = co_await tunnelInUse(c.app.vpn());
        if (inUse) co_return fail(text(kInUseText));
    }
    co_await account.revokeDevice(args[0]);
    if (account.message()) co_return fail(*account.message());
    printLine(text("Устройство отозвано."));
    co_return kExitOK;
}

QCoro::Task<int> services(Context c, QStringList args) {
    if (!args.isEmpty()) co_return misuse("services");
    AppModel& model = c.app.model();
    co_await model.refreshCatalog();
    // The test is for a catalog, not for an error: if the refresh failed but a catalog is still
    // held, that one is listed. The error text is used when there is none.
    if (!model.catalog()) co_return fail(model.catalogError().value_or(text("Каталог сервисов недоступен")));
    // Groups by direction in the order of allCases and keeps the catalog's order inside a group. A
    // direction with no services still gets its heading.
    for (const Direction d : direction::allCases) {
        printLine(QString::fromUtf8(direction::title(d).data(), direction::title(d).size()) + ":");
        for (const auto& s : model.catalog()->services)
            if (s.direction == d)
                printLine(QStringLiteral("  %1 (%2)").arg(QString::fromStdString(s.name), QString::fromStdString(s.id)));
    }
    co_return kExitOK;
}

// These names are the "status" value in the JSON, so changing one breaks scripts that read it; the
// user's wording is in statusText().
const char* statusName(vpn::VPNStatus status) {
    switch (status) {
        case vpn::VPNStatus::invalid: return "invalid";
        case vpn::VPNStatus::disconnected: return "disconnected";
        case vpn::VPNStatus::connecting: return "connecting";
        case vpn::VPNStatus::connected: return "connected";
        case vpn::VPNStatus::reasserting: return "reasserting";
        case vpn::VPNStatus::disconnecting: return "disconnecting";
    }
    // Reached just for a value outside the enumerators. With no default in the switch, the
    // compiler can warn when a new status is left out.
    return "invalid";
}

// What both output forms show, gathered once so that the text and the JSON agree on server and
// error.
struct StatusView {
    QString server;                   // the running tunnel's, else the stored choice
    std::optional<QString> nextServer;  // a different stored choice while the tunnel is in use
    Result<std::optional<Error>> lastError = std::optional<Error>();
};

StatusView statusView(Context c, Result<std::optional<Error>> lastError) {
    VPNController& vpn = c.app.vpn();
    const QString chosen = c.app.model().internationalServer();
    StatusView view{chosen, std::nullopt, std::move(lastError)};
    // While the tunnel is not in use, the saved configuration is ignored: the stored choice is
    // what the next connection will take.
    if (vpn.isActive()) {
        if (const auto running = configuredServer(vpn)) view.server = *running;
        // With the tunnel on server A and B stored, server is A and nextServer is B. If the two
        // match, or the configuration names no server, nextServer stays empty.
        if (view.server != chosen) view.nextServer = chosen;
    }
    return view;
}

void printStatus(Context c, const StatusView& view) {
    VPNController& vpn = c.app.vpn();
    printLine(text("Статус: %1").arg(vpn.statusText()));
    printLine(text("Сервер: %1").arg(serverName(view.server)));
    if (view.nextServer)
        printLine(text("Выбран: %1. %2").arg(serverName(*view.nextServer), text(kNextConnectionText)));
    // Rates have a meaning just while connected. Until the first sample is in, a dash stands in
    // their place, so a missing measurement does not read as zero.
    if (vpn.status() == vpn::VPNStatus::connected) {
        const QString dash = text("—");
        printLine(text("Загрузка: %1 Мбит/с").arg(vpn.hasTrafficSample() ? formatMbps(vpn.downloadMbps()) : dash));
        printLine(text("Отдача: %1 Мбит/с").arg(vpn.hasTrafficSample() ? formatMbps(vpn.uploadMbps()) : dash));
    }
    if (const QString last = errorLine(view.lastError); !last.isEmpty())
        printLine(text("Последняя ошибка: %1").arg(last));
    if (vpn.errorMessage()) printLine(*vpn.errorMessage());
}

QJsonObject statusObject(Context c, const StatusView& view) {
    VPNController& vpn = c.app.vpn();
    // Keys set in this function are present in each result, with null where nothing applies, so a
    // reader need not test whether a key exists.
    QJsonObject out{{"status", statusName(vpn.status())},
                    {"statusText", vpn.statusText()},
                    {"server", view.server},
                    {"nextServer", view.nextServer ? QJsonValue(*view.nextServer) : QJsonValue()}};
    const bool rates = vpn.status() == vpn::VPNStatus::connected && vpn.hasTrafficSample();
    out["downloadMbps"] = rates ? QJsonValue(vpn.downloadMbps()) : QJsonValue();
    out["uploadMbps"] = rates ? QJsonValue(vpn.uploadMbps()) : QJsonValue();
    // Two layers are tested: the Result says whether the fetch worked, the optional inside it
    // whether there was an error. The outcome is an object with domain, code and description, an
    // object with "unknown", or null.
    if (view.lastError && *view.lastError) {
        const Error& e = **view.lastError;
        out["lastError"] = QJsonObject{{"domain", QString::fromStdString(e.domain)},
                                       {"code", static_cast<qint64>(e.code)},
                                       {"description", QString::fromStdString(e.localizedDescription)}};
    } else if (!view.lastError) {
        out["lastError"] = QJsonObject{{"unknown", QString::fromStdString(view.lastError.error().localizedDescription)}};
    } else {
        out["lastError"] = QJsonValue();
    }
    return out;
}

void printStatusJSON(Context c, const StatusView& view) {
    // The compact form has no line breaks, so one status is one line of output.
    printLine(QString::fromUtf8(QJsonDocument(statusObject(c, view)).toJson(QJsonDocument::Compact)));
}

QCoro::Task<int> status(Context c, QStringList args) {
    // removeAll takes the flags at any position and more than once. Whatever remains afterwards is
    // an unknown argument and counts as misuse.
    const bool watch = args.removeAll("--watch") > 0;
    const bool json = args.removeAll("--json") > 0;
    if (!args.isEmpty() || (watch && json)) co_return misuse("status");
    const std::optional<QString> problem = co_await serviceProblem(c.framework);
    if (problem) co_return fail(*problem);
    VPNController& vpn = c.app.vpn();
    co_await vpn.loadManager();
    // Rates need two samples a second apart.
    if (vpn.status() == vpn::VPNStatus::connected && !vpn.hasTrafficSample())
        co_await qCoro(&vpn, &VPNController::hasTrafficSampleChanged, 3000ms);
    // Without --watch the body runs once. With it the loop has no exit of its own, so the exit
    // code below belongs to the one-shot forms.
    while (true) {
        Result<std::optional<Error>> last = std::optional<Error>();
        // Asked for just while the tunnel is not in use, so an earlier run's error is not shown
        // beside a live connection. `last` starts empty in each round for the same reason.
        if (!vpn.isActive()) last = co_await lastDisconnectError(vpn);
        const StatusView view = statusView(c, std::move(last));
        if (json) {
            printStatusJSON(c, view);
        } else {
            printStatus(c, view);
        }
        if (!watch) break;
        co_await QCoro::sleepFor(1s);
        printLine(QString());
    }
    // Success means connected and nothing else: connecting and reasserting also give the "not
    // connected" code.
    co_return vpn.status() == vpn::VPNStatus::connected ? kExitOK : kExitNotConnected;
}

// Stores the server choice if one is given, starts the tunnel and waits for an outcome. Both
// "--server ID" and "--server=ID" are accepted.
QCoro::Task<int> connectTunnel(Context c, QStringList args) {
    std::optional<QString> server;
    if (args.size() == 2 && args[0] == "--server") {
        server = args[1];
    } else if (args.size() == 1 && args[0].startsWith("--server=")) {
        // "--server=" is 9 characters long, so this keeps what follows it.
        server = args[0].mid(9);
    } else if (!args.isEmpty()) {
        co_return misuse("connect");
    }
    // Checked before anything is stored, so a mistyped server leaves the saved choice as it was.
    if (server && !serverChoiceList().contains(*server))
        co_return misuse("connect",
                         text("Неизвестный сервер «%1». Доступны: %2").arg(*server, serverChoiceList().join(", ")));
    // A stopped service is started by the activation below.
    const std::optional<QString> problem = co_await serviceProblem(c.framework, ServiceNeed::startable);
    if (problem) co_return fail(*problem);

    AppModel& model = c.app.model();
    VPNController& vpn = c.app.vpn();
    // Stored before the tunnel's state is known, so the choice stays even when this run ends
    // without connecting.
    if (server) model.setInternationalServer(*server);
    co_await vpn.loadManager();
    if (vpn.isActive()) {
        // The choice is stored, as the window's server list does; the running
        // tunnel keeps its server.
        const QString running = configuredServer(vpn).value_or(model.internationalServer());
        // The note appears when the running server and the stored one differ. If the configuration
        // names no server, `running` is the stored choice itself and no note is added.
        const QString note = running != model.internationalServer() ? "\n" + text(kNextConnectionText) : QString();
        if (vpn.status() == vpn::VPNStatus::connected) {
            printLine(text("Уже подключено (сервер: %1).").arg(serverName(running)) + note);
            co_return kExitOK;
        }
        // A tunnel that is in use but not connected, for instance still connecting, is reported as
        // a failure and is not waited for.
        co_return fail(text("Туннель сейчас занят: %1").arg(vpn.statusText()) + note);
    }

    Progress progress(text("Подключаемся…"));
    // Clears an older error, so the check after toggleConnection sees just what this attempt
    // reported.
    vpn.setErrorMessage(std::nullopt);
    // The same call starts and stops the tunnel. It starts it here because isActive() was false
    // above.
    co_await vpn.toggleConnection(model.internationalServer(), model);
    if (vpn.errorMessage()) {
        progress.finish();
        co_return fail(*vpn.errorMessage());
    }
    // (Named, not braced in the call: g++ 12 cannot keep a braced temporary
    // across co_await.)
    const std::vector<vpn::VPNStatus> outcomes{vpn::VPNStatus::connected, vpn::VPNStatus::disconnected,
                                               vpn::VPNStatus::invalid};
    // The result is not used: a timeout and a failed start both show in the status check below.
    co_await waitForStatus(vpn, outcomes, kTunnelOutcomeTimeout, &progress);
    progress.finish();
    if (vpn.status() != vpn::VPNStatus::connected) {
        const Result<std::optional<Error>> last = co_await lastDisconnectError(vpn);
        const QString why = errorLine(last);
        // When no error was kept, as can happen after a timeout, the current status is given as
        // the reason.
        co_return fail(text("Туннель не установлен: %1").arg(why.isEmpty() ? vpn.statusText() : why));
    }
    // Names the server in the saved configuration, which the tunnel was started with, and falls
    // back on the stored choice.
    printLine(text("Подключено (сервер: %1).").arg(serverName(configuredServer(vpn).value_or(model.internationalServer()))));
    co_return kExitOK;
}

QCoro::Task<int> disconnectTunnel(Context c, QStringList args) {
    if (!args.isEmpty()) co_return misuse("disconnect");
    const std::optional<QString> problem = co_await serviceProblem(c.framework);
    if (problem) co_return fail(*problem);
    AppModel& model = c.app.model();
    VPNController& vpn = c.app.vpn();
    co_await vpn.loadManager();
    // Nothing to stop is success, so the command can be repeated. The check also keeps
    // toggleConnection below from starting a tunnel.
    if (!vpn.isActive()) {
        printLine(vpn.statusText());
        co_return kExitOK;
    }
    Progress progress(text("Отключаемся…"));
    co_await vpn.toggleConnection(model.internationalServer(), model);
    const std::vector<vpn::VPNStatus> stopped{vpn::VPNStatus::disconnected, vpn::VPNStatus::invalid};
    // Here the wait's result decides: a tunnel that has not stopped within 30 s is a failure, and
    // the user sees the state it is in.
    const bool done = co_await waitForStatus(vpn, stopped, 30s, &progress);
    progress.finish();
    if (!done) co_return fail(text("Туннель не остановился: %1").arg(vpn.statusText()));
    printLine(vpn.statusText());
    co_return kExitOK;
}

}  // namespace

// Unlike the status command, it does not wait for a traffic sample, so the rates may be null while
// connected. A service problem comes back as an object with the single key "error" and nothing is
// printed.
QCoro::Task<QJsonObject> statusJSON(Context c) {
    const std::optional<QString> problem = co_await serviceProblem(c.framework);
    if (problem) co_return QJsonObject{{"error", *problem}};
    VPNController& vpn = c.app.vpn();
    co_await vpn.loadManager();
    Result<std::optional<Error>> last = std::optional<Error>();
    if (!vpn.isActive()) last = co_await lastDisconnectError(vpn);
    co_return statusObject(c, statusView(c, std::move(last)));
}

QCoro::Task<> waitForAccount(ApplicationObjects& app) { co_await accountIdle(app.account()); }

// Built on the first call and constant from then on, so pointers from findCommand stay valid until
// the program ends. The order here is the order in usage().
const std::vector<Command>& commands() {
    static const std::vector<Command> list{
        {"login", "EMAIL", "войти по email и подключить это устройство",
         "Запрашивает код на EMAIL, спрашивает его в терминале (код читается со стандартного\n"
         "ввода), выполняет вход и регистрирует это устройство (его ключ доступа хранится\n"
         "в связке ключей). Не выполняется, пока туннель используется.",
         login},
        {"register", "", "подключить это устройство к аккаунту",
         "Регистрирует это устройство в аккаунте, в который выполнен вход (как кнопка\n"
         "«Подключить это устройство»). Не выполняется, пока туннель используется.",
         registerDevice},
        {"status", "[--watch | --json]", "состояние туннеля, сервер и скорость",
         "Показывает состояние, сервер и, пока туннель подключён, скорость загрузки и\n"
         "отдачи в Мбит/с; после сбоя — его причину. --watch обновляет вывод каждую\n"
         "секунду, --json выводит одну строку JSON.\n"
         "Код выхода: 0 — подключено, 3 — не подключено, 1 — служба недоступна.",
         status},
        {"connect", QStringLiteral("[--server %1]").arg(serverChoiceList().join(QLatin1Char('|'))),
         "подключить туннель",
         "Запоминает выбранный сервер (как окно выбора сервера), подключает туннель\n"
         "и ждёт результата. Пока туннель подключён, выбор применится при следующем\n"
         "подключении.",
         connectTunnel},
        {"disconnect", "", "отключить туннель", "Отключает туннель и ждёт, пока он остановится.", disconnectTunnel},
        {"services", "", "сервисы каталога", "Перечисляет сервисы каталога по направлениям.", services},
        {"devices", "", "устройства аккаунта", "Перечисляет устройства аккаунта; это устройство отмечено.", devices},
        {"revoke", "ID", "отозвать устройство",
         "Отзывает устройство ID. Отзыв этого устройства удаляет его ключ и не выполняется,\n"
         "пока туннель используется.",
         revoke},
        {"logout", "", "выйти из аккаунта",
         "Отзывает это устройство и выходит из аккаунта. Не выполняется, пока туннель\n"
         "используется.",
         logout},
        {"why", "HOST|URL [--json]", "почему имя идёт через туннель или напрямую",
         "Объясняет, пойдёт ли HOST (имя или адрес URL) через туннель и почему: какой сервис\n"
         "и какое правило домена каталога подошли, исключён ли домен, российский ли это\n"
         "сервис или имени нет в каталоге. Пока туннель подключён, проверяет и систему:\n"
         "через какой канал systemd-resolved спрашивает имя, какой адрес получен и идёт ли\n"
         "он в tavi0. --json выводит одну строку JSON.\n"
         "Код выхода: 0 — имя идёт так, как велит каталог, 1 — система поступает иначе.",
         why},
        {"doctor", "", "проверить, всё ли готово для работы туннеля",
         "Проверяет службу туннеля, группу tavivpn, агент polkit, systemd-resolved и\n"
         "/etc/resolv.conf, связку ключей, доступ к API по TLS (и часы), каталог сервисов\n"
         "и, пока туннель подключён, его устройство, маршруты и домены DNS. Каждая проверка —\n"
         "одна строка: ✓ или ✗ и что сделать.\n"
         "Код выхода: 0 — все проверки пройдены, 1 — есть ✗.",
         doctor},
        {"report", "FILE", "собрать отчёт для поддержки",
         "Записывает в FILE архив tar.gz для поддержки: вывод tavictl doctor и\n"
         "tavictl status --json, версии, последние строки журналов службы и приложения,\n"
         "версию каталога. Ключ доступа, токен сеанса, коды из писем и адрес email\n"
         "из отчёта удаляются.",
         report},
    };
    return list;
}

// Exact, case-sensitive match. Null means an unknown name, which runCommand answers with the
// general usage.
const Command* findCommand(const QString& name) {
    for (const auto& c : commands())
        if (name == QLatin1String(c.name)) return &c;
    return nullptr;
}

QString usage() {
    QString out = text("Использование: tavictl КОМАНДА [ПАРАМЕТРЫ]\n"
                       "               tavictl --version | --help | help КОМАНДА\n\nКоманды:\n");
    for (const auto& c : commands())
        out += QStringLiteral("  %1 %2\n      %3\n").arg(QLatin1String(c.name), c.arguments, text(c.summary));
    out += text("\ntavictl help КОМАНДА или tavictl КОМАНДА --help — справка по команде.");
    return out;
}

QString commandHelp(const Command& c) {
    // One arg() call with three values fills the markers in a single pass, so a percent sign
    // followed by a digit inside a help text would not be taken for a marker.
    return text("Использование: tavictl %1 %2\n\n%3").arg(QLatin1String(c.name), c.arguments, text(c.help));
}

// The name and arguments are taken by value because the command may suspend, and the coroutine
// frame has to own them until it ends.
QCoro::Task<int> runCommand(Context c, QString name, QStringList args) {
    if (const Command* command = findCommand(name)) co_return co_await command->run(c, std::move(args));
    printError(usage());
    co_return kExitUsage;
}

// Waits until the account, catalog and VPN work begun at creation has ended, so that none of it is
// still running when the caller goes on.
QCoro::Task<> settle(ApplicationObjects& app) {
    co_await accountIdle(app.account());
    // Joins a running catalog download, cancelled (a new one, if none was
    // running, is cancelled at once).
    AppModel& model = app.model();
    model.cancelRefresh();
    // The task is kept and not awaited at once, so that the second cancelRefresh() comes before
    // the wait. Awaiting it here would let a newly started download run its full course.
    auto refresh = model.refreshCatalog();
    model.cancelRefresh();
    co_await refresh;
    // The service answers in order: once this load is back, the one the
    // controller began at creation is too.
    co_await app.vpn().loadManager();
}

}  // namespace tavi::cli
