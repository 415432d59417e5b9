/*
 * Turns a list of image files into one icon with a pixmap per decoded file, so that Qt can pick a
 * fitting size. QPixmap needs a QGuiApplication, so loading must wait until one exists.
 */
#include "TaviVPN/app/app_icon.h"

#include <QGuiApplication>
#include <QImageReader>
#include <QPixmap>

namespace tavi {

Q_LOGGING_CATEGORY(brandingLog, "ru.tavivpn.macos.branding")

QStringList bundledIconFiles() {
    QStringList files{QStringLiteral(":/icons/tavivpn.svg")};
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        // One arg() fills both places: 16 gives :/icons/16x16/tavivpn.png.
        files << QStringLiteral(":/icons/%1x%1/tavivpn.png").arg(size);
    }
    return files;
}

QIcon loadIcon(const QStringList& files) {
    QIcon icon;
    for (const QString& file : files) {
        QImageReader reader(file);
        const QImage image = reader.read();
        if (image.isNull()) continue;
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

bool applyBundledIcon(const QStringList& files) {
    const QIcon icon = loadIcon(files);
    if (icon.isNull() || icon.availableSizes().isEmpty()) {
        qCCritical(brandingLog, "Bundled Dock icon unavailable");
        return false;
    }
    QGuiApplication::setWindowIcon(icon);
    qCInfo(brandingLog, "Applied bundled Dock icon");
    return true;
}

}  // namespace tavi
