// tavictl report FILE: a tar.gz for a support request, with every secret and
// the e-mail address removed before anything is written.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>

#include "TaviVPN/account/keychain_store.h"
#include "TaviVPN/app/application_objects.h"
#include "TaviVPN/tavictl/console.h"
#include "TaviVPN/tavictl/diagnostic_commands.h"
#include "TaviVPN/tavictl/doctor_checks.h"
#include "TaviVPN/tavictl/exit_codes.h"
#include "TaviVPN/tavictl/journal_lines.h"
#include "TaviVPN/tavictl/report_redaction.h"
#include "TaviVPN/tavictl/tunnel_routing.h"
#include "TaviVPN/vpn/main_thread.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/vpn/socket_client/socket_vpn_framework.h"
#include "tavi_build_config.h"

namespace tavi::cli {

namespace {

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// The limit holds for each journal query, so the two logs together have at most 600 entries.
constexpr int kJournalLines = 300;
const char* const kFolder = "tavivpn-report";

// The secrets this machine holds (the keyring's items) and the account's
// address: known values are removed wherever they occur.
std::vector<QString> knownSecrets(ApplicationObjects& app) {
    std::vector<QString> secrets;
    keychain::SecretServiceKeychain keyring;
    for (const char* account : {KeychainStore::kSessionAccount, KeychainStore::kAccessKeyAccount}) {
        const keychain::ItemQuery query{KeychainStore::kService, account, KeychainStore::configuredAccessGroup()};
        // An item that is not found, or a keyring that does not answer, contributes no value to
        // the list.
        const auto found = keyring.copyMatching(query, keychain::Return::data);
        if (found.status == keychain::errSecSuccess && found.data)
            secrets.push_back(QString::fromUtf8(reinterpret_cast<const char*>(found.data->data()),
                                                static_cast<qsizetype>(found.data->size())));
    }
    // The address is known only once the account is loaded, which is why report() waits for the
    // account before calling this.
    if (const auto& account = app.account().account()) secrets.push_back(account->email);
    return secrets;
}

// An unreadable or empty journal becomes a sentence in the log file, so it does not stop the
// report and the reader can tell the two cases apart.
QString journalText(const Result<QStringList>& lines, const QString& whose) {
    if (!lines) return text("Журнал %1 недоступен: ").arg(whose) + QString::fromStdString(lines.error().localizedDescription);
    if (lines->isEmpty()) return text("Записей журнала %1 нет.").arg(whose);
    return lines->join(QLatin1Char('\n'));
}

QString osRelease() {
    QFile file(QStringLiteral("/etc/os-release"));
    if (!file.open(QIODevice::ReadOnly)) return QSysInfo::prettyProductName();
    // "PRETTY_NAME=" is 12 characters long. PRETTY_NAME="Debian GNU/Linux 12" becomes Debian
    // GNU/Linux 12 once the prefix and the quotes are gone.
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith("PRETTY_NAME=")) return QString::fromUtf8(line.mid(12)).remove(QLatin1Char('"'));
    return QSysInfo::prettyProductName();
}

// Replaces an existing file and ends the contents with a newline. Writing fewer bytes than asked
// counts as a failure.
Result<void> writeFile(const QDir& dir, const QString& name, const QString& contents) {
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return std::unexpected(Error{"QFile", file.error(), file.errorString().toStdString()});
    const QByteArray bytes = contents.toUtf8() + "\n";
    if (file.write(bytes) != bytes.size()) return std::unexpected(Error{"QFile", file.error(), file.errorString().toStdString()});
    return ok();
}

// tar czf FILE -C DIR tavivpn-report, without a shell.
Result<void> packFolder(const QString& parent, const QString& target) {
    QProcess tar;
    // The arguments go to tar as a list, so spaces in a path need no quoting. With -C the
    // archive's names begin at tavivpn-report and do not contain the temporary folder's path.
    tar.start(QStringLiteral("tar"), {QStringLiteral("-czf"), target, QStringLiteral("-C"), parent, QString::fromUtf8(kFolder)});
    // Success needs all three: tar ended within 60 seconds, it did not crash, and it returned 0. A
    // tar that could not be started fails the first test.
    if (!tar.waitForFinished(60'000) || tar.exitStatus() != QProcess::NormalExit || tar.exitCode() != 0) {
        // UnknownError is QProcess's default and means that it noted no problem of its own, so the
        // reason is in what tar wrote to stderr. Otherwise, as with a missing program or a
        // timeout, errorString() explains it.
        const QString why = tar.error() == QProcess::UnknownError ? QString::fromUtf8(tar.readAllStandardError()).trimmed()
                                                                  : tar.errorString();
        return std::unexpected(Error{"tar", tar.exitCode(), why.toStdString()});
    }
    return ok();
}

}  // namespace

// Gathers everything in memory first, then writes the files and packs them. Failed checks and an
// unreachable service are recorded as contents; only wrong arguments or a failure to write or pack
// change the exit status.
QCoro::Task<int> report(Context c, QStringList args) {
    if (args.size() != 1) {
        printError(text("Укажите файл отчёта.\n\n") + commandHelp(*findCommand(QStringLiteral("report"))));
        co_return kExitUsage;
    }
    // Resolved against the current directory, so the closing message names the full path.
    const QString target = QFileInfo(args[0]).absoluteFilePath();

    // This must come before knownSecrets(), or the account's address could be absent from the
    // values to remove.
    co_await waitForAccount(c.app);
    const std::vector<QString> secrets = knownSecrets(c.app);

    QStringList doctorLines;
    const std::vector<CheckResult> checks = co_await doctorChecks(c);
    for (const auto& check : checks) doctorLines << checkLine(check);
    const QJsonObject status = co_await statusJSON(c);

    using Reply = Result<vpn::SocketVPNFramework::HelloReply>;
    vpn::SocketVPNFramework& framework = c.framework;
    MainThreadCompletion<Reply> hello{[&framework](auto done) { framework.hello(std::move(done)); }};
    // A handshake of its own, because doctorChecks returns only finished verdicts and not the
    // version. On failure the error text takes the version's place.
    const Reply service = co_await hello;

    const QStringList versions{
        text("tavictl %1").arg(QString::fromUtf8(kBuildVersion)),
        text("tavitunnel %1").arg(service ? QString::fromStdString(service->version)
                                          : text("недоступна: ") + QString::fromStdString(service.error().localizedDescription)),
        text("Система: %1").arg(osRelease()),
        text("Ядро: %1 %2").arg(QSysInfo::kernelType(), QSysInfo::kernelVersion()),
        text("Qt: %1").arg(QString::fromUtf8(qVersion())),
    };
    const QString catalog = text("Каталог сервисов: ") + heldCatalogText(c.app);
    // Matching the unit or the identifier also finds entries that carry only one of the two. This
    // query reads the system's journal, the next one the user's own.
    const QString serviceLog = journalText(
        journalLines({"_SYSTEMD_UNIT=tavitunnel.service", "SYSLOG_IDENTIFIER=tavitunnel"}, false, kJournalLines),
        text("службы"));
    const QString appLog = journalText(
        journalLines({"_COMM=tavivpn", "SYSLOG_IDENTIFIER=tavivpn", "SYSLOG_IDENTIFIER=TaviVPN"}, true, kJournalLines),
        text("приложения"));

    // The folder is deleted with this object, so the unpacked files disappear on the early returns
    // too.
    QTemporaryDir work;
    if (!work.isValid()) {
        printError(text("Не удалось создать временную папку: ") + work.errorString());
        co_return kExitFailure;
    }
    QDir folder(work.path());
    folder.mkdir(QString::fromUtf8(kFolder));
    folder.cd(QString::fromUtf8(kFolder));
    // Everything that goes into the archive is listed here. A new file belongs in this table,
    // because the loop below is where redact() is applied.
    const std::pair<const char*, QString> files[] = {
        {"doctor.txt", doctorLines.join(QLatin1Char('\n'))},
        {"status.json", QString::fromUtf8(QJsonDocument(status).toJson(QJsonDocument::Indented))},
        {"versions.txt", versions.join(QLatin1Char('\n'))},
        {"catalog.txt", catalog},
        {"tavitunnel.log", serviceLog},
        {"tavivpn.log", appLog},
    };
    for (const auto& [name, contents] : files) {
        // Redaction happens before the write, so the temporary files already hold the redacted
        // text. The first failed write ends the command before tar is run.
        if (auto written = writeFile(folder, QString::fromUtf8(name), redact(contents, secrets)); !written) {
            printError(text("Отчёт не записан: ") + QString::fromStdString(written.error().localizedDescription));
            co_return kExitFailure;
        }
    }
    if (auto packed = packFolder(work.path(), target); !packed) {
        printError(text("Отчёт не записан: ") + QString::fromStdString(packed.error().localizedDescription));
        co_return kExitFailure;
    }
    printLine(text("Отчёт записан: %1").arg(target));
    co_return kExitOK;
}

}  // namespace tavi::cli
