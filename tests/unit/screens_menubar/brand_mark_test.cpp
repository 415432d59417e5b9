// The brand glyph's geometry and the tray icon's picture.

#include <gtest/gtest.h>

#include <QImage>

#include "TaviVPN/screens/brand_mark.h"
#include "TaviVPN/screens/menu_bar_icon.h"

namespace tavi::screens {
namespace {

// Half of the 13-wide stroke, in design units.
constexpr double kHalfStroke = 6.5;

TEST(BrandMark, FillsTheLargestCentredSquare) {
    // A 40 × 20 rectangle holds a 20 × 20 glyph centred horizontally.
    const QPainterPath path = brandMarkPath(QRectF(0, 0, 40, 20));
    const QRectF bounds = path.boundingRect();
    const double s = 20.0 / 100;
    // The centre line spans x 22…80 and y 16…82; the outline adds half the
    // stroke on each side.
    EXPECT_NEAR(bounds.left(), 10 + (22 - kHalfStroke) * s, 0.05);
    EXPECT_NEAR(bounds.right(), 10 + (80 + kHalfStroke) * s, 0.05);
    EXPECT_NEAR(bounds.top(), (16 - kHalfStroke) * s, 0.05);
    EXPECT_NEAR(bounds.bottom(), (82 + kHalfStroke) * s, 0.05);
    EXPECT_EQ(path.fillRule(), Qt::WindingFill);

    // Filled on the stroke, empty away from it: on the vertical bar at
    // x 76, inside the loop, and outside the design square.
    EXPECT_TRUE(path.contains(QPointF(10 + 76 * s, 40 * s)));
    EXPECT_FALSE(path.contains(QPointF(10 + 60 * s, 50 * s)));
    EXPECT_FALSE(path.contains(QPointF(5, 10)));
    EXPECT_FALSE(path.contains(QPointF(35, 10)));
}

TEST(BrandMark, TallRectangleCentresVertically) {
    const QRectF bounds = brandMarkPath(QRectF(100, 0, 20, 40)).boundingRect();
    EXPECT_NEAR(bounds.top(), 10 + (16 - kHalfStroke) * 0.2, 0.05);
    EXPECT_NEAR(bounds.left(), 100 + (22 - kHalfStroke) * 0.2, 0.05);
}

int alphaAt(const QImage& image, double x, double y, qreal ratio) {
    return qAlpha(image.pixel(static_cast<int>(x * ratio), static_cast<int>(y * ratio)));
}

TEST(MenuBarIcon, DotFollowsTheStatus) {
    for (qreal ratio : {1.0, 2.0}) {
        SCOPED_TRACE(ratio);
        const QImage none = menuBarIconImage(StatusDot::none, ratio);
        const QImage hollow = menuBarIconImage(StatusDot::hollow, ratio);
        const QImage filled = menuBarIconImage(StatusDot::filled, ratio);
        EXPECT_EQ(none.size(), QSize(22, 22) * ratio);
        EXPECT_EQ(none.devicePixelRatio(), ratio);
        // The glyph is the same in all three (its bar at x 1 + 76% of 15).
        for (const QImage* image : {&none, &hollow, &filled}) EXPECT_EQ(alphaAt(*image, 12.4, 9, ratio), 255);
        // The dot's centre (20, 11): filled only when connected.
        EXPECT_EQ(alphaAt(none, 20, 11, ratio), 0);
        EXPECT_LT(alphaAt(hollow, 20, 11, ratio), 32);  // the hole, up to antialiasing
        EXPECT_EQ(alphaAt(filled, 20, 11, ratio), 255);
        // Its rim (18.4, 11): drawn when connected and while active.
        EXPECT_EQ(alphaAt(none, 18.4, 11, ratio), 0);
        EXPECT_GT(alphaAt(hollow, 18.4, 11, ratio), 100);
        EXPECT_GT(alphaAt(filled, 18.4, 11, ratio), 100);
    }
}

}  // namespace
}  // namespace tavi::screens
