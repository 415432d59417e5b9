/*
 * Mirrors the actions of a QMenu as numbered D-Bus menu items. Two maps tie actions and ids
 * together in both directions, and a third holds the properties last announced for each id. Calls
 * from the adaptor read the live menu through these ids. In the other direction, an event filter
 * on the menu turns added and removed actions into a new revision, and changed actions into a
 * signal with just the differences from the announced properties.
 */
#include "TaviVPN/screens/tray/dbus_menu_exporter.h"

#include <QActionEvent>
#include <QActionGroup>
#include <QEvent>
#include <QMetaObject>

#include "TaviVPN/screens/tray/dbus_menu_adaptor.h"

namespace tavi::screens {

namespace {
// An empty list of names asks for all properties; names the item lacks are skipped.
QVariantMap only(const QVariantMap& all, const QStringList& names) {
    if (names.isEmpty()) return all;
    QVariantMap out;
    for (const QString& name : names) {
        if (auto it = all.find(name); it != all.end()) out.insert(name, *it);
    }
    return out;
}
}  // namespace

DBusMenuExporter::DBusMenuExporter(QMenu& menu, QObject* parent) : QObject(parent), menu_(&menu) {
    registerDBusMenuTypes();
    // Owned by this object as its child, which is also where ExportAdaptors looks for adaptors.
    new DBusMenuAdaptor(this);
    // Actions already in the menu cause no ActionAdded for a filter installed later, so they get
    // their ids and announced properties here.
    for (QAction* action : menu.actions()) sent_.insert(idOf(action), itemProperties(idOf(action)));
    menu.installEventFilter(this);
}

DBusMenuExporter::~DBusMenuExporter() {
    unregister();
    // The menu may have been destroyed first; the QPointer is null then.
    if (menu_) menu_->removeEventFilter(this);
}

// Holds one registration at a time: an earlier one is dropped first. If registering fails, path_
// stays empty, which marks the object as not exported and makes unregister() do nothing.
bool DBusMenuExporter::registerOn(QDBusConnection bus, const QString& path) {
    unregister();
    if (!bus.registerObject(path, this, QDBusConnection::ExportAdaptors)) return false;
    bus_ = std::move(bus);
    path_ = path;
    return true;
}

void DBusMenuExporter::unregister() {
    if (path_.isEmpty()) return;
    bus_.unregisterObject(path_);
    path_.clear();
}

void DBusMenuExporter::refuseCall(const QString& message) {
    if (calledFromDBus()) sendErrorReply(QDBusError::InvalidArgs, message);
}

// Example: "&Open_now && more" becomes "_Open__now & more".
QString DBusMenuExporter::itemLabel(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'_') {
            out += QStringLiteral("__");
        } else if (c == u'&') {
            if (i + 1 < text.size() && text.at(i + 1) == u'&') {
                out += u'&';
                // Skips the second "&" of the pair, which would otherwise be taken for a mnemonic
                // mark.
                ++i;
            } else {
                out += u'_';
            }
        } else {
            out += c;
        }
    }
    return out;
}

// Ids start after the root's 0 and are not reused: an action removed and added again gets a new
// one, so a late event for the old id cannot hit another item.
int DBusMenuExporter::idOf(QAction* action) {
    if (auto it = ids_.find(action); it != ids_.end()) return *it;
    const int id = nextId_++;
    ids_.insert(action, id);
    actions_.insert(id, action);
    return id;
}

QAction* DBusMenuExporter::actionOf(int id) const {
    // This pointer is only compared, not dereferenced, until the menu is known to hold it.
    QAction* action = actions_.value(id);
    // Only actions still in the menu are items.
    return action && menu_ && menu_->actions().contains(action) ? action : nullptr;
}

// The set of keys depends on the action: separators have no label or enabled state, and only
// checkable actions have toggle keys. actionChanged() relies on this to report keys that went
// away.
QVariantMap DBusMenuExporter::itemProperties(int id) const {
    if (id == kRootId) return {{QStringLiteral("children-display"), QStringLiteral("submenu")}};
    const QAction* action = actionOf(id);
    if (!action) return {};
    QVariantMap props{{QStringLiteral("visible"), action->isVisible()}};
    if (action->isSeparator()) {
        props.insert(QStringLiteral("type"), QStringLiteral("separator"));
        return props;
    }
    props.insert(QStringLiteral("label"), itemLabel(action->text()));
    props.insert(QStringLiteral("enabled"), action->isEnabled());
    if (action->isCheckable()) {
        const bool radio = action->actionGroup() && action->actionGroup()->isExclusive();
        props.insert(QStringLiteral("toggle-type"), radio ? QStringLiteral("radio") : QStringLiteral("checkmark"));
        props.insert(QStringLiteral("toggle-state"), action->isChecked() ? 1 : 0);
    }
    return props;
}

