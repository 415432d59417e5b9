#pragma once
// The application icon from the bundled resources, applied at launch with
// one log line saying whether it could be.

#include <QIcon>
#include <QLoggingCategory>
#include <QStringList>

namespace tavi {

// Subsystem "ru.tavivpn.macos", category "branding".
Q_DECLARE_LOGGING_CATEGORY(brandingLog)

// The icon files of the application: the SVG and the PNG sizes of the icon
// theme, as resources of the binary.
QStringList bundledIconFiles();

// Loads `files` into one icon; a file that does not decode is skipped. Null
// when none decodes.
QIcon loadIcon(const QStringList& files);

// Sets the application icon and logs "Applied bundled Dock icon", or logs
// "Bundled Dock icon unavailable" and leaves the icon as it is.
bool applyBundledIcon(const QStringList& files = bundledIconFiles());

}  // namespace tavi
