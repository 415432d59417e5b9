// The name registration sends: which of the machine's names, and the cut.
#include "TaviVPN/account/device_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

// Has to sit outside tavi: googletest finds PrintTo by argument-dependent lookup, which for a
// QString searches the global namespace. Inside tavi it would not be found, and a failed
// comparison would not print the text this way.
void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace tavi {
namespace {

// std::nullopt stands for a name the machine does not have, as opposed to one that is set but
// blank. The tests below need both, because both must fall through to the next name.
struct GivenNames final : DeviceNameSource {
    std::optional<QString> pretty, fixed;
    GivenNames(std::optional<QString> p, std::optional<QString> s) : pretty(std::move(p)), fixed(std::move(s)) {}
    std::optional<QString> prettyHostName() const override { return pretty; }
    std::optional<QString> staticHostName() const override { return fixed; }
};

QString repeated(const QString& piece, int times) {
    QString out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The order is pretty name, static name, then the fixed "Linux". A null QString inside a filled
// optional counts as blank, just like spaces or a tab.
TEST(DeviceName, FirstNameThatIsNotBlankTrimmed) {
    const struct {
        const char* name;
        std::optional<QString> pretty, fixed;
        QString expected;
    } cases[] = {
        {"pretty name", QStringLiteral("Ноутбук Анны"), QStringLiteral("anna-laptop"), QStringLiteral("Ноутбук Анны")},
        {"pretty name trimmed", QStringLiteral("  Рабочий ПК \n"), QStringLiteral("pc"), QStringLiteral("Рабочий ПК")},
        {"no pretty name", std::nullopt, QStringLiteral("anna-laptop"), QStringLiteral("anna-laptop")},
        {"blank pretty name", QStringLiteral(" \t"), QStringLiteral("anna-laptop"), QStringLiteral("anna-laptop")},
        {"neither", std::nullopt, std::nullopt, QStringLiteral("Linux")},
        {"both blank", QString(), QStringLiteral("  "), QStringLiteral("Linux")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deviceName(GivenNames(c.pretty, c.fixed)), c.expected);
    }
}

// The limit of 64 counts UTF-16 units, as QString::size() does. Forty emoji are 80 units and come
// back as 32 whole pairs. After 63 letters a pair would end at unit 65, so it is dropped entirely
// and 63 units remain. In the last row the cut leaves a space as unit 64, which is trimmed too, so
// trimming must also follow the cut.
TEST(DeviceName, LongNamesAreCutBetweenGraphemes) {
    const QString emoji = QString::fromUtf8("😀");        // a surrogate pair
    const QString accented = QString::fromUtf8("e\u0301");  // e + combining acute: one grapheme
    const struct {
        const char* name;
        QString given;
        QString expected;
    } cases[] = {
        {"exactly the limit", QString(64, u'a'), QString(64, u'a')},
        {"ASCII over the limit", QString(100, u'a'), QString(64, u'a')},
        {"surrogate pair across the limit", QString(63, u'a') + emoji, QString(63, u'a')},
        {"surrogate pairs only", repeated(emoji, 40), repeated(emoji, 32)},
        {"combining mark across the limit", QString(63, u'a') + accented, QString(63, u'a')},
        {"Cyrillic", repeated(QStringLiteral("ж"), 70), repeated(QStringLiteral("ж"), 64)},
        {"space before the cut", QString(63, u'a') + QStringLiteral(" bcd"), QString(63, u'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = deviceName(GivenNames(c.given, std::nullopt));
        EXPECT_EQ(name, c.expected);
        EXPECT_LE(name.size(), kDeviceNameMaxLength);
    }
}

}  // namespace
}  // namespace tavi
