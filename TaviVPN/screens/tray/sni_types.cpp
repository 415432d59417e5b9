/*
 * Draws an icon as raw pixel blocks for a tray host and defines how these blocks and the tool tip
 * travel over D-Bus. The registration must run before an object exposing these types is put on the
 * bus, since Qt D-Bus finds the stream operators through it.
 */
#include "TaviVPN/screens/tray/sni_types.h"

#include <QDBusMetaType>
#include <QImage>
#include <QPixmap>
#include <QtEndian>

namespace tavi::screens {

namespace {
// ARGB32 holds a pixel as one host-order integer, 0xAARRGGBB, so the big-endian swap puts the
// bytes in the order A, R, G, B on any machine: 0xff2e3436 goes out as ff 2e 34 36.
SniIconPixmap networkOrderPixmap(const QImage& drawn) {
    const QImage image = drawn.convertToFormat(QImage::Format_ARGB32);
    SniIconPixmap out{image.width(), image.height(), {}};
    // Widened before multiplying, so the product is not computed in int; 44 × 44 pixels take 7744
    // bytes.
    out.argb.resize(qsizetype(image.width()) * image.height() * 4);
    auto* dest = reinterpret_cast<quint32*>(out.argb.data());
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) *dest++ = qToBigEndian(row[x]);
    }
    return out;
}
}  // namespace

SniIconPixmapList sniIconPixmaps(const QIcon& icon) {
    SniIconPixmapList out;
    for (const QSize& size : icon.availableSizes()) {
        // A ratio of 1: the pixmap has exactly the pixels asked for, whatever
        // the screens' scale.
        const QPixmap pixmap = icon.pixmap(size, 1.0);
        // A size that yields no pixmap is left out, so the list can be shorter than the sizes
        // offered, or empty.
        if (!pixmap.isNull()) out.append(networkOrderPixmap(pixmap.toImage()));
    }
    return out;
}

void registerSniTypes() {
    qDBusRegisterMetaType<SniIconPixmap>();
    qDBusRegisterMetaType<SniIconPixmapList>();
    qDBusRegisterMetaType<SniToolTip>();
}

QDBusArgument& operator<<(QDBusArgument& out, const SniIconPixmap& pixmap) {
    out.beginStructure();
    // The order of the fields is the wire signature iiay; the reader below must take them in the
    // same order.
    out << pixmap.width << pixmap.height << pixmap.argb;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, SniIconPixmap& pixmap) {
    in.beginStructure();
    in >> pixmap.width >> pixmap.height >> pixmap.argb;
    in.endStructure();
    return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const SniToolTip& tip) {
    out.beginStructure();
    out << tip.iconName << tip.pixmaps << tip.title << tip.description;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, SniToolTip& tip) {
    in.beginStructure();
    in >> tip.iconName >> tip.pixmaps >> tip.title >> tip.description;
    in.endStructure();
    return in;
}

}  // namespace tavi::screens
