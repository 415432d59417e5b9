/*
 * Puts one tray item and its menu on the bus, claims a bus name for it and announces it to the
 * watcher. The constructor runs in a fixed order: types, adaptor, objects, name, then watcher, so
 * that whoever hears of the item can already read it. Later the setters store the new state and
 * emit a change signal only when something differs; the adaptor passes that on to the hosts, which
 * read the state back through the getters.
 */
#include "TaviVPN/screens/tray/status_notifier_item.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>

#include <atomic>

#include "TaviVPN/screens/tray/dbus_menu_exporter.h"
#include "TaviVPN/screens/tray/status_notifier_item_adaptor.h"

namespace tavi::screens {

Q_LOGGING_CATEGORY(trayLog, "ru.tavivpn.tray")

namespace {
constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// org.kde.StatusNotifierItem-<pid>-<n>: the name the protocol suggests, one
// per item of the process.
QString itemServiceName() {
    // Incremented before use, so numbering starts at 1: the first item of process 4242 is
    // org.kde.StatusNotifierItem-4242-1.
    static std::atomic<int> items{0};
    return QStringLiteral("org.kde.StatusNotifierItem-%1-%2")
        .arg(QCoreApplication::applicationPid())
        .arg(++items);
}
}  // namespace

StatusNotifierItem::StatusNotifierItem(const QString& id, QMenu& menu, QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), id_(id), menu_(std::make_unique<DBusMenuExporter>(menu)) {
    registerSniTypes();
    // ExportAdaptors exports the adaptors found among the object's children, so this one has to
    // exist before registerObject. As a child it is deleted with the item.
    new StatusNotifierItemAdaptor(this);
    if (!bus_.isConnected()) {
        qCWarning(trayLog, "Tray item not shown: %s", qPrintable(bus_.lastError().message()));
        return;
    }
    // The menu is tried only once the item itself is exported. A failure of either returns with
    // serviceName_ empty and no watcher followed, which leaves a harmless object whose setters
    // still work.
    if (!bus_.registerObject(kItemPath, this, QDBusConnection::ExportAdaptors) ||
        !menu_->registerOn(bus_, kMenuPath)) {
        qCWarning(trayLog, "Tray item not shown: %s", qPrintable(bus_.lastError().message()));
        return;
    }
    serviceName_ = itemServiceName();
    // Without queueing, a name that is already owned gives an answer at once instead of leaving us
    // waiting for it.
    const auto owned = bus_.interface()->registerService(serviceName_, QDBusConnectionInterface::DontQueueService,
                                                         QDBusConnectionInterface::DontAllowReplacement);
    if (owned.isValid() && owned.value() == QDBusConnectionInterface::ServiceRegistered) {
        registeredAs_ = serviceName_;
    } else {
        // Without a name of its own the item is our connection's object;
        // watchers take a path as meaning the caller.
        qCWarning(trayLog, "Tray item without its bus name %s: %s", qPrintable(serviceName_),
                  qPrintable(owned.error().message()));
        // The connection's unique name stands in for the missing one, and the watcher is given the
        // object path instead of a service name.
        serviceName_ = bus_.baseService();
        registeredAs_ = QString::fromLatin1(kItemPath);
    }

    watcher_.setConnection(bus_);
    watcher_.setWatchMode(QDBusServiceWatcher::WatchForRegistration);
    watcher_.addWatchedService(kWatcherService);
    // Connected before asking whether a watcher is already running, so one that starts in between
    // is not missed. The same slot serves a watcher that restarts later and knows nothing of the
    // item.
    connect(&watcher_, &QDBusServiceWatcher::serviceRegistered, this, &StatusNotifierItem::registerWithWatcher);
    if (bus_.interface()->isServiceRegistered(kWatcherService)) registerWithWatcher();
}

StatusNotifierItem::~StatusNotifierItem() {
    // After an early return in the constructor serviceName_ is empty, and in the fallback it is
    // the connection's unique name, which cannot be released; both skip the release below.
    if (!bus_.isConnected()) return;
    // Our name going away is how the watcher learns that the item is gone.
    if (serviceName_ != bus_.baseService() && !serviceName_.isEmpty()) bus_.unregisterService(serviceName_);
    bus_.unregisterObject(kItemPath);
    menu_->unregister();
}

void StatusNotifierItem::registerWithWatcher() {
    QDBusMessage call = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherService,
                                                       QStringLiteral("RegisterStatusNotifierItem"));
    call << registeredAs_;
    // Asynchronous, so a slow watcher does not hold up the interface. The call object is a child
    // of the item and frees itself once answered.
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher* finished) {
        const QDBusPendingReply<> reply = *finished;
        if (reply.isError())
            qCWarning(trayLog, "Tray item not registered with the tray: %s", qPrintable(reply.error().message()));
        finished->deleteLater();
    });
}

void StatusNotifierItem::setTitle(const QString& title) {
    if (title == title_) return;
    title_ = title;
    Q_EMIT titleChanged();
}

void StatusNotifierItem::setIcon(const QIcon& icon) {
    QString name = icon.name();
    SniIconPixmapList pixmaps = sniIconPixmaps(icon);
    // The pixels are compared as well as the name, because the same glyph in another colour scheme
    // keeps its name. The sizes are compared first, since std::equal reads as many entries from
    // the second list as the first one has.
    const bool same = name == iconName_ && pixmaps.size() == pixmaps_.size() &&
                      std::equal(pixmaps.begin(), pixmaps.end(), pixmaps_.begin(), [](const auto& a, const auto& b) {
                          return a.width == b.width && a.height == b.height && a.argb == b.argb;
                      });
    if (same) return;
    iconName_ = std::move(name);
    pixmaps_ = std::move(pixmaps);
    Q_EMIT iconChanged();
}

void StatusNotifierItem::setToolTip(const QString& text) {
    // The text goes into the tool tip's title; its icon, pixmaps and description stay empty.
    if (text == toolTip_.title) return;
    toolTip_.title = text;
    Q_EMIT toolTipChanged();
}

void StatusNotifierItem::setStatus(const QString& status) {
    if (status == status_) return;
    status_ = status;
    Q_EMIT statusChanged(status_);
}

}  // namespace tavi::screens
