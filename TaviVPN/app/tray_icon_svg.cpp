// Build tool: writes the tray item's symbolic icons, one per status
// (<out>/tavivpn-<status>-symbolic.svg), from the same shapes the item's
// pixmaps are drawn with.

#include <QDir>
#include <QFile>
#include <QGuiApplication>

#include <cstdio>

#include "TaviVPN/screens/tray_glyph.h"

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(dir);
    using tavi::screens::StatusDot;
    for (StatusDot dot : {StatusDot::none, StatusDot::hollow, StatusDot::filled}) {
        QFile file(dir + "/" + tavi::screens::trayIconName(dot) + ".svg");
        if (!file.open(QIODevice::WriteOnly) || file.write(tavi::screens::trayGlyphSvg(dot)) < 0) {
            std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], qPrintable(file.fileName()),
                         qPrintable(file.errorString()));
            return 1;
        }
    }
    return 0;
}
