/*
 * Translates D-Bus menu calls into calls on the exporter and passes its two change signals on to
 * the bus. No menu state is kept here. An empty or false result from the exporter becomes an error
 * reply or, in group calls, a missing entry or a listed id. Once an error reply is sent, Qt
 * ignores what the slot returns.
 */
#include "TaviVPN/screens/tray/dbus_menu_adaptor.h"

#include <QGuiApplication>

#include "TaviVPN/screens/tray/dbus_menu_exporter.h"

namespace tavi::screens {

DBusMenuAdaptor::DBusMenuAdaptor(DBusMenuExporter* exporter) : QDBusAbstractAdaptor(exporter), exporter_(exporter) {
    // Relaying matches signals by name and would not pair layoutUpdated with LayoutUpdated, so
    // both are connected by hand.
    setAutoRelaySignals(false);
    connect(exporter, &DBusMenuExporter::layoutUpdated, this, &DBusMenuAdaptor::LayoutUpdated);
    connect(exporter, &DBusMenuExporter::itemsPropertiesUpdated, this, &DBusMenuAdaptor::ItemsPropertiesUpdated);
}

QString DBusMenuAdaptor::textDirection() const {
    return QGuiApplication::layoutDirection() == Qt::RightToLeft ? QStringLiteral("rtl") : QStringLiteral("ltr");
}

void DBusMenuAdaptor::unknownItem(int id) {
    exporter_->refuseCall(QStringLiteral("No menu item with id %1").arg(id));
}

// The revision is the first output and the layout the second.
uint DBusMenuAdaptor::GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                                DBusMenuLayoutItem& layout) {
    if (auto node = exporter_->layout(parentId, recursionDepth, propertyNames)) {
        layout = std::move(*node);
    } else {
        unknownItem(parentId);
    }
    return exporter_->revision();
}

QList<DBusMenuItem> DBusMenuAdaptor::GetGroupProperties(const QList<int>& ids, const QStringList& propertyNames) {
    // Ids that are gone are left out, as the protocol asks.
    DBusMenuItemList out;
    for (int id : ids) {
        if (auto props = exporter_->properties(id, propertyNames)) out.append({id, std::move(*props)});
    }
    return out;
}

// A property the item lacks is an error too, such as toggle-state on an item that is not
// checkable. The 0 only gives the variant a valid content.
QDBusVariant DBusMenuAdaptor::GetProperty(int id, const QString& name) {
    const auto props = exporter_->properties(id, {name});
    if (!props) {
        unknownItem(id);
        return QDBusVariant(QVariant(0));
    }
    if (!props->contains(name)) {
        exporter_->refuseCall(QStringLiteral("Menu item %1 has no property %2").arg(id).arg(name));
        return QDBusVariant(QVariant(0));
    }
    return QDBusVariant(props->value(name));
}

void DBusMenuAdaptor::Event(int id, const QString& eventId, const QDBusVariant&, uint) {
    if (!exporter_->event(id, eventId)) unknownItem(id);
}

QList<int> DBusMenuAdaptor::EventGroup(const QList<DBusMenuEvent>& events) {
    QList<int> idErrors;
    for (const DBusMenuEvent& e : events) {
        if (!exporter_->event(e.id, e.eventId)) idErrors.append(e.id);
    }
    // An error only if every event failed: ids 1 and 99 with 99 unknown return [99], 99 alone is
    // refused. An empty group succeeds.
    if (!events.isEmpty() && idErrors.size() == events.size())
        exporter_->refuseCall(QStringLiteral("None of the menu items exists"));
    return idErrors;
}

bool DBusMenuAdaptor::AboutToShow(int id) {
    if (!exporter_->aboutToShow(id)) unknownItem(id);
    // Changes the menu makes while preparing are sent as signals.
    return false;
}

// Unknown ids go to the second output and cause no error, even if all are unknown.
QList<int> DBusMenuAdaptor::AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
    for (int id : ids) {
        if (!exporter_->aboutToShow(id)) idErrors.append(id);
    }
    return {};
}

}  // namespace tavi::screens
