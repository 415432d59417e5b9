/*
 * Reads the desktop's colour scheme from the settings portal over D-Bus and keeps it current. The
 * constructor subscribes to changes and then makes one blocking read; both routes end in the same
 * setter, which normalises the value and signals only a real change.
 */
#include "TaviVPN/screens/color_scheme_monitor.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace tavi::screens {

namespace {
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// Read answers the value wrapped in a variant, older portals twice.
QVariant unwrap(QVariant value) {
    // Peels off every layer, so a value wrapped once, twice or not at all ends up as the same
    // plain variant.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}
}  // namespace

ColorSchemeMonitor::ColorSchemeMonitor(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
    if (!bus_.isConnected()) return;
    // Subscribed before the read, so a change made while the read is under way is still delivered.
    bus_.connect(kPortal, kPath, kSettings, "SettingChanged", this,
                 SLOT(settingChanged(QString, QString, QDBusVariant)));
    // Asked once and waited for: the first tray picture is drawn in it.
    QDBusMessage read = QDBusMessage::createMethodCall(kPortal, kPath, kSettings, "Read");
    read << QString::fromLatin1(kNamespace) << QString::fromLatin1(kKey);
    // Blocks the caller for at most 2000 ms. An error or a timeout leaves the scheme at no
    // preference.
    const QDBusMessage answer = bus_.call(read, QDBus::Block, 2000);
    if (answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty())
        setScheme(answer.arguments().constFirst());
}

void ColorSchemeMonitor::settingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value) {
    // The portal sends this signal for other settings too, so both namespace and key must match.
    if (nameSpace == QLatin1String(kNamespace) && key == QLatin1String(kKey)) setScheme(value.variant());
}

void ColorSchemeMonitor::setScheme(const QVariant& value) {
    bool ok = false;
    const uint number = unwrap(value).toUInt(&ok);
    // The range check comes before the cast, so the enum never holds a value above 2: an answer of
    // 3, or one that is not a number, becomes no preference.
    const ColorScheme next = !ok || number > 2 ? ColorScheme::noPreference : static_cast<ColorScheme>(number);
    if (next == scheme_) return;
    scheme_ = next;
    Q_EMIT schemeChanged();
}

}  // namespace tavi::screens
