#pragma once
// The updater's own dialogs: progress while it checks, downloads and
// installs, "no update", "update found, install?" and the failure text.
// The Linux updater shows Qt dialogs; tests answer without a person.

#include <QCoroTask>
#include <QString>

#include <optional>

#include "platform/update/updater.h"

namespace tavi::update {

class UpdateDialogs {
public:
    virtual ~UpdateDialogs() = default;

    // Shows or updates the progress window; no percentage: busy indicator.
    virtual void showProgress(const QString& text, std::optional<int> percent) = 0;
    virtual void hideProgress() = 0;
    // Non-blocking notices; each stays until the user closes it.
    virtual void showNoUpdate() = 0;
    virtual void showFailure(const QString& text) = 0;
    // True when the user chose to install `item`.
    virtual QCoro::Task<bool> askInstall(UpdateItem item) = 0;
};

}  // namespace tavi::update
