/*
 * Shows update progress, notices and the install question with Qt widgets that leave the event
 * loop running. One progress window is created on first use and then reused, while every notice
 * and question gets a box of its own. Notices delete themselves on closing; the question is
 * released by the coroutine that awaits it.
 */
#include "platform/update/linux/message_box_update_dialogs.h"

#include <QMessageBox>
#include <QPushButton>
#include <QCoroSignal>

namespace tavi::update {
namespace {

const QString kTitle = QStringLiteral("Обновление TaviVPN");

// A notice that closes itself and goes when the user dismisses it.
void openNotice(QMessageBox::Icon icon, const QString& text, const QString& informative) {
    auto* box = new QMessageBox(icon, kTitle, text, QMessageBox::Ok);
    box->setInformativeText(informative);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

}  // namespace

MessageBoxUpdateDialogs::MessageBoxUpdateDialogs() = default;

// The window has no parent to free it; the pointer is null if none was ever shown, and deleting
// null does nothing.
MessageBoxUpdateDialogs::~MessageBoxUpdateDialogs() { delete progress_.data(); }

void MessageBoxUpdateDialogs::showProgress(const QString& text, std::optional<int> percent) {
    if (!progress_) {
        progress_ = new QProgressDialog();
        progress_->setWindowTitle(kTitle);
        // PackageKit transactions are not ours to cancel half-way.
        progress_->setCancelButton(nullptr);
        // Without this Qt holds the window back for operations it expects to be short.
        progress_->setMinimumDuration(0);
        // Reaching 100 would otherwise reset and hide the window; here hideProgress() decides
        // that.
        progress_->setAutoClose(false);
        progress_->setAutoReset(false);
    }
    progress_->setLabelText(text);
    if (percent) {
        progress_->setRange(0, 100);
        progress_->setValue(*percent);
    } else {
        // An empty range turns the bar into a busy indicator with no percentage.
        progress_->setRange(0, 0);
    }
    progress_->show();
}

void MessageBoxUpdateDialogs::hideProgress() {
    if (progress_) progress_->hide();
}

void MessageBoxUpdateDialogs::showNoUpdate() {
    openNotice(QMessageBox::Information, QStringLiteral("Обновлений нет"),
               QStringLiteral("У вас последняя версия TaviVPN."));
}

void MessageBoxUpdateDialogs::showFailure(const QString& text) {
    openNotice(QMessageBox::Warning, QStringLiteral("Не удалось обновить TaviVPN"), text);
}

QCoro::Task<bool> MessageBoxUpdateDialogs::askInstall(UpdateItem item) {
    QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Question, kTitle,
                                                QStringLiteral("Доступна новая версия TaviVPN"));
    box->setInformativeText(QStringLiteral("Версия %1. Загрузить и установить её?").arg(item.version));
    QPushButton* install = box->addButton(QStringLiteral("Установить"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Позже"), QMessageBox::RejectRole);
    box->setDefaultButton(install);
    box->open();
    co_await qCoro(box.data(), &QDialog::finished);
    // A box destroyed during the wait counts as "later".
    if (!box) co_return false;
    // Closing the box by other means than the install button also gives false.
    const bool chosen = box->clickedButton() == install;
    // The coroutine may be resumed from inside the box's own signal, so deletion waits for the
    // event loop.
    box->deleteLater();
    co_return chosen;
}

}  // namespace tavi::update
