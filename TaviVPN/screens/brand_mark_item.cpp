/*
 * Paints the shared brand path in the item's current colour, rebuilding it from the item's size on
 * each paint, so no geometry is cached here.
 */
#include "TaviVPN/screens/brand_mark_item.h"

#include <QPainter>

#include "TaviVPN/screens/brand_mark.h"

namespace tavi::screens {

BrandMarkItem::BrandMarkItem(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void BrandMarkItem::setColor(const QColor& color) {
    // Setting the same colour again neither signals nor schedules a repaint.
    if (color == color_) return;
    color_ = color;
    Q_EMIT colorChanged();
    update();
}

void BrandMarkItem::paint(QPainter* painter) {
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillPath(brandMarkPath(QRectF(0, 0, width(), height())), color_);
}

}  // namespace tavi::screens
