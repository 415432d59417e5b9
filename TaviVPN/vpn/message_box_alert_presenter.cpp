/*
 * Shows an alert in a modal box; exec() runs a nested event loop, so show() returns only after
 * dismissal.
 */
#include "TaviVPN/vpn/message_box_alert_presenter.h"

#include <QMessageBox>
#include <QPushButton>

namespace tavi {

void MessageBoxAlertPresenter::show(const Alert& alert) {
    QMessageBox box;
    box.setIcon(QMessageBox::Information);
    box.setText(alert.messageText);
    box.setInformativeText(alert.informativeText);
    box.addButton(alert.buttonTitle, QMessageBox::AcceptRole);
    box.exec();
}

}  // namespace tavi
