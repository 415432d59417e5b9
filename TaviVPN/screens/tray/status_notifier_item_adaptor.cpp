/*
 * Connects the item to its D-Bus interface in both directions. Changes of the item come in as its
 * signals and leave as the protocol's New* signals, while host calls become signals of the item.
 * No state is kept here: each property read asks the item, so a host that reads after a signal
 * gets the current value.
 */
#include "TaviVPN/screens/tray/status_notifier_item_adaptor.h"

#include "TaviVPN/screens/tray/status_notifier_item.h"

namespace tavi::screens {

// The item is also the QObject parent, which is how the export finds this adaptor. Signals are
// connected straight to signals; only NewStatus carries its value, the others just tell a host to
// read again.
StatusNotifierItemAdaptor::StatusNotifierItemAdaptor(StatusNotifierItem* item)
    : QDBusAbstractAdaptor(item), item_(item) {
    connect(item, &StatusNotifierItem::titleChanged, this, &StatusNotifierItemAdaptor::NewTitle);
    connect(item, &StatusNotifierItem::iconChanged, this, &StatusNotifierItemAdaptor::NewIcon);
    connect(item, &StatusNotifierItem::toolTipChanged, this, &StatusNotifierItemAdaptor::NewToolTip);
    connect(item, &StatusNotifierItem::statusChanged, this, &StatusNotifierItemAdaptor::NewStatus);
}

QString StatusNotifierItemAdaptor::id() const { return item_->id(); }
QString StatusNotifierItemAdaptor::title() const { return item_->title(); }
QString StatusNotifierItemAdaptor::status() const { return item_->status(); }
// The same path the item registers its menu exporter on, so a host can follow it.
QDBusObjectPath StatusNotifierItemAdaptor::menu() const {
    return QDBusObjectPath(QString::fromLatin1(StatusNotifierItem::kMenuPath));
}
QString StatusNotifierItemAdaptor::iconName() const { return item_->iconName(); }
SniIconPixmapList StatusNotifierItemAdaptor::iconPixmap() const { return item_->iconPixmaps(); }
SniToolTip StatusNotifierItemAdaptor::toolTip() const { return item_->toolTip(); }

// Only passes the position on; what a click does is up to whoever is connected to the item.
void StatusNotifierItemAdaptor::Activate(int x, int y) { Q_EMIT item_->activated({x, y}); }
void StatusNotifierItemAdaptor::SecondaryActivate(int x, int y) { Q_EMIT item_->secondaryActivated({x, y}); }
void StatusNotifierItemAdaptor::ContextMenu(int x, int y) { Q_EMIT item_->contextMenuRequested({x, y}); }
// The wheel over the item means nothing for a VPN switch.
void StatusNotifierItemAdaptor::Scroll(int, const QString&) {}

}  // namespace tavi::screens
