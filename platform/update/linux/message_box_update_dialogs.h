#pragma once
// The updater's dialogs as Qt widgets: a progress window while it works,
// and message boxes for "no update", "install?" and failures. None of them
// blocks the event loop; "install?" is awaited.

#include <QPointer>
#include <QProgressDialog>

#include "platform/update/update_dialogs.h"

namespace tavi::update {

class MessageBoxUpdateDialogs final : public UpdateDialogs {
public:
    MessageBoxUpdateDialogs();
    ~MessageBoxUpdateDialogs() override;

    void showProgress(const QString& text, std::optional<int> percent) override;
    void hideProgress() override;
    void showNoUpdate() override;
    void showFailure(const QString& text) override;
    QCoro::Task<bool> askInstall(UpdateItem item) override;

private:
    QPointer<QProgressDialog> progress_;
};

}  // namespace tavi::update
