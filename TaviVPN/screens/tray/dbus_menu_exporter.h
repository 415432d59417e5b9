#pragma once
// A QMenu as a com.canonical.dbusmenu object, so that a tray host can show
// the tray item's menu itself: the menu's actions are the items (the menu
// stays the one definition of what the menu holds), their texts, enabled
// and visible states are the items' properties, and a host's "clicked"
// triggers the action. Changes of an action are sent as
// ItemsPropertiesUpdated, actions added or removed as LayoutUpdated.
//
// One level: the tray menu has no submenus.

#include <QAction>
#include <QDBusConnection>
#include <QDBusContext>
#include <QHash>
#include <QMenu>
#include <QObject>
#include <QPointer>

#include <optional>

#include "TaviVPN/screens/tray/dbus_menu_types.h"

namespace tavi::screens {

// The adaptor's calls run in this object's D-Bus context (Qt gives an
// adaptor's calls to its parent's), so error replies are sent from here.
class DBusMenuExporter : public QObject, protected QDBusContext {
    Q_OBJECT

public:
    static constexpr int kRootId = 0;

    explicit DBusMenuExporter(QMenu& menu, QObject* parent = nullptr);
    ~DBusMenuExporter() override;

    // Exports the menu at `path` on `bus` (with its adaptor).
    bool registerOn(QDBusConnection bus, const QString& path);
    void unregister();

    // What the adaptor answers. Empty optionals: no item with that id.
    uint revision() const { return revision_; }
    std::optional<DBusMenuLayoutItem> layout(int parentId, int depth, const QStringList& names) const;
    std::optional<QVariantMap> properties(int id, const QStringList& names) const;
    // "clicked" triggers the item's action (after the call has been
    // answered); "opened", "closed", "hovered" need nothing. False: no such item.
    bool event(int id, const QString& eventId);
    // The host is about to show the menu: the menu prepares itself as it
    // would before popping up. False: no such item.
    bool aboutToShow(int id);

    // Answers the D-Bus call being handled, if any, with InvalidArgs.
    void refuseCall(const QString& message);

    // The item's text in the protocol's mnemonic convention ("_" marks the
    // mnemonic, "__" a plain underscore) from Qt's ("&", "&&").
    static QString itemLabel(const QString& text);

Q_SIGNALS:
    void layoutUpdated(uint revision, int parent);
    void itemsPropertiesUpdated(const tavi::screens::DBusMenuItemList& updated,
                                const tavi::screens::DBusMenuItemKeysList& removed);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int idOf(QAction* action);
    QAction* actionOf(int id) const;
    QVariantMap itemProperties(int id) const;
    void actionChanged(QAction* action);
    void layoutChanged();

    QPointer<QMenu> menu_;
    QHash<int, QAction*> actions_;
    QHash<QAction*, int> ids_;
    QHash<int, QVariantMap> sent_;  // what the host was last told, per item
    int nextId_ = 1;
    uint revision_ = 1;
    QDBusConnection bus_{QString()};
    QString path_;
};

}  // namespace tavi::screens
