#pragma once
// The tray item's glyph as the desktop sees it. Hosts that draw themed
// icons get a symbolic icon name (ours, installed into the hicolor theme,
// one per status) and recolour its shape to suit their panel; hosts that
// draw the item's pixmaps get the glyph in a colour that contrasts with the
// panel, at 1× and 2× (22 and 44 pixels).

#include <QColor>
#include <QIcon>
#include <QIconEngine>
#include <QString>

#include "TaviVPN/screens/status_dot.h"

namespace tavi::screens {

// The desktop's colour-scheme preference (org.freedesktop.appearance
// color-scheme): 0 none, 1 prefer dark, 2 prefer light.
enum class ColorScheme { noPreference = 0, preferDark = 1, preferLight = 2 };

// "tavivpn-disconnected-symbolic", "…-connecting-…", "…-connected-…".
QString trayIconName(StatusDot dot);

// The colour of the fallback pixmaps: dark only where the desktop prefers
// light. Without a preference the glyph is light, because the panels of
// most Linux desktops (GNOME's top bar, sway's and waybar's bars, Plasma's
// dark themes) are dark whatever the applications' scheme.
QColor trayGlyphColour(ColorScheme scheme);

// The symbolic SVG of `dot`'s glyph: the filled shapes only, no strokes, so
// that a host's recolouring of fills covers the whole glyph.
QByteArray trayGlyphSvg(StatusDot dot);

// A themed name with our own pixmaps: QIcon::name() (the tray's IconName)
// is the symbolic name, pixmap() draws the glyph in `colour` at exactly the
// size asked for; the sizes offered are 22 and 44.
class TrayGlyphEngine : public QIconEngine {
public:
    TrayGlyphEngine(StatusDot dot, QColor colour);

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override;
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override;
    QString iconName() override;
    QString key() const override;
    QIconEngine* clone() const override;

private:
    StatusDot dot_;
    QColor colour_;
};

// The tray icon for `dot` in `scheme`.
QIcon trayGlyphIcon(StatusDot dot, ColorScheme scheme);

}  // namespace tavi::screens
