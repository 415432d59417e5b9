/*
 * Works out where the panel opens and converts device pixels to Qt's coordinates. These are plain
 * calculations on their arguments, except for the overload that gathers the application's screens
 * first.
 */
#include "TaviVPN/screens/panel_placement.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace tavi::screens {

QPoint panelPosition(QPoint click, QSize panel, QRect available) {
    // For a click at (1900, 10), a 300 × 400 panel and a 1920 × 1080 area at the origin, x starts
    // at 1750 and is clamped to 1620, while y becomes 14.
    int x = click.x() - panel.width() / 2;
    const bool below = click.y() < available.center().y();
    int y = below ? click.y() + kPanelGap : click.y() - kPanelGap - panel.height();
    // Clamp: the right/bottom edge first, so a panel larger than the area
    // still shows its top-left corner.
    x = std::max(available.left(), std::min(x, available.right() + 1 - panel.width()));
    y = std::max(available.top(), std::min(y, available.bottom() + 1 - panel.height()));
    return {x, y};
}

QPoint fromDevicePixels(QPoint device, const QList<ScreenScale>& screens) {
    for (const ScreenScale& s : screens) {
        // A ratio of zero or less counts as 1, which keeps the divisions below valid.
        const qreal ratio = s.devicePixelRatio > 0 ? s.devicePixelRatio : 1;
        const QRect devicePixels(s.geometry.topLeft(),
                                 QSize(int(std::lround(s.geometry.width() * ratio)),
                                       int(std::lround(s.geometry.height() * ratio))));
        // The first match wins if scaled areas overlap, so the order of the list matters.
        if (!devicePixels.contains(device)) continue;
        const QPoint offset = device - s.geometry.topLeft();
        // Rounding down keeps the last pixel on its screen: offset 3839 at scale 2 gives 1919 on a
        // screen 1920 wide, where rounding to nearest would give 1920, just outside.
        return s.geometry.topLeft() + QPoint(int(std::floor(offset.x() / ratio)), int(std::floor(offset.y() / ratio)));
    }
    return device;
}

QPoint fromDevicePixels(QPoint device) {
    QList<ScreenScale> screens;
    for (const QScreen* screen : QGuiApplication::screens())
        screens.append({screen->geometry(), screen->devicePixelRatio()});
    return fromDevicePixels(device, screens);
}

}  // namespace tavi::screens
