#include "TaviVPN/screens/panel_placement.h"

#include <algorithm>

namespace tavi::screens {

QPoint panelPosition(QPoint click, QSize panel, QRect available) {
    int x = click.x() - panel.width() / 2;
    const bool below = click.y() < available.center().y();
    int y = below ? click.y() + kPanelGap : click.y() - kPanelGap - panel.height();
    // Clamp: the right/bottom edge first, so a panel larger than the area
    // still shows its top-left corner.
    x = std::max(available.left(), std::min(x, available.right() + 1 - panel.width()));
    y = std::max(available.top(), std::min(y, available.bottom() + 1 - panel.height()));
    return {x, y};
}

}  // namespace tavi::screens
