// The launch step's icon: applied from the files that decode, with one log
// line under the branding category either way.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>

#include "TaviVPN/app/app_icon.h"

namespace tavi {
namespace {

struct LogLine {
    QtMsgType type;
    QString category;
    QString text;
};

// A Qt message handler is a plain function and cannot hold the fixture, so it reaches the running
// test's lines through this pointer. While it is null, messages are dropped.
std::vector<LogLine>* captured = nullptr;

void capture(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (captured) captured->push_back({type, QString::fromLatin1(context.category), text});
}

class AppIconTest : public ::testing::Test {
protected:
    // The pointer is set before the handler goes in, and TearDown takes the handler out before
    // clearing it, so no message from the test is lost in between.
    void SetUp() override {
        captured = &lines;
        previous = qInstallMessageHandler(capture);
    }
    void TearDown() override {
        qInstallMessageHandler(previous);
        captured = nullptr;
    }

    std::vector<LogLine> lines;
    QtMessageHandler previous = nullptr;
};

TEST_F(AppIconTest, MissingOrBrokenFilesLeaveTheIconAndLogOnce) {
    QTemporaryDir dir;
    const QString broken = dir.filePath("broken.png");
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a picture");
    file.close();

    // The window icon belongs to the whole application, so an icon set by another test would
    // otherwise still be there and spoil the null check.
    QGuiApplication::setWindowIcon(QIcon());
    EXPECT_FALSE(applyBundledIcon({dir.filePath("missing.svg"), broken}));
    EXPECT_TRUE(QGuiApplication::windowIcon().isNull());
    // Two files fail but only one line appears: the failure is logged for the list as a whole, not
    // for each file.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].type, QtCriticalMsg);
    EXPECT_EQ(lines[0].category, "ru.tavivpn.macos.branding");
    EXPECT_EQ(lines[0].text, "Bundled Dock icon unavailable");
}

TEST_F(AppIconTest, AppliesWhatDecodes) {
    QTemporaryDir dir;
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::darkGreen);
    ASSERT_TRUE(image.save(dir.filePath("32.png")));

    // The missing first file is passed over without a log line of its own, and one file that
    // decodes is enough for success.
    EXPECT_TRUE(applyBundledIcon({dir.filePath("missing.svg"), dir.filePath("32.png")}));
    EXPECT_FALSE(QGuiApplication::windowIcon().isNull());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].type, QtInfoMsg);
    EXPECT_EQ(lines[0].category, "ru.tavivpn.macos.branding");
    EXPECT_EQ(lines[0].text, "Applied bundled Dock icon");
}

}  // namespace
}  // namespace tavi

int main(int argc, char** argv) {
    // The window icon and image loading rely on an application object, so it is created before the
    // tests run and outlives them. Qt and googletest each take their own options out of argc and
    // argv.
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
