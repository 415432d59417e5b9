#include "TaviVPN/screens/accessible_quick_item.h"

#include <QAccessible>
#include <QQuickItem>
#include <private/qaccessiblequickitem_p.h>
#include <private/qquickitem_p.h>

namespace tavi::screens {

namespace {

// Qt's own interface for an item, plus the disabled state.
class AccessibleQuickItem : public QAccessibleQuickItem {
public:
    using QAccessibleQuickItem::QAccessibleQuickItem;

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleQuickItem::state();
        if (!item()->isEnabled()) state.disabled = true;
        return state;
    }
};

QAccessibleInterface* accessibleQuickItem(const QString&, QObject* object) {
    auto* item = qobject_cast<QQuickItem*>(object);
    // Items Qt does not expose stay unexposed; windows and everything else
    // go to Qt's own factories.
    if (!item || !QQuickItemPrivate::get(item)->isAccessible) return nullptr;
    return new AccessibleQuickItem(item);
}

}  // namespace

void installAccessibleQuickItemFactory() { QAccessible::installFactory(accessibleQuickItem); }

}  // namespace tavi::screens
