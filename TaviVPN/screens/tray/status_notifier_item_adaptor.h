/*
 * Declares the D-Bus face of a tray item, where names and signatures are the contract with the
 * hosts. Properties that change are read from the item, and those this item does not use are
 * answered with constants here. Renaming a property, slot or signal, or changing its parameters,
 * changes what hosts see.
 */
#pragma once
// The org.kde.StatusNotifierItem interface of a StatusNotifierItem: the
// protocol's properties, methods and New* signals with their signatures,
// answered from the item.

#include <QDBusAbstractAdaptor>
#include <QDBusObjectPath>

#include "TaviVPN/screens/tray/sni_types.h"

namespace tavi::screens {

class StatusNotifierItem;

// The property types are spelled with their namespace because moc records a type's name as it is
// written here.
class StatusNotifierItemAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ iconThemePath)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(tavi::screens::SniIconPixmapList IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ noIconName)
    Q_PROPERTY(tavi::screens::SniIconPixmapList OverlayIconPixmap READ noIconPixmap)
    Q_PROPERTY(QString AttentionIconName READ noIconName)
    Q_PROPERTY(tavi::screens::SniIconPixmapList AttentionIconPixmap READ noIconPixmap)
    Q_PROPERTY(QString AttentionMovieName READ noIconName)
    Q_PROPERTY(tavi::screens::SniToolTip ToolTip READ toolTip)

public:
    // Must be given a live item: it becomes the parent and its signals are connected at once.
    explicit StatusNotifierItemAdaptor(StatusNotifierItem* item);

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const;
    QString title() const;
    QString status() const;
    int windowId() const { return 0; }
    QString iconThemePath() const { return {}; }
    QDBusObjectPath menu() const;
    // False tells hosts that the item handles activation itself and is more than a menu.
    bool itemIsMenu() const { return false; }
    QString iconName() const;
    SniIconPixmapList iconPixmap() const;
    // Shared by the overlay, attention and movie names, which are all empty.
    QString noIconName() const { return {}; }
    SniIconPixmapList noIconPixmap() const { return {}; }
    SniToolTip toolTip() const;

public Q_SLOTS:
    // Exported as D-Bus methods under these very names, the two ints giving the signature ii.
    void Activate(int x, int y);
    void SecondaryActivate(int x, int y);
    void ContextMenu(int x, int y);
    void Scroll(int delta, const QString& orientation);

Q_SIGNALS:
    void NewTitle();
    void NewIcon();
    // The constructor connects nothing to this signal, NewOverlayIcon or NewMenu: the properties
    // behind them are constant, so there is no change to report.
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewMenu();
    void NewToolTip();
    void NewStatus(const QString& status);

private:
    // Not owned; as the parent, the item deletes this adaptor, so the pointer holds for the
    // adaptor's life.
    StatusNotifierItem* item_;
};

}  // namespace tavi::screens
