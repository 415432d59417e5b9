#include "TaviVPN/tavictl/commands.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QCoroTimer>

#include <chrono>

#include "TaviCore/catalog.h"
#include "TaviVPN/app/application_objects.h"
#include "TaviVPN/tavictl/console.h"
#include "shared/server_tables.h"

namespace tavi::cli {

using namespace std::chrono_literals;

namespace {

constexpr auto kTunnelOutcomeTimeout = 90s;  // a start fails after at most ~65 s of silence
constexpr auto kPoll = 200ms;

const QStringList kServerChoices{"auto", "de-1", "pl-1", "us-1"};

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// The account controller drops operations while one runs (the refresh it
// starts on creation among them): wait for it to be idle first.
QCoro::Task<> accountIdle(AccountController& account) {
    while (account.busy()) co_await qCoro(&account, &AccountController::busyChanged, 1000ms);
}

QCoro::Task<bool> waitForStatus(VPNController& vpn, std::vector<vpn::VPNStatus> wanted,
                                std::chrono::seconds timeout, Progress* progress) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto nextTick = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto s : wanted)
            if (vpn.status() == s) co_return true;
        co_await qCoro(&vpn, &VPNController::statusChanged, std::chrono::milliseconds(kPoll));
        if (progress && std::chrono::steady_clock::now() >= nextTick) {
            progress->tick();
            nextTick += 1s;
        }
    }
    co_return false;
}

int fail(const QString& message) {
    printError(message);
    return 1;
}

QString serverName(const QString& id) {
    const auto& names = serverNames();
    const auto it = names.find(id.toStdString());
    return it == names.end() ? text("Автоматически") : QString::fromStdString(it->second);
}

QCoro::Task<int> login(ApplicationObjects& app, QStringList args) {
    if (args.size() != 1) co_return fail(text("Укажите email: tavictl login EMAIL"));
    AccountController& account = app.account();
    co_await accountIdle(account);
    co_await account.requestCode(args[0]);
    if (account.message()) co_return fail(*account.message());
    if (!account.challengeID()) co_return fail(text("Код уже отправлен, запросите новый чуть позже"));
    printLine(text("Код отправлен на %1.").arg(args[0]));

    while (true) {
        const auto line = readLine(text("Код из письма: "));
        if (!line) co_return fail(text("Код не введён"));
        const QString code = line->trimmed();
        if (code.isEmpty()) continue;
        co_await account.verifyCode(code);
        if (!account.message()) break;
        // A refused code keeps the challenge: the user may type it again.
        if (account.account() || !account.challengeID()) co_return fail(*account.message());
        printError(*account.message());
    }
    printLine(text("Вход выполнен: %1").arg(account.account() ? account.account()->email : args[0]));
    printLine(text("Это устройство подключено к аккаунту."));
    co_return 0;
}

QCoro::Task<int> logout(ApplicationObjects& app, QStringList args) {
    if (!args.isEmpty()) co_return fail(commandHelp(*findCommand("logout")));
    AccountController& account = app.account();
    co_await accountIdle(account);
    if (!account.session()) {
        printLine(text("Вход не выполнен."));
        co_return 0;
    }
    co_await account.signOut();
    if (account.message()) co_return fail(*account.message());
    printLine(text("Вы вышли из аккаунта."));
    co_return 0;
}

QCoro::Task<int> devices(ApplicationObjects& app, QStringList args) {
    if (!args.isEmpty()) co_return fail(commandHelp(*findCommand("devices")));
    AccountController& account = app.account();
    co_await accountIdle(account);
    if (!account.session()) co_return fail(text("Войдите по email: tavictl login EMAIL"));
    if (account.message()) co_return fail(*account.message());
    if (account.devices().isEmpty()) printLine(text("Устройств нет."));
    const QString self = account.accountDeviceID();
    for (const auto& d : account.devices())
        printLine(QStringLiteral("%1  %2%3").arg(d.id, d.name, d.id == self ? text("  (это устройство)") : QString()));
    co_return 0;
}

