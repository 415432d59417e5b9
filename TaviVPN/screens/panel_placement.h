#pragma once
// Where the tray panel opens: next to the point where the tray item was
// clicked, below it when the click was in the upper half of the screen
// (a top panel) and above it otherwise, and always inside the screen's
// available area.

#include <QPoint>
#include <QRect>
#include <QSize>

namespace tavi::screens {

inline constexpr int kPanelGap = 4;

QPoint panelPosition(QPoint click, QSize panel, QRect available);

}  // namespace tavi::screens
