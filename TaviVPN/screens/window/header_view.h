#pragma once
// The window header's settings button: which screen it leads to.

#include <QString>

namespace tavi::screens {

struct HeaderView {
    QString symbol;          // "sliders" on the connection screen, "xmark" on the settings screen
    QString accessibleName;  // where the button leads

    bool operator==(const HeaderView&) const = default;
};

HeaderView headerView(bool settings);

}  // namespace tavi::screens