std::optional<DBusMenuLayoutItem> DBusMenuExporter::layout(int parentId, int depth,
                                                            const QStringList& names) const {
    if (parentId != kRootId && !actionOf(parentId)) return std::nullopt;
    DBusMenuLayoutItem node{parentId, only(itemProperties(parentId), names), {}};
    // Items have no children; the root's are the menu's actions (depth 0:
    // the node alone; -1: all levels).
    if (parentId == kRootId && depth != 0 && menu_) {
        for (QAction* action : menu_->actions()) {
            // Looked up without handing out an id, as this method is const.
            const int id = ids_.value(action, -1);
            if (id >= 0) node.children.append({id, only(itemProperties(id), names), {}});
        }
    }
    return node;
}

std::optional<QVariantMap> DBusMenuExporter::properties(int id, const QStringList& names) const {
    if (id != kRootId && !actionOf(id)) return std::nullopt;
    return only(itemProperties(id), names);
}

// False is kept for unknown ids. Events for the root and clicks on a disabled or hidden item are
// accepted without effect.
bool DBusMenuExporter::event(int id, const QString& eventId) {
    if (id == kRootId) return true;
    QAction* action = actionOf(id);
    if (!action) return false;
    // Triggered after this call returns, so that the host has its answer
    // even when the action ends the application.
    if (eventId == QLatin1String("clicked") && action->isEnabled() && action->isVisible())
        QMetaObject::invokeMethod(action, &QAction::trigger, Qt::QueuedConnection);
    return true;
}

bool DBusMenuExporter::aboutToShow(int id) {
    if (id != kRootId) return actionOf(id) != nullptr;
    // Emits the menu's own signal, so slots connected to it run although the QMenu does not pop
    // up.
    if (menu_) Q_EMIT menu_->aboutToShow();
    return true;
}

bool DBusMenuExporter::eventFilter(QObject* watched, QEvent* event) {
    if (watched == menu_) {
        switch (event->type()) {
            case QEvent::ActionAdded: {
                QAction* action = static_cast<QActionEvent*>(event)->action();
                // The menu already lists the action when this event arrives, so its properties can
                // be read.
                sent_.insert(idOf(action), itemProperties(idOf(action)));
                layoutChanged();
                break;
            }
            case QEvent::ActionRemoved: {
                QAction* action = static_cast<QActionEvent*>(event)->action();
                if (auto it = ids_.find(action); it != ids_.end()) {
                    // Both maps keyed by id are cleaned before erase() invalidates the iterator
                    // that supplies the id.
                    actions_.remove(*it);
                    sent_.remove(*it);
                    ids_.erase(it);
                }
                layoutChanged();
                break;
            }
            case QEvent::ActionChanged:
                actionChanged(static_cast<QActionEvent*>(event)->action());
                break;
            default:
                break;
        }
    }
    // The base class returns false, so the menu still handles the event itself.
    return QObject::eventFilter(watched, event);
}

// Unchecking an action sends toggle-state 0 as updated; making it no longer checkable sends
// toggle-type and toggle-state as removed.
void DBusMenuExporter::actionChanged(QAction* action) {
    const int id = ids_.value(action, -1);
    if (id < 0) return;
    const QVariantMap now = itemProperties(id);
    const QVariantMap before = sent_.value(id);
    DBusMenuItem updated{id, {}};
    DBusMenuItemKeys removed{id, {}};
    for (auto it = now.begin(); it != now.end(); ++it) {
        // A key missing from before yields an invalid QVariant, so new keys count as changed.
        if (before.value(it.key()) != it.value()) updated.properties.insert(it.key(), it.value());
    }
    for (auto it = before.begin(); it != before.end(); ++it) {
        if (!now.contains(it.key())) removed.properties.append(it.key());
    }
    // Qt also reports changes that no item property carries, such as a new icon.
    if (updated.properties.isEmpty() && removed.properties.isEmpty()) return;
    // Stored before the signal, so that a change made by a connected slot is compared with the new
    // state.
    sent_.insert(id, now);
    Q_EMIT itemsPropertiesUpdated(updated.properties.isEmpty() ? DBusMenuItemList{} : DBusMenuItemList{updated},
                                  removed.properties.isEmpty() ? DBusMenuItemKeysList{}
                                                               : DBusMenuItemKeysList{removed});
}

void DBusMenuExporter::layoutChanged() {
    // Raised before the signal, so a host that asks for the layout in response gets at least this
    // revision.
    ++revision_;
    Q_EMIT layoutUpdated(revision_, kRootId);
}

}  // namespace tavi::screens
