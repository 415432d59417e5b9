// The rates' digits keep one width: a value that changes every second must
// not move what stands beside it. TabularText from the screens' module,
// laid out offscreen in the rates' typeface and size.

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#include <memory>

namespace {

// The width of `text` laid out by `type` (TabularText, or Text for contrast)
// in the panel's rate font.
qreal widthOf(QQmlEngine& engine, const char* type, const QString& text) {
    QQmlComponent component(&engine);
    component.setData(QStringLiteral("import QtQuick\nimport TaviVPN.Screens\n%1 { font.family: Theme.fontFamily; "
                                     "font.pixelSize: 19; font.weight: Font.Medium }")
                          .arg(QLatin1String(type))
                          .toUtf8(),
                      QUrl());
    std::unique_ptr<QObject> object(component.create());
    EXPECT_TRUE(object) << component.errorString().toStdString();
    if (!object) return -1;
    object->setProperty("text", text);
    auto* item = qobject_cast<QQuickItem*>(object.get());
    if (!item) return -1;
    item->ensurePolished();  // a Row lays its children out when polished
    return item->implicitWidth();
}

TEST(TabularText, EveryValueOfOneShapeHasOneWidth) {
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));  // where the module's qmldir is
    const QString values[] = {QStringLiteral("↓ 11,1"), QStringLiteral("↓ 88,8"), QStringLiteral("↓ 40,7"),
                              QStringLiteral("↓ 19,0")};
    const qreal first = widthOf(engine, "TabularText", values[0]);
    ASSERT_GT(first, 0);
    for (const QString& value : values) {
        SCOPED_TRACE(value.toStdString());
        EXPECT_EQ(widthOf(engine, "TabularText", value), first);
    }
    // More digits take more room; the dash shown without a sample is its own width.
    EXPECT_GT(widthOf(engine, "TabularText", QStringLiteral("↓ 111,1")), first);
    EXPECT_GT(widthOf(engine, "TabularText", QStringLiteral("↓ —")), 0);
}

}  // namespace
