// The server and services sheets: their rows and lines, and the view models
// against the real application model and VPN controller.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "TaviVPN/screens/window/server_row.h"
#include "TaviVPN/screens/window/server_selection_model.h"
#include "TaviVPN/screens/window/services_model.h"
#include "TaviVPN/screens/window/services_sheet_view.h"
#include "window_controllers.h"

namespace tavi::screens {
namespace {

using vpn::VPNStatus;

// Collects every marked row instead of stopping at the first, so two marked rows would fail the
// comparison.
QStringList selectedIDs(const std::vector<ServerRow>& rows) {
    QStringList ids;
    for (const auto& row : rows)
        if (row.selected) ids << row.id;
    return ids;
}

TEST(ServerRowTest, FourChoicesInFixedOrderWithOnlyTheChosenOneMarked) {
    const std::vector<ServerRow> expected{
        {"auto", "◎", "Автоматически", false},
        {"de-1", "🇩🇪", "Германия", false},
        {"pl-1", "🇵🇱", "Польша", true},
        {"us-1", "🇺🇸", "США", false},
    };
    // Compares whole rows, so order, flag, name and mark are all fixed by this single check.
    EXPECT_EQ(serverRows(QStringLiteral("pl-1")), expected);

    struct Case {
        const char* chosen;
        QStringList selected;
    };
    // An unknown id and an empty one mark nothing; they do not fall back to the automatic choice.
    const Case cases[] = {{"auto", {"auto"}}, {"de-1", {"de-1"}}, {"us-1", {"us-1"}}, {"xx-9", {}}, {"", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        EXPECT_EQ(selectedIDs(serverRows(QString::fromUtf8(c.chosen))), c.selected);
    }
}

TEST(ServerSelectionModelTest, NoteShownExactlyWhileTheVpnIsInUse) {
    test::WindowControllers controllers;
    ServerSelectionModel sheet;
    sheet.setVpn(controllers.vpn.get());
    // The text is available before any status arrives; whether it is displayed is decided
    // separately by noteShown().
    EXPECT_EQ(sheet.noteText(), QStringLiteral("Выбор применится при следующем подключении."));
    // The statuses run through one controller in sequence, so the note has to disappear again as
    // well as appear. Disconnecting still counts as in use, while invalid does not.
    const std::pair<VPNStatus, bool> cases[] = {
        {VPNStatus::connected, true},     {VPNStatus::disconnected, false}, {VPNStatus::connecting, true},
        {VPNStatus::reasserting, true},   {VPNStatus::disconnecting, true}, {VPNStatus::invalid, false},
    };
    for (const auto& [status, shown] : cases) {
        SCOPED_TRACE(static_cast<int>(status));
        controllers.setStatus(status);
        EXPECT_EQ(sheet.noteShown(), shown);
    }
}

TEST(ServerSelectionModelTest, ChoosingStoresTheIdAlsoWhenAlreadyChosen) {
    test::WindowControllers controllers;
    ServerSelectionModel sheet;
    sheet.setModel(controllers.model.get());
    // With nothing stored yet, the automatic choice is the marked one.
    EXPECT_EQ(selectedIDs(sheet.serverRows()), QStringList{"auto"});

    sheet.choose(QStringLiteral("pl-1"));
    EXPECT_EQ(controllers.model->internationalServer(), QStringLiteral("pl-1"));
    EXPECT_EQ(selectedIDs(sheet.serverRows()), QStringList{"pl-1"});
    // Index 2 is Poland because the rows keep a fixed order, with the automatic choice at 0 and
    // Germany at 1.
    const QVariantMap polish = sheet.rows().at(2).toMap();
    EXPECT_EQ(polish.value(QStringLiteral("name")).toString(), QStringLiteral("Польша"));
    EXPECT_TRUE(polish.value(QStringLiteral("selected")).toBool());

    // Removes the stored value while the model still holds pl-1. Choosing pl-1 again must write it
    // back, which would fail if the choice were skipped for being equal to the current one.
    controllers.settings.remove(QStringLiteral("internationalServer"));
    sheet.choose(QStringLiteral("pl-1"));
    EXPECT_EQ(controllers.settings.value(QStringLiteral("internationalServer")).toString(), QStringLiteral("pl-1"));

    // An id outside the four choices is ignored and the earlier choice stays.
    sheet.choose(QStringLiteral("xx-9"));
    EXPECT_EQ(controllers.model->internationalServer(), QStringLiteral("pl-1"));
}

// The view is built from a catalog or an error without any model. With a catalog the rows keep its
// order, here youtube before chatgpt, which is not alphabetical; without one there are no rows and
// the given error is passed on unchanged.
TEST(ServicesSheetViewTest, RowsInCatalogOrderAndTheErrorLine) {
    Catalog catalog;
    catalog.services = {{"youtube", "YouTube", Direction::international, {}},
                        {"chatgpt", "ChatGPT", Direction::international, {}}};
    const QString unavailable = QStringLiteral("Каталог сервисов недоступен.");

    const auto withCatalog = servicesSheetView(catalog, std::nullopt);
    EXPECT_EQ(withCatalog.rows, (std::vector<ServiceRow>{{"youtube", "YouTube"}, {"chatgpt", "ChatGPT"}}));
    EXPECT_FALSE(withCatalog.hasCatalogError);

    const auto without = servicesSheetView(std::nullopt, unavailable);
    EXPECT_TRUE(without.rows.empty());
    EXPECT_TRUE(without.hasCatalogError);
    EXPECT_EQ(without.catalogError, unavailable);

    EXPECT_EQ(servicesExplanation(),
              QStringLiteral("При подключении TaviVPN направляет трафик этих сервисов через выбранную страну. "
                             "Ограничения аккаунтов определяют сами сервисы."));
}

TEST(ServicesModelTest, ListsTheModelsCatalogAndEmptiesWithoutAModel) {
    test::WindowControllers controllers;
    ServicesModel sheet;
    sheet.setModel(controllers.model.get());
    // Stops the test here if there is no catalog, because the next line dereferences it.
    ASSERT_TRUE(controllers.model->catalog());
    const auto& services = controllers.model->catalog()->services;
    // An empty catalog would let the comparison loop pass without checking a single row.
    ASSERT_FALSE(services.empty());
    const QVariantList rows = sheet.rows();
    // Equal sizes are required first, since the loop indexes the rows by the catalog's positions.
    ASSERT_EQ(rows.size(), static_cast<qsizetype>(services.size()));
    for (std::size_t i = 0; i < services.size(); ++i) {
        const QVariantMap row = rows.at(static_cast<qsizetype>(i)).toMap();
        EXPECT_EQ(row.value(QStringLiteral("id")).toString().toStdString(), services[i].id);
        EXPECT_EQ(row.value(QStringLiteral("name")).toString().toStdString(), services[i].name);
    }
    EXPECT_FALSE(sheet.hasCatalogError());
    sheet.opened();

    // Created after the first setModel, so it counts only what detaching the model emits: exactly
    // one change, with the rows already empty.
    QSignalSpy changed(&sheet, &ServicesModel::viewChanged);
    sheet.setModel(nullptr);
    EXPECT_TRUE(sheet.rows().isEmpty());
    EXPECT_EQ(changed.count(), 1);
}

}  // namespace
}  // namespace tavi::screens
