/*
 * Writes the message and informative text to stderr as UTF-8, without the button title.
 */
#include "TaviVPN/vpn/alert_presenter.h"

#include <cstdio>

namespace tavi {

void StderrAlertPresenter::show(const Alert& alert) {
    std::fprintf(stderr, "%s\n%s\n", alert.messageText.toUtf8().constData(),
                 alert.informativeText.toUtf8().constData());
}

}  // namespace tavi
