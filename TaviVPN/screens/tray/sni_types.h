#pragma once
// The StatusNotifierItem protocol's own value types on the bus: an icon
// pixmap (iiay: width, height, ARGB32 pixels in network byte order) and the
// tool tip (s a(iiay) s s: icon name, pixmaps, title, description).

#include <QByteArray>
#include <QDBusArgument>
#include <QIcon>
#include <QList>
#include <QMetaType>
#include <QString>

namespace tavi::screens {

struct SniIconPixmap {
    int width = 0;
    int height = 0;
    QByteArray argb;  // width × height × 4 bytes: A, R, G, B
};
using SniIconPixmapList = QList<SniIconPixmap>;

struct SniToolTip {
    QString iconName;
    SniIconPixmapList pixmaps;
    QString title;
    QString description;
};

// Every size `icon` offers, each drawn at exactly that many pixels.
SniIconPixmapList sniIconPixmaps(const QIcon& icon);

// Makes the types known to Qt D-Bus; before an object that uses them is
// registered. Safe to call more than once.
void registerSniTypes();

QDBusArgument& operator<<(QDBusArgument& out, const SniIconPixmap& pixmap);
const QDBusArgument& operator>>(const QDBusArgument& in, SniIconPixmap& pixmap);
QDBusArgument& operator<<(QDBusArgument& out, const SniToolTip& tip);
const QDBusArgument& operator>>(const QDBusArgument& in, SniToolTip& tip);

}  // namespace tavi::screens

Q_DECLARE_METATYPE(tavi::screens::SniIconPixmap)
Q_DECLARE_METATYPE(tavi::screens::SniToolTip)
