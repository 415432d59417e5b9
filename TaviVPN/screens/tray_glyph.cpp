/*
 * Produces the tray glyph in two forms: SVG text for a themed icon and an icon engine that draws
 * pixmaps on demand. Both start from the status dot, which also picks the icon's name. The engine
 * hands a host the themed name together with pixmaps in a fixed colour, so either way of drawing
 * shows the same status.
 */
#include "TaviVPN/screens/tray_glyph.h"

#include <QPainter>
#include <QPixmap>

#include "TaviVPN/screens/brand_mark.h"
#include "TaviVPN/screens/menu_bar_icon.h"

namespace tavi::screens {

namespace {

// In units of the 22 × 22 canvas: the mark spans 1 to 16 across and the dot starts at 18, which
// leaves a gap of 2 between them.
const QRectF kGlyphRect(1, 3, 15, 15);
const QRectF kDotRect(18, 9, 4, 4);
constexpr qreal kHollowDotWidth = 1.5;

// SVG path data of `path`, with coordinates kept to three decimals.
QByteArray svgPathData(const QPainterPath& path) {
    QByteArray data;
    // QByteArray::number writes a point as the decimal separator whatever the locale, as SVG
    // requires: 0.75 becomes 0.750.
    const auto number = [](qreal v) { return QByteArray::number(v, 'f', 3); };
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        switch (e.type) {
            case QPainterPath::MoveToElement:
                data += "M" + number(e.x) + " " + number(e.y);
                break;
            case QPainterPath::LineToElement:
                data += "L" + number(e.x) + " " + number(e.y);
                break;
            case QPainterPath::CurveToElement: {
                // QPainterPath stores a cubic curve as three elements: this one is the first
                // control point, and the next two are the second control point and the end.
                const QPainterPath::Element c2 = path.elementAt(i + 1);
                const QPainterPath::Element end = path.elementAt(i + 2);
                data += "C" + number(e.x) + " " + number(e.y) + " " + number(c2.x) + " " + number(c2.y) + " " +
                        number(end.x) + " " + number(end.y);
                // Skips the two elements just used; with the loop's own step, a curve at 4
                // continues at 7.
                i += 2;
                break;
            }
            // Not met on its own, since the curve case above consumes these elements.
            case QPainterPath::CurveToDataElement:
                break;
        }
    }
    return data;
}

}  // namespace

QString trayIconName(StatusDot dot) {
    switch (dot) {
        case StatusDot::filled:
            return QStringLiteral("tavivpn-connected-symbolic");
        case StatusDot::hollow:
            return QStringLiteral("tavivpn-connecting-symbolic");
        case StatusDot::none:
            break;
    }
    // Reached for no dot, and for a value outside the enum.
    return QStringLiteral("tavivpn-disconnected-symbolic");
}

QColor trayGlyphColour(ColorScheme scheme) {
    return scheme == ColorScheme::preferLight ? QColor(0x2e, 0x34, 0x36) : QColor(0xf6, 0xf5, 0xf4);
}

// The mark and the dot are separate paths because they need different fill rules. The mark is
// simplified first, which merges its overlapping parts; the dot is not, as its ring depends on
// both circles being kept.
QByteArray trayGlyphSvg(StatusDot dot) {
    QPainterPath shape = brandMarkPath(kGlyphRect);
    QPainterPath dotShape;
    switch (dot) {
        case StatusDot::filled:
            dotShape.addEllipse(kDotRect);
            break;
        case StatusDot::hollow: {
            // The outline as a ring of two circles, filled even-odd.
            const qreal half = kHollowDotWidth / 2;
            dotShape.addEllipse(kDotRect.adjusted(-half, -half, half, half));
            // With a width of 1.5 the 4-unit dot gives an outer circle 5.5 across and an inner one
            // 2.5 across, so the ring is 1.5 thick and its middle is open.
            dotShape.addEllipse(kDotRect.adjusted(half, half, -half, -half));
            break;
        }
        case StatusDot::none:
            break;
    }
    QByteArray svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"22\" height=\"22\" viewBox=\"0 0 22 22\">\n"
        "  <path fill=\"#2e3436\" fill-rule=\"nonzero\" d=\"" + svgPathData(shape.simplified()) + "\"/>\n";
    if (!dotShape.isEmpty())
        svg += "  <path fill=\"#2e3436\" fill-rule=\"evenodd\" d=\"" + svgPathData(dotShape) + "\"/>\n";
    svg += "</svg>\n";
    return svg;
}

TrayGlyphEngine::TrayGlyphEngine(StatusDot dot, QColor colour) : dot_(dot), colour_(std::move(colour)) {}

// The glyph is square, so the shorter side counts: 44 × 60 asks for 44 pixels, a scale of 2. The
// lower bound of 1 keeps an empty size from giving a scale of zero.
QPixmap TrayGlyphEngine::pixmap(const QSize& size, QIcon::Mode, QIcon::State) {
    const int side = std::max(1, std::min(size.width(), size.height()));
    QImage image = menuBarIconImage(dot_, qreal(side) / kMenuBarIconPoints, colour_);
    // With a ratio of 1 the pixmap's size is its pixel count, whatever ratio the image was drawn
    // with.
    image.setDevicePixelRatio(1.0);
    return QPixmap::fromImage(std::move(image));
}

void TrayGlyphEngine::paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) {
    painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
}

// These sizes decide which pixmaps are sent to a host: sniIconPixmaps() asks for each of them in
// turn.
QList<QSize> TrayGlyphEngine::availableSizes(QIcon::Mode, QIcon::State) {
    return {QSize(kMenuBarIconPoints, kMenuBarIconPoints), QSize(2 * kMenuBarIconPoints, 2 * kMenuBarIconPoints)};
}

QString TrayGlyphEngine::iconName() { return trayIconName(dot_); }

QString TrayGlyphEngine::key() const { return QStringLiteral("TaviTrayGlyph"); }

// QIcon calls this when a shared icon has to detach; the copy belongs to the caller.
QIconEngine* TrayGlyphEngine::clone() const { return new TrayGlyphEngine(dot_, colour_); }

// QIcon takes ownership of the engine.
QIcon trayGlyphIcon(StatusDot dot, ColorScheme scheme) {
    return QIcon(new TrayGlyphEngine(dot, trayGlyphColour(scheme)));
}

}  // namespace tavi::screens
