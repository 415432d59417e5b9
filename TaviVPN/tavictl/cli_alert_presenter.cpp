#include "TaviVPN/tavictl/cli_alert_presenter.h"

#include <QCoreApplication>

#include "TaviVPN/tavictl/console.h"

namespace tavi::cli {

namespace {

// The activation's approval notice (its message text).
const char* const kApprovalTitle = "Разрешите сетевое расширение TaviVPN";

}  // namespace

QString CliAlertPresenter::text(const Alert& alert) {
    if (alert.messageText == QString::fromUtf8(kApprovalTitle)) {
        // On Linux the approval is polkit's question for starting tavitunnel.service.
        return QString::fromUtf8(
                   "Нужно разрешение на запуск службы туннеля TaviVPN (tavitunnel.service).\n"
                   "Система спросит пароль администратора (polkit). Если в этом терминале вопрос не появился,\n"
                   "запустите в другом терминале: pkttyagent --process %1\n"
                   "Подключение продолжится после подтверждения.")
            .arg(QCoreApplication::applicationPid());
    }
    return alert.messageText + '\n' + alert.informativeText;
}

void CliAlertPresenter::show(const Alert& alert) { printError(text(alert)); }

}  // namespace tavi::cli
