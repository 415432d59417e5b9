#pragma once
// The desktop's colour-scheme preference, read from the settings portal
// (org.freedesktop.portal.Settings, namespace org.freedesktop.appearance, key
// color-scheme) and followed as the user changes it. No portal, or one that
// does not know the key, means no preference.

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>

#include "TaviVPN/screens/tray_glyph.h"

namespace tavi::screens {

class ColorSchemeMonitor : public QObject {
    Q_OBJECT

public:
    explicit ColorSchemeMonitor(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

    ColorScheme scheme() const { return scheme_; }

Q_SIGNALS:
    void schemeChanged();

private Q_SLOTS:
    void settingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

private:
    void setScheme(const QVariant& value);

    QDBusConnection bus_;
    ColorScheme scheme_ = ColorScheme::noPreference;
};

}  // namespace tavi::screens
