// The tray glyph as hosts see it: the symbolic name per status, pixmaps at
// exactly 22 and 44 pixels in a colour that contrasts with the panel, and
// the installed symbolic SVG drawing the same shape as the pixmaps.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include "TaviVPN/screens/menu_bar_icon.h"
#include "TaviVPN/screens/tray_glyph.h"

namespace tavi::screens {
namespace {

// Mean colour of the pixels that are mostly opaque.
QColor meanOpaqueColour(const QImage& source) {
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    long r = 0, g = 0, b = 0, n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Antialiased edges are left out, so that only the body of the glyph decides the
            // colour.
            if (c.alpha() < 200) continue;
            r += c.red(), g += c.green(), b += c.blue(), ++n;
        }
    // With no opaque pixel the result is an invalid colour, which avoids a division by zero and
    // which the caller's isValid check reports.
    return n ? QColor(int(r / n), int(g / n), int(b / n)) : QColor();
}

TEST(TrayGlyph, NamesPixmapSizesAndColourPerStatusAndScheme) {
    struct Case {
        StatusDot dot;
        const char* name;
    };
    const Case dots[] = {{StatusDot::none, "tavivpn-disconnected-symbolic"},
                         {StatusDot::hollow, "tavivpn-connecting-symbolic"},
                         {StatusDot::filled, "tavivpn-connected-symbolic"}};
    struct Scheme {
        ColorScheme scheme;
        bool lightGlyph;
    };
    // Without a stated preference the glyph is light, as for a dark panel.
    const Scheme schemes[] = {{ColorScheme::preferDark, true}, {ColorScheme::noPreference, true},
                              {ColorScheme::preferLight, false}};
    for (const auto& d : dots) {
        for (const auto& s : schemes) {
            SCOPED_TRACE(std::string(d.name) + " scheme " + std::to_string(int(s.scheme)));
            QIcon icon = trayGlyphIcon(d.dot, s.scheme);
            EXPECT_EQ(icon.name(), QString::fromLatin1(d.name));
            // The list is compared whole, so an additional size fails as much as a missing one.
            EXPECT_EQ(icon.availableSizes(), (QList<QSize>{QSize(22, 22), QSize(44, 44)}));
            for (int side : {22, 44}) {
                // The explicit ratio of 1.0 makes the side a count of real pixels, independent of
                // the display the test runs on.
                const QImage image = icon.pixmap(QSize(side, side), 1.0).toImage();
                EXPECT_EQ(image.size(), QSize(side, side));
                const QColor mean = meanOpaqueColour(image);
                ASSERT_TRUE(mean.isValid());
                // Comparing the two booleans checks both directions: a light glyph must exceed
                // 160, and a dark one must not.
                EXPECT_EQ(mean.lightness() > 160, s.lightGlyph) << mean.name().toStdString();
            }
        }
    }
}

TEST(TrayGlyph, TheSymbolicSvgDrawsThePixmapsShape) {
    for (StatusDot dot : {StatusDot::none, StatusDot::hollow, StatusDot::filled}) {
        SCOPED_TRACE(trayIconName(dot).toStdString());
        QSvgRenderer svg(trayGlyphSvg(dot));
        ASSERT_TRUE(svg.isValid());
        QImage drawn(44, 44, QImage::Format_ARGB32_Premultiplied);
        // A new QImage has undefined contents, and the comparison below reads the alpha of each
        // pixel.
        drawn.fill(Qt::transparent);
        QPainter painter(&drawn);
        painter.setRenderHint(QPainter::Antialiasing);
        svg.render(&painter);
        // Painting has to be finished before the image's pixels are read.
        painter.end();
        // The ratio 2 turns the 22-unit icon into 44 × 44 pixels, the size of the drawn SVG, so
        // the two can be compared pixel by pixel.
        QImage pixmap = menuBarIconImage(dot, 2.0);
        int covered = 0, differing = 0;
        for (int y = 0; y < 44; ++y)
            for (int x = 0; x < 44; ++x) {
                // Only the alpha is compared: the shape matters here, not the colour.
                const int a = qAlpha(drawn.pixel(x, y)), b = qAlpha(pixmap.pixel(x, y));
                covered += b > 128;
                // A pixel counts as different only when more than half the alpha range apart,
                // which tolerates unequal antialiasing at the edges.
                differing += std::abs(a - b) > 128;
            }
        // Rules out a blank pixmap, against which a blank SVG would show no difference. The next
        // limit is under a twentieth of the covered pixels: with 400 covered, at most 19 may
        // differ.
        EXPECT_GT(covered, 100);
        EXPECT_LT(differing, covered / 20) << differing << " of " << covered;
    }
}

}  // namespace
}  // namespace tavi::screens
