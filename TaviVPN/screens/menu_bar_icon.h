#pragma once
// The tray icon's picture: the brand glyph and the status dot, 22 × 22
// points, drawn at the screen's device pixel ratio in one colour (a mask:
// only the shape counts, the tray chooses the colour).

#include <QColor>
#include <QImage>

#include "TaviVPN/screens/status_dot.h"

namespace tavi::screens {

inline constexpr int kMenuBarIconPoints = 22;

QImage menuBarIconImage(StatusDot dot, qreal devicePixelRatio, const QColor& colour = Qt::black);

}  // namespace tavi::screens
