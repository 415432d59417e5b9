#pragma once
// The com.canonical.dbusmenu protocol's value types on the bus: a layout
// node (ia{sv}av, its children as variants of the same), an item's
// properties (ia{sv}), an item's removed property names (ias) and an event
// of EventGroup (isvu).

#include <QDBusArgument>
#include <QDBusVariant>
#include <QList>
#include <QMetaType>
#include <QStringList>
#include <QVariantMap>

namespace tavi::screens {

struct DBusMenuLayoutItem {
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuLayoutItem> children;
};

struct DBusMenuItem {
    int id = 0;
    QVariantMap properties;
};
using DBusMenuItemList = QList<DBusMenuItem>;

struct DBusMenuItemKeys {
    int id = 0;
    QStringList properties;
};
using DBusMenuItemKeysList = QList<DBusMenuItemKeys>;

struct DBusMenuEvent {
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};
using DBusMenuEventList = QList<DBusMenuEvent>;

// Before an object that uses them is registered; safe to call again.
void registerDBusMenuTypes();

QDBusArgument& operator<<(QDBusArgument& out, const DBusMenuLayoutItem& item);
const QDBusArgument& operator>>(const QDBusArgument& in, DBusMenuLayoutItem& item);
QDBusArgument& operator<<(QDBusArgument& out, const DBusMenuItem& item);
const QDBusArgument& operator>>(const QDBusArgument& in, DBusMenuItem& item);
QDBusArgument& operator<<(QDBusArgument& out, const DBusMenuItemKeys& keys);
const QDBusArgument& operator>>(const QDBusArgument& in, DBusMenuItemKeys& keys);
QDBusArgument& operator<<(QDBusArgument& out, const DBusMenuEvent& event);
const QDBusArgument& operator>>(const QDBusArgument& in, DBusMenuEvent& event);

}  // namespace tavi::screens

Q_DECLARE_METATYPE(tavi::screens::DBusMenuLayoutItem)
Q_DECLARE_METATYPE(tavi::screens::DBusMenuItem)
Q_DECLARE_METATYPE(tavi::screens::DBusMenuItemKeys)
Q_DECLARE_METATYPE(tavi::screens::DBusMenuEvent)
