/*
 * Renders an SVG symbol as a one-colour silhouette. Changing the name loads a new renderer,
 * changing the colour only stores the tint, and both schedule a repaint. Painting rasterises the
 * shape into an offscreen image at device resolution, tints it there and then draws it on the
 * item.
 */
#include "TaviVPN/screens/symbol_item.h"

#include <QImage>
#include <QPainter>
#include <QQuickWindow>
#include <QSvgRenderer>

#include <cmath>

namespace tavi::screens {

SymbolItem::SymbolItem(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

// Defined here, where QSvgRenderer is complete: unique_ptr needs the full type to delete it.
SymbolItem::~SymbolItem() = default;

void SymbolItem::setName(const QString& name) {
    if (name == name_) return;
    name_ = name;
    renderer_ = std::make_unique<QSvgRenderer>(QStringLiteral(":/qt/qml/TaviVPN/Screens/icons/%1.svg").arg(name));
    if (!renderer_->isValid()) qWarning("Symbol: no icon named %s", qPrintable(name));
    Q_EMIT nameChanged();
    update();
}

void SymbolItem::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    Q_EMIT colorChanged();
    update();
}

void SymbolItem::paint(QPainter* painter) {
    if (!renderer_ || !renderer_->isValid() || width() <= 0 || height() <= 0) return;
    // Draw the shape, then keep only its coverage in our colour.
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // Rounded up to keep a partly covered last pixel: 16.5 wide at ratio 1.5 is 24.75, so 25.
    QImage image(QSize(std::ceil(width() * ratio), std::ceil(height() * ratio)), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter shape(&image);
        shape.setRenderHint(QPainter::Antialiasing);
        QSizeF size = renderer_->defaultSize();
        size.scale(image.size(), Qt::KeepAspectRatio);
        const QRectF target((image.width() - size.width()) / 2, (image.height() - size.height()) / 2, size.width(),
                            size.height());
        renderer_->render(&shape, target);
        // SourceIn scales the fill by the alpha already drawn, so the SVG's own colours are lost.
        shape.setCompositionMode(QPainter::CompositionMode_SourceIn);
        shape.fillRect(image.rect(), color_);
    }
    // Set after painting, since the coordinates above are device pixels.
    image.setDevicePixelRatio(ratio);
    painter->drawImage(QPointF(0, 0), image);
}

}  // namespace tavi::screens
