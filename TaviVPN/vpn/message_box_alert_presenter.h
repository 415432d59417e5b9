#pragma once
// Alerts of the window application: an application-modal QMessageBox.

#include "TaviVPN/vpn/alert_presenter.h"

namespace tavi {

class MessageBoxAlertPresenter : public AlertPresenter {
public:
    void show(const Alert& alert) override;
};

}  // namespace tavi
