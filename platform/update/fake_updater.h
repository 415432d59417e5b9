#pragma once
// An updater the test drives: it reports what the test sets for
// canCheckForUpdates, counts checks, and offers an update to its delegate
// the way the real updater does once a download is complete.

#include <memory>
#include <utility>
#include <vector>

#include "platform/update/updater.h"

namespace tavi::update {

class FakeUpdater final : public Updater {
public:
    explicit FakeUpdater(UpdaterDelegate& delegate) : delegate_(delegate) {}

    Result<void> start() override {
        ++starts;
        return ok();
    }
    bool canCheckForUpdates() const override { return canCheck_; }
    void checkForUpdates() override { ++checks; }

    void setCanCheckForUpdates(bool canCheck) {
        if (canCheck == canCheck_) return;
        canCheck_ = canCheck;
        Q_EMIT canCheckForUpdatesChanged(canCheck);
    }

    // A downloaded update: asks the delegate and installs unless it
    // postpones. Each install counts in `installed`, once per offer.
    void offer(const UpdateItem& item) {
        auto done = std::make_shared<bool>(false);
        InstallAction install = [this, item, done] {
            if (std::exchange(*done, true)) return;
            installed.push_back(item);
        };
        if (!delegate_.shouldPostponeRelaunchForUpdate(item, install)) install();
    }

    int starts = 0;
    int checks = 0;
    std::vector<UpdateItem> installed;

private:
    UpdaterDelegate& delegate_;
    bool canCheck_ = false;
};

}  // namespace tavi::update
