/*
 * Draws the tray picture into a transparent square image: the brand glyph at the left and, if the
 * status calls for one, a dot to its right. All coordinates are in points; the image's pixel ratio
 * turns them into pixels.
 */
#include "TaviVPN/screens/menu_bar_icon.h"

#include <QPainter>

#include <cmath>

#include "TaviVPN/screens/brand_mark.h"

namespace tavi::screens {

QImage menuBarIconImage(StatusDot dot, qreal devicePixelRatio, const QColor& colour) {
    // Rounded up so a fractional scale does not cut the picture short: 22 points at 1.25 give
    // 27.5, hence 28 pixels.
    const int pixels = static_cast<int>(std::ceil(kMenuBarIconPoints * devicePixelRatio));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    // Must be set before the painter is created, so that the painter works in points.
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);

    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(brandMarkPath(QRectF(1, 3, 15, 15)), colour);

    const QRectF dotRect(18, 9, 4, 4);
    switch (dot) {
        case StatusDot::filled:
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour);
            painter.drawEllipse(dotRect);
            break;
        case StatusDot::hollow:
            painter.setPen(QPen(colour, 1.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(dotRect);
            break;
        case StatusDot::none:
            break;
    }
    return image;
}

}  // namespace tavi::screens
