/*
 * Reads the newest matching entries of the systemd journal and formats them for the report. The
 * walk goes backwards from the end and puts each line in front, so the result is in time order
 * although the newest entry is read first.
 */
#include "TaviVPN/tavictl/journal_lines.h"

#include <QDateTime>

#include <systemd/sd-journal.h>

#include <cstring>
#include <memory>

#include "platform/vpn/linux/posix_error.h"

namespace tavi::cli {

namespace {

using vpn::posixError;

// The data is "NAME=value" in memory that the journal owns and may reuse at the next read, so the
// value is copied. For "MESSAGE=hi" the size is 10 and the prefix 8, which leaves 2 bytes. A
// missing field gives an empty string.
QString field(sd_journal* j, const char* name) {
    const void* data = nullptr;
    size_t size = 0;
    if (sd_journal_get_data(j, name, &data, &size) < 0) return {};
    const std::size_t prefix = std::strlen(name) + 1;  // "NAME="
    if (size < prefix) return {};
    return QString::fromUtf8(static_cast<const char*>(data) + prefix, static_cast<qsizetype>(size - prefix));
}

}  // namespace

Result<QStringList> journalLines(const std::vector<std::string>& matches, bool currentUser, int limit) {
    sd_journal* j = nullptr;
    const int flags = SD_JOURNAL_LOCAL_ONLY | (currentUser ? SD_JOURNAL_CURRENT_USER : SD_JOURNAL_SYSTEM);
    if (const int r = sd_journal_open(&j, flags); r < 0) return std::unexpected(posixError(-r));
    // Closes the journal on every return below.
    std::unique_ptr<sd_journal, void (*)(sd_journal*)> owned(j, sd_journal_close);
    for (std::size_t i = 0; i < matches.size(); ++i) {
        // Matches on different fields are otherwise combined with AND; the disjunction makes any
        // one of them enough.
        if (i > 0) sd_journal_add_disjunction(j);
        if (const int r = sd_journal_add_match(j, matches[i].data(), matches[i].size()); r < 0)
            return std::unexpected(posixError(-r));
    }
    if (const int r = sd_journal_seek_tail(j); r < 0) return std::unexpected(posixError(-r));
    QStringList lines;
    while (lines.size() < limit) {
        const int r = sd_journal_previous(j);
        if (r < 0) return std::unexpected(posixError(-r));
        // Zero means that the beginning was reached, so fewer than `limit` lines is a normal
        // result.
        if (r == 0) break;
        std::uint64_t usec = 0;
        sd_journal_get_realtime_usec(j, &usec);
        const QString when =
            QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(usec / 1000), Qt::UTC).toString(Qt::ISODate);
        QString who = field(j, "SYSLOG_IDENTIFIER");
        if (who.isEmpty()) who = field(j, "_COMM");
        lines.prepend(when + " " + who + ": " + field(j, "MESSAGE"));
    }
    // A journal this user may not read looks empty: say that instead.
    if (lines.isEmpty() && sd_journal_has_runtime_files(j) <= 0 && sd_journal_has_persistent_files(j) <= 0)
        return std::unexpected(Error{"TaviVPN", 1,
                                     "нет доступных файлов журнала (читать журнал системы могут группы "
                                     "systemd-journal и adm)"});
    return lines;
}

}  // namespace tavi::cli