QCoro::Task<int> revoke(ApplicationObjects& app, QStringList args) {
    if (args.size() != 1) co_return fail(text("Укажите устройство: tavictl revoke ID"));
    AccountController& account = app.account();
    co_await accountIdle(account);
    if (!account.session()) co_return fail(text("Войдите по email: tavictl login EMAIL"));
    co_await account.revokeDevice(args[0]);
    if (account.message()) co_return fail(*account.message());
    printLine(text("Устройство отозвано."));
    co_return 0;
}

QCoro::Task<int> services(ApplicationObjects& app, QStringList args) {
    if (!args.isEmpty()) co_return fail(commandHelp(*findCommand("services")));
    AppModel& model = app.model();
    co_await model.refreshCatalog();
    if (!model.catalog()) co_return fail(model.catalogError().value_or(text("Каталог сервисов недоступен")));
    for (const Direction d : direction::allCases) {
        printLine(QString::fromUtf8(direction::title(d).data(), direction::title(d).size()) + ":");
        for (const auto& s : model.catalog()->services)
            if (s.direction == d)
                printLine(QStringLiteral("  %1 (%2)").arg(QString::fromStdString(s.name), QString::fromStdString(s.id)));
    }
    co_return 0;
}

void printStatus(ApplicationObjects& app) {
    VPNController& vpn = app.vpn();
    printLine(text("Статус: %1").arg(vpn.statusText()));
    printLine(text("Сервер: %1").arg(serverName(app.model().internationalServer())));
    if (vpn.status() == vpn::VPNStatus::connected) {
        const QString dash = text("—");
        printLine(text("Загрузка: %1 Мбит/с").arg(vpn.hasTrafficSample() ? formatMbps(vpn.downloadMbps()) : dash));
        printLine(text("Отдача: %1 Мбит/с").arg(vpn.hasTrafficSample() ? formatMbps(vpn.uploadMbps()) : dash));
    }
    if (vpn.errorMessage()) printLine(*vpn.errorMessage());
}

QCoro::Task<int> status(ApplicationObjects& app, QStringList args) {
    const bool watch = args.removeAll("--watch") > 0;
    if (!args.isEmpty()) co_return fail(commandHelp(*findCommand("status")));
    VPNController& vpn = app.vpn();
    co_await vpn.loadManager();
    // Rates need two samples a second apart.
    if (vpn.status() == vpn::VPNStatus::connected && !vpn.hasTrafficSample())
        co_await qCoro(&vpn, &VPNController::hasTrafficSampleChanged, 3000ms);
    printStatus(app);
    while (watch) {
        co_await QCoro::sleepFor(1s);
        printLine(QString());
        printStatus(app);
    }
    co_return 0;
}

QCoro::Task<int> connectTunnel(ApplicationObjects& app, QStringList args) {
    std::optional<QString> server;
    if (args.size() == 2 && args[0] == "--server") {
        server = args[1];
    } else if (args.size() == 1 && args[0].startsWith("--server=")) {
        server = args[0].mid(9);
    } else if (!args.isEmpty()) {
        co_return fail(commandHelp(*findCommand("connect")));
    }
    if (server && !kServerChoices.contains(*server))
        co_return fail(text("Неизвестный сервер «%1». Доступны: %2").arg(*server, kServerChoices.join(", ")));

    AppModel& model = app.model();
    VPNController& vpn = app.vpn();
    if (server) model.setInternationalServer(*server);
    co_await vpn.loadManager();
    if (vpn.status() == vpn::VPNStatus::connected) {
        printLine(text("Уже подключено (сервер: %1).").arg(model.internationalServerName()));
        co_return 0;
    }
    if (vpn.isActive()) co_return fail(text("Туннель сейчас занят: %1").arg(vpn.statusText()));

    Progress progress(text("Подключаемся…"));
    vpn.setErrorMessage(std::nullopt);
    co_await vpn.toggleConnection(model.internationalServer(), model);
    if (vpn.errorMessage()) {
        progress.finish();
        co_return fail(*vpn.errorMessage());
    }
    // (Named, not braced in the call: g++ 12 cannot keep a braced temporary
    // across co_await.)
    const std::vector<vpn::VPNStatus> outcomes{vpn::VPNStatus::connected, vpn::VPNStatus::disconnected,
                                               vpn::VPNStatus::invalid};
    co_await waitForStatus(vpn, outcomes, kTunnelOutcomeTimeout, &progress);
    progress.finish();
    if (vpn.status() != vpn::VPNStatus::connected)
        co_return fail(text("Туннель не установлен: %1").arg(vpn.statusText()));
    printLine(text("Подключено (сервер: %1).").arg(model.internationalServerName()));
    co_return 0;
}

