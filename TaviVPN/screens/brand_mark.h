#pragma once
// The brand glyph: one shape used by the tray icon, the panel and the
// window's header. Resolution-independent: a path for any rectangle.

#include <QPainterPath>
#include <QRectF>

namespace tavi::screens {

// The glyph's open centre line in its 100 × 100 design square (y down).
QPainterPath brandMarkCentreLine();

// The filled glyph (stroked outline of the centre line, non-zero fill) for
// `rect`: scaled into the largest square centred in it.
QPainterPath brandMarkPath(const QRectF& rect);

}  // namespace tavi::screens
