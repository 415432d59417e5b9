#pragma once
// The com.canonical.dbusmenu interface (version 3) of a DBusMenuExporter:
// methods, properties and signals with the protocol's signatures, answered
// by the exporter. Unknown item ids get the protocol's error.
//
// Lists are spelled QList<...> here, not by their aliases: Qt D-Bus finds
// the types of slots and signals by the names moc records.

#include <QDBusAbstractAdaptor>
#include <QDBusVariant>
#include <QStringList>

#include "TaviVPN/screens/tray/dbus_menu_types.h"

namespace tavi::screens {

class DBusMenuExporter;

class DBusMenuAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

public:
    explicit DBusMenuAdaptor(DBusMenuExporter* exporter);

    uint version() const { return 3; }
    QString textDirection() const;
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

public Q_SLOTS:
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                   tavi::screens::DBusMenuLayoutItem& layout);
    QList<tavi::screens::DBusMenuItem> GetGroupProperties(const QList<int>& ids, const QStringList& propertyNames);
    QDBusVariant GetProperty(int id, const QString& name);
    void Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp);
    QList<int> EventGroup(const QList<tavi::screens::DBusMenuEvent>& events);
    bool AboutToShow(int id);
    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors);

Q_SIGNALS:
    void ItemsPropertiesUpdated(const QList<tavi::screens::DBusMenuItem>& updatedProps,
                                const QList<tavi::screens::DBusMenuItemKeys>& removedProps);
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

private:
    void unknownItem(int id);

    DBusMenuExporter* exporter_;
};

}  // namespace tavi::screens
