// The tray item's D-Bus side without a bus: the menu as dbusmenu items
// (properties, updates, clicks), icon pixmaps in network byte order, and a
// host's device-pixel click point in Qt's coordinates.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMenu>
#include <QPixmap>
#include <QSignalSpy>

#include "TaviVPN/screens/panel_placement.h"
#include "TaviVPN/screens/tray/dbus_menu_exporter.h"
#include "TaviVPN/screens/tray/sni_types.h"

namespace tavi::screens {
namespace {

// Members are initialised in the order they are declared, so the menu has to stay first: the
// actions' initialisers call into it. The menu owns the actions, and the raw pointers are valid
// only as long as it lives. The check action starts disabled, which gives the tests both an
// "enabled: false" item and a change to make.
struct TrayMenu {
    QMenu menu;
    QAction* check = menu.addAction(QStringLiteral("Проверить обновления…"));
    QAction* separator = menu.addSeparator();
    QAction* quit = menu.addAction(QStringLiteral("Выйти из TaviVPN"));
    TrayMenu() { check->setEnabled(false); }
};

TEST(DBusMenuExporter, LaysOutTheMenusActions) {
    TrayMenu m;
    DBusMenuExporter exporter(m.menu);
    // Depth -1 asks for the whole tree, and the empty name list for all properties.
    const auto root = exporter.layout(DBusMenuExporter::kRootId, -1, {});
    ASSERT_TRUE(root);
    EXPECT_EQ(root->properties.value("children-display").toString(), "submenu");
    ASSERT_EQ(root->children.size(), 3);
    const auto& check = root->children[0].properties;
    EXPECT_EQ(check.value("label").toString(), "Проверить обновления…");
    EXPECT_FALSE(check.value("enabled").toBool());
    EXPECT_TRUE(check.value("visible").toBool());
    EXPECT_EQ(root->children[1].properties.value("type").toString(), "separator");
    EXPECT_FALSE(root->children[1].properties.contains("label"));
    EXPECT_EQ(root->children[2].properties.value("label").toString(), "Выйти из TaviVPN");
    EXPECT_TRUE(root->children[2].properties.value("enabled").toBool());

    // Depth 0 is the node alone; names filter the properties.
    EXPECT_TRUE(exporter.layout(DBusMenuExporter::kRootId, 0, {})->children.isEmpty());
    // Items are addressed by the id the layout gave them, not by their position in the menu.
    const auto quit = exporter.properties(root->children[2].id, {"label"});
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->keys(), QStringList{"label"});
    // An id that no item has yields an empty result, which a caller can tell from an item without
    // properties.
    EXPECT_FALSE(exporter.properties(999, {}));
    EXPECT_FALSE(exporter.layout(999, -1, {}));
}

TEST(DBusMenuExporter, SendsWhatChangedAndNewLayouts) {
    TrayMenu m;
    DBusMenuExporter exporter(m.menu);
    QSignalSpy properties(&exporter, &DBusMenuExporter::itemsPropertiesUpdated);
    QSignalSpy layout(&exporter, &DBusMenuExporter::layoutUpdated);
    const int checkId = exporter.layout(0, -1, {})->children[0].id;

    // The signal is emitted directly from the action's change, so the spy can be read without
    // running the event loop.
    m.check->setEnabled(true);
    ASSERT_EQ(properties.size(), 1);
    const auto updated = properties[0][0].value<DBusMenuItemList>();
    ASSERT_EQ(updated.size(), 1);
    EXPECT_EQ(updated[0].id, checkId);
    EXPECT_EQ(updated[0].properties, (QVariantMap{{"enabled", true}}));
    // The second argument names properties that fell back to their defaults. It is empty although
    // true is the protocol's default for "enabled": the new value is sent explicitly instead.
    EXPECT_TRUE(properties[0][1].value<DBusMenuItemKeysList>().isEmpty());

    m.check->setText(QStringLiteral("&Проверить"));
    ASSERT_EQ(properties.size(), 2);
    EXPECT_EQ(properties[1][0].value<DBusMenuItemList>()[0].properties,
              (QVariantMap{{"label", QStringLiteral("_Проверить")}}));
    m.check->setText(QStringLiteral("&Проверить"));  // no change, nothing sent
    EXPECT_EQ(properties.size(), 2);

    // Adding one action must raise the revision by exactly one and announce it once, with the root
    // as the parent whose children changed.
    const uint before = exporter.revision();
    m.menu.addAction(QStringLiteral("Ещё"));
    ASSERT_EQ(layout.size(), 1);
    EXPECT_EQ(layout[0][0].toUInt(), before + 1);
    EXPECT_EQ(layout[0][1].toInt(), DBusMenuExporter::kRootId);
    EXPECT_EQ(exporter.layout(0, -1, {})->children.size(), 4);
    // Removing an action from a menu does not delete it, so m.quit stays a valid pointer.
    m.menu.removeAction(m.quit);
    EXPECT_EQ(layout.size(), 2);
    EXPECT_EQ(exporter.layout(0, -1, {})->children.size(), 3);
    // Ids stay with their actions.
    EXPECT_EQ(exporter.layout(0, -1, {})->children[0].id, checkId);
}

TEST(DBusMenuExporter, ClickedTriggersEnabledActionsAfterTheCall) {
    TrayMenu m;
    DBusMenuExporter exporter(m.menu);
    QSignalSpy quit(m.quit, &QAction::triggered);
    QSignalSpy check(m.check, &QAction::triggered);
    const auto items = exporter.layout(0, -1, {})->children;

    // The result says that the id is known, not that an action was triggered: a disabled item and
    // an ignored event type below also return true. The trigger itself is queued and runs in
    // processEvents.
    EXPECT_TRUE(exporter.event(items[2].id, "clicked"));
    EXPECT_EQ(quit.size(), 0);  // not inside the call
    QCoreApplication::processEvents();
    EXPECT_EQ(quit.size(), 1);

    EXPECT_TRUE(exporter.event(items[0].id, "clicked"));  // disabled
    EXPECT_TRUE(exporter.event(items[2].id, "hovered"));
    // Without this a trigger queued by mistake would go unseen, and the two counts below would
    // prove nothing.
    QCoreApplication::processEvents();
    EXPECT_EQ(check.size(), 0);
    EXPECT_EQ(quit.size(), 1);
    EXPECT_FALSE(exporter.event(999, "clicked"));

    // A host's announcement is passed on as the menu's own signal, so slots that prepare the menu
    // run as they would for a menu Qt shows itself.
    QSignalSpy shown(&m.menu, &QMenu::aboutToShow);
    EXPECT_TRUE(exporter.aboutToShow(DBusMenuExporter::kRootId));
    EXPECT_EQ(shown.size(), 1);
    EXPECT_FALSE(exporter.aboutToShow(999));
}

TEST(DBusMenuExporter, MnemonicsInTheProtocolsConvention) {
    // Qt marks the mnemonic with "&" and dbusmenu with "_". A literal underscore is therefore
    // doubled, and Qt's escaped "&&" becomes a single plain ampersand.
    const struct {
        const char* qt;
        const char* dbus;
    } cases[] = {{"&Выйти", "_Выйти"}, {"a_b", "a__b"}, {"Tom && Jerry", "Tom & Jerry"}, {"plain", "plain"}};
    for (const auto& c : cases)
        EXPECT_EQ(DBusMenuExporter::itemLabel(QString::fromUtf8(c.qt)), QString::fromUtf8(c.dbus)) << c.qt;
}

TEST(SniIconPixmaps, ArgbInNetworkByteOrderAtEachSize) {
    QPixmap small(2, 2);
    small.fill(QColor(0x11, 0x22, 0x33));
    QPixmap large(4, 4);
    large.fill(QColor(0x44, 0x55, 0x66, 0x80));
    QIcon icon;
    icon.addPixmap(small);
    icon.addPixmap(large);
    const SniIconPixmapList pixmaps = sniIconPixmaps(icon);
    ASSERT_EQ(pixmaps.size(), 2);
    EXPECT_EQ(pixmaps[0].width, 2);
    EXPECT_EQ(pixmaps[0].argb.size(), 2 * 2 * 4);
    // The order is alpha, red, green, blue whatever the machine's byte order; the opaque fill
    // gives the leading 0xff.
    EXPECT_EQ(pixmaps[0].argb.left(4), QByteArray("\xff\x11\x22\x33", 4));
    EXPECT_EQ(pixmaps[1].width, 4);
    EXPECT_EQ(pixmaps[1].argb.size(), 4 * 4 * 4);
    // Not premultiplied: the colour is kept under partial opacity.
    EXPECT_EQ(quint8(pixmaps[1].argb[0]), 0x80);
    // Premultiplied by the alpha of 0x80, the red 0x44 (68) would read about 34. The tolerance of
    // 1 only allows for rounding when the colour is converted.
    EXPECT_NEAR(quint8(pixmaps[1].argb[1]), 0x44, 1);
    EXPECT_NEAR(quint8(pixmaps[1].argb[3]), 0x66, 1);
}

TEST(FromDevicePixels, ScalesWithinTheScreenThatHasThePoint) {
    // A 1280 × 800 screen at scale 1, and right of it one of 2560 × 1600
    // device pixels at scale 2 (1280 × 800 in Qt's coordinates).
    const QList<ScreenScale> screens{{QRect(0, 0, 1280, 800), 1}, {QRect(1280, 0, 1280, 800), 2}};
    // The third case traced: 3780 lies 2500 device pixels right of the corner at 1280, half of
    // that is 1250, and 1280 + 1250 = 2530; 1590 halves to 795. The second screen ends at device x
    // 1280 + 2560 = 3840, so 5000 is beyond it.
    const struct {
        QPoint device;
        QPoint expected;
    } cases[] = {
        {{1180, 12}, {1180, 12}},    // scale 1: unchanged
        {{1280, 0}, {1280, 0}},      // the second screen's corner stays
        {{3780, 1590}, {2530, 795}}, // its bottom right, halved from the corner
        {{5000, 10}, {5000, 10}},    // on no screen: as it is
    };
    for (const auto& c : cases)
        EXPECT_EQ(fromDevicePixels(c.device, screens), c.expected) << c.device.x() << "," << c.device.y();
}

}  // namespace
}  // namespace tavi::screens
