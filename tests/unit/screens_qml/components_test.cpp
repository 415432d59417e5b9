// The module's theme and components as the screens use them, built offscreen
// in one window. A misspelt theme token or a property a component lacks
// shows only as a warning at run time, while the item is drawn with a size
// or colour of nothing: here any warning fails.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickWindow>

#include <memory>

#include "TaviVPN/screens/window/settings_controls.h"

namespace {

constexpr char kEveryComponent[] = R"(
import QtQuick
import QtQuick.Layouts
import TaviVPN.Screens

Window {
    width: Theme.windowWidth
    height: Theme.windowHeight
    visible: true
    readonly property int signedIn: AccountState.SignedIn
    readonly property color halo: Theme.accentTint(0.14)

    ColumnLayout {
        width: Theme.panelWidth
        BodyText { text: "Текст" }
        SecondaryText { text: "Подпись" }
        HeadlineText { text: "Заголовок" }
        LargeTitleText { text: "Не подключено" }
        ErrorText { Layout.fillWidth: true; text: "Ошибка" }
        PanelButton { Layout.fillWidth: true; text: "Подключить" }
        PanelButton { Layout.fillWidth: true; text: "Войти"; enabled: false }
        PlainButton { text: "Открыть TaviVPN" }
        CircleButton { diameter: Theme.headerButton; symbol: "sliders"; symbolSize: Theme.headerSymbol }
        RoundedRow { Layout.fillWidth: true; text: "Что работает" }
        InputField { Layout.fillWidth: true; placeholderText: "Ваш email"; enabled: false }
        RateColumn { arrow: "↓"; value: "12,3"; title: "Загрузка" }
        RateReadout { symbol: "arrow.down"; value: "12,3"; label: "Загрузка" }
        SheetHeader { Layout.fillWidth: true; title: "Сервер" }
    }
    Sheet { width: Theme.serverSheetWidth; visible: true }
    Alert { width: Theme.connectionAlertWidth; shown: true; title: "Подключение"; message: "Сообщение" }
}
)";

TEST(ScreensComponents, BuildAndShowWithoutAWarning) {
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));  // where the module's qmldir is
    QList<QQmlError> warnings;
    QObject::connect(&engine, &QQmlEngine::warnings, [&](const QList<QQmlError>& more) { warnings += more; });

    QQmlComponent component(&engine);
    component.setData(kEveryComponent, QUrl(QStringLiteral("qrc:/components_test.qml")));
    std::unique_ptr<QObject> window(component.create());
    ASSERT_TRUE(window) << component.errorString().toStdString();
    auto* quickWindow = qobject_cast<QQuickWindow*>(window.get());
    ASSERT_TRUE(quickWindow);
    QCoreApplication::processEvents();  // polish and lay out

    for (const QQmlError& warning : warnings) ADD_FAILURE() << warning.toString().toStdString();
    // The settings state is read in QML by its enumerator's name.
    EXPECT_EQ(window->property("signedIn").toInt(), static_cast<int>(tavi::screens::AccountState::SignedIn));
}

}  // namespace
