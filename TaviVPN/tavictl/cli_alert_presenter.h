#pragma once
// The activation's notices in a terminal, on stderr. The approval notice
// speaks of the Linux approval (polkit), not of the other system's settings.

#include "TaviVPN/vpn/alert_presenter.h"

namespace tavi::cli {

class CliAlertPresenter final : public AlertPresenter {
public:
    void show(const Alert& alert) override;
    // What show() prints for `alert`.
    static QString text(const Alert& alert);
};

}  // namespace tavi::cli
