/*
 * Strokes the glyph's open centre line into a filled outline in a 100 × 100 design square and maps
 * that outline into the caller's rectangle. The stroking is done once, on first use; each later
 * request only transforms the cached path.
 */
#include "TaviVPN/screens/brand_mark.h"

#include <QPainterPathStroker>
#include <QTransform>

#include <algorithm>

namespace tavi::screens {

QPainterPath brandMarkCentreLine() {
    QPainterPath line;
    line.moveTo(76, 62);
    line.lineTo(76, 22);
    line.cubicTo(76, 18, 74, 16, 70, 16);
    line.lineTo(47, 16);
    line.cubicTo(43, 16, 41, 18, 40, 21);
    line.lineTo(22, 82);
    line.lineTo(80, 82);
    return line;
}

namespace {

// The outline is the same for every rectangle; only the transform differs.
const QPainterPath& designOutline() {
    static const QPainterPath outline = [] {
        QPainterPathStroker stroker;
        stroker.setWidth(13);
        stroker.setCapStyle(Qt::RoundCap);
        stroker.setJoinStyle(Qt::RoundJoin);
        stroker.setMiterLimit(10);
        QPainterPath path = stroker.createStroke(brandMarkCentreLine());
        // Winding fill keeps the places where the stroke's contours overlap filled; odd-even
        // filling could leave holes there.
        path.setFillRule(Qt::WindingFill);
        return path;
    }();
    return outline;
}

}  // namespace

QPainterPath brandMarkPath(const QRectF& rect) {
    const qreal side = std::min(rect.width(), rect.height());
    QTransform transform;
    // QTransform applies the later call to points first, so points are scaled and then moved. For
    // the rectangle (1, 3, 15, 15) the side is 15 and the origin (1, 3), so the design point (76,
    // 62) lands at (12.4, 12.3).
    transform.translate(rect.center().x() - side / 2, rect.center().y() - side / 2);
    transform.scale(side / 100, side / 100);
    QPainterPath path = transform.map(designOutline());
    path.setFillRule(Qt::WindingFill);
    return path;
}

}  // namespace tavi::screens
