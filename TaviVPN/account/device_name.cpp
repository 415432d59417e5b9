/*
 * Finds the name this machine registers under. deviceName() takes candidates from a
 * DeviceNameSource, trims and cuts them, and returns the first that is not empty; the system
 * source reads them from hostnamed over D-Bus. A failed lookup is an empty optional, not an error,
 * so some name always results.
 */
#include "TaviVPN/account/device_name.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QSysInfo>
#include <QTextBoundaryFinder>
#include <QVariant>

namespace tavi {
namespace {

// A direct call (no introspection), bounded: registration waits for it.
std::optional<QString> hostnamedProperty(const char* name) {
    constexpr int kTimeoutMs = 2000;
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.hostname1"), QStringLiteral("/org/freedesktop/hostname1"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.hostname1") << QString::fromLatin1(name);
    const QDBusReply<QDBusVariant> reply = QDBusConnection::systemBus().call(get, QDBus::Block, kTimeoutMs);
    if (!reply.isValid()) return std::nullopt;
    const QVariant value = reply.value().variant();
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    return value.toString();
}

// The longest prefix of at most `limit` code units that ends between two
// grapheme clusters (so never inside a surrogate pair either).
QString cutAtGrapheme(const QString& text, qsizetype limit) {
    if (text.size() <= limit) return text;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    // With limit 64 and a two-unit emoji at index 63 the boundaries run 63, 65, so the cut is at
    // 63. A first cluster longer than the limit leaves end at 0 and the result empty.
    for (qsizetype next = graphemes.toNextBoundary(); next != -1 && next <= limit; next = graphemes.toNextBoundary()) {
        end = next;
    }
    return text.left(end).trimmed();
}

}  // namespace

std::optional<QString> SystemDeviceNameSource::prettyHostName() const { return hostnamedProperty("PrettyHostname"); }

std::optional<QString> SystemDeviceNameSource::staticHostName() const {
    // hostnamed may answer with an empty string when no static name is set, so blank counts as
    // absent.
    if (auto name = hostnamedProperty("StaticHostname"); name && !name->trimmed().isEmpty()) return name;
    return QSysInfo::machineHostName();
}

QString deviceName(const DeviceNameSource& source) {
    // The list is built first, so both lookups run even if the first name serves.
    for (const auto& candidate : {source.prettyHostName(), source.staticHostName()}) {
        if (!candidate) continue;
        const QString name = cutAtGrapheme(candidate->trimmed(), kDeviceNameMaxLength);
        if (!name.isEmpty()) return name;
    }
    return QStringLiteral("Linux");
}

}  // namespace tavi
