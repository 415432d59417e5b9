#pragma once
// Where the tray panel opens: next to the point where the tray item was
// clicked, below it when the click was in the upper half of the screen
// (a top panel) and above it otherwise, and always inside the screen's
// available area.

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>

namespace tavi::screens {

inline constexpr int kPanelGap = 4;

QPoint panelPosition(QPoint click, QSize panel, QRect available);

// A screen as Qt lays it out: its geometry in device-independent pixels and
// its scale.
struct ScreenScale {
    QRect geometry;
    qreal devicePixelRatio = 1;
};

// A point in device pixels (as the X server and tray hosts give them) in
// Qt's device-independent coordinates. Qt keeps each screen's top-left
// corner where the device pixels have it and scales the rest of the
// screen, so the point is taken relative to the screen whose device-pixel
// area contains it. A point on no screen is left as it is.
QPoint fromDevicePixels(QPoint device, const QList<ScreenScale>& screens);

// The same for the application's screens.
QPoint fromDevicePixels(QPoint device);

}  // namespace tavi::screens
