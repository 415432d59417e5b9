/*
 * Teaches Qt D-Bus to marshal the menu's structures. Values carry no field names on the wire, so
 * both operators of a type must handle the same fields in the same order. Layout nodes are the
 * only nested type: their children travel inside variants and are decoded by recursion.
 */
#include "TaviVPN/screens/tray/dbus_menu_types.h"

#include <QDBusMetaType>

namespace tavi::screens {

// Must run before these types are used in a call or signal. Lists are meta types of their own, so
// registering the element is not enough.
void registerDBusMenuTypes() {
    qDBusRegisterMetaType<DBusMenuLayoutItem>();
    qDBusRegisterMetaType<DBusMenuItem>();
    qDBusRegisterMetaType<DBusMenuItemList>();
    qDBusRegisterMetaType<DBusMenuItemKeys>();
    qDBusRegisterMetaType<DBusMenuItemKeysList>();
    qDBusRegisterMetaType<DBusMenuEvent>();
    qDBusRegisterMetaType<DBusMenuEventList>();
}

// Signature (ia{sv}av). A D-Bus signature cannot refer to itself, so variants hide the recursion.
QDBusArgument& operator<<(QDBusArgument& out, const DBusMenuLayoutItem& item) {
    out.beginStructure();
    out << item.id << item.properties;
    // The children are an array of variants (av), each holding a node.
    out.beginArray(QMetaType::fromType<QDBusVariant>());
    // Writing the variant runs this operator again for the child; a node without children ends
    // with an empty array.
    for (const DBusMenuLayoutItem& child : item.children) out << QDBusVariant(QVariant::fromValue(child));
    out.endArray();
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, DBusMenuLayoutItem& item) {
    in.beginStructure();
    in >> item.id >> item.properties;
    // Drops what a reused item held, since the loop below only appends.
    item.children.clear();
    in.beginArray();
    while (!in.atEnd()) {
        QDBusVariant child;
        in >> child;
        // A structure inside a variant arrives still encoded, as a QDBusArgument, and has to be
        // read in a second step.
        const QDBusArgument nested = child.variant().value<QDBusArgument>();
        DBusMenuLayoutItem node;
        nested >> node;
        item.children.append(node);
    }
    in.endArray();
    in.endStructure();
    return in;
}

// Signature (ia{sv}): an id with property values.
QDBusArgument& operator<<(QDBusArgument& out, const DBusMenuItem& item) {
    out.beginStructure();
    out << item.id << item.properties;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, DBusMenuItem& item) {
    in.beginStructure();
    in >> item.id >> item.properties;
    in.endStructure();
    return in;
}

// Signature (ias): names only, as removed properties have no value.
QDBusArgument& operator<<(QDBusArgument& out, const DBusMenuItemKeys& keys) {
    out.beginStructure();
    out << keys.id << keys.properties;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, DBusMenuItemKeys& keys) {
    in.beginStructure();
    in >> keys.id >> keys.properties;
    in.endStructure();
    return in;
}

// Signature (isvu), the argument order of the Event call, so a group is an array of such calls.
QDBusArgument& operator<<(QDBusArgument& out, const DBusMenuEvent& event) {
    out.beginStructure();
    out << event.id << event.eventId << event.data << event.timestamp;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, DBusMenuEvent& event) {
    in.beginStructure();
    in >> event.id >> event.eventId >> event.data >> event.timestamp;
    in.endStructure();
    return in;
}

}  // namespace tavi::screens