QCoro::Task<int> disconnectTunnel(ApplicationObjects& app, QStringList args) {
    if (!args.isEmpty()) co_return fail(commandHelp(*findCommand("disconnect")));
    AppModel& model = app.model();
    VPNController& vpn = app.vpn();
    co_await vpn.loadManager();
    if (!vpn.isActive()) {
        printLine(vpn.statusText());
        co_return 0;
    }
    Progress progress(text("Отключаемся…"));
    co_await vpn.toggleConnection(model.internationalServer(), model);
    const std::vector<vpn::VPNStatus> stopped{vpn::VPNStatus::disconnected, vpn::VPNStatus::invalid};
    const bool done = co_await waitForStatus(vpn, stopped, 30s, &progress);
    progress.finish();
    if (!done) co_return fail(text("Туннель не остановился: %1").arg(vpn.statusText()));
    printLine(vpn.statusText());
    co_return 0;
}

}  // namespace

const std::vector<Command>& commands() {
    static const std::vector<Command> list{
        {"login", "EMAIL", "войти по email и подключить это устройство",
         "Запрашивает код на EMAIL, спрашивает его в терминале, выполняет вход\n"
         "и регистрирует это устройство (его ключ доступа хранится в связке ключей)."},
        {"status", "[--watch]", "состояние туннеля, сервер и скорость",
         "Показывает состояние, выбранный сервер и, пока туннель подключён, скорость\n"
         "загрузки и отдачи в Мбит/с. --watch обновляет вывод каждую секунду."},
        {"connect", "[--server auto|de-1|pl-1|us-1]", "подключить туннель",
         "Запоминает выбранный сервер (как окно выбора сервера), подключает туннель\n"
         "и ждёт результата."},
        {"disconnect", "", "отключить туннель", "Отключает туннель и ждёт, пока он остановится."},
        {"services", "", "сервисы каталога", "Перечисляет сервисы каталога по направлениям."},
        {"devices", "", "устройства аккаунта", "Перечисляет устройства аккаунта; это устройство отмечено."},
        {"revoke", "ID", "отозвать устройство", "Отзывает устройство ID. Отзыв этого устройства удаляет его ключ."},
        {"logout", "", "выйти из аккаунта", "Отзывает это устройство и выходит из аккаунта."},
    };
    return list;
}

const Command* findCommand(const QString& name) {
    for (const auto& c : commands())
        if (name == QLatin1String(c.name)) return &c;
    return nullptr;
}

QString usage() {
    QString out = text("Использование: tavictl КОМАНДА [ПАРАМЕТРЫ]\n\nКоманды:\n");
    for (const auto& c : commands())
        out += QStringLiteral("  %1 %2\n      %3\n").arg(QLatin1String(c.name), text(c.arguments), text(c.summary));
    out += text("\ntavictl КОМАНДА --help — справка по команде.");
    return out;
}

QString commandHelp(const Command& c) {
    return text("Использование: tavictl %1 %2\n\n%3").arg(QLatin1String(c.name), text(c.arguments), text(c.help));
}

QCoro::Task<int> runCommand(ApplicationObjects& app, QString name, QStringList args) {
    if (name == "login") co_return co_await login(app, std::move(args));
    if (name == "logout") co_return co_await logout(app, std::move(args));
    if (name == "devices") co_return co_await devices(app, std::move(args));
    if (name == "revoke") co_return co_await revoke(app, std::move(args));
    if (name == "services") co_return co_await services(app, std::move(args));
    if (name == "status") co_return co_await status(app, std::move(args));
    if (name == "connect") co_return co_await connectTunnel(app, std::move(args));
    if (name == "disconnect") co_return co_await disconnectTunnel(app, std::move(args));
    co_return fail(usage());
}

}  // namespace tavi::cli
