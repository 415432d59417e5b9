// The model and the account controller over the lifetime of the application
// object, as a signed-out command-line run has them: created after it, the
// catalog refresh started, destroyed before it. Nothing of theirs may
// outlive it: Qt's network thread would go on and warn on stderr (for example
// "QObject::connect(QObject, QThreadPool): invalid nullptr parameter" from a
// host lookup that starts after the application object is gone).
//
// Such a leftover acts a moment later on another thread, so the lifetime runs
// in a child process, many times over, and the test reads everything Qt said
// until that process ended.
#include "TaviVPN/account/account_controller.h"
#include "TaviVPN/account/keychain_store.h"
#include "TaviVPN/model/app_model.h"
#include "platform/keychain/fake_keychain.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kLifetimeArgument = "--application-lifetimes";
constexpr int kLifetimes = 200;

// Every Qt message, whatever its type or thread, as one line on stderr.
void printMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    std::fprintf(stderr, "Qt message: %s\n", message.toLocal8Bit().constData());
}

int runLifetimes(int argc, char** argv) {
    qInstallMessageHandler(printMessage);
    tavi::keychain::FakeKeychain keychain;
    for (int i = 0; i < kLifetimes; ++i) {
        QCoreApplication application(argc, argv);
        QTemporaryDir dir;
        QSettings defaults(dir.filePath("defaults.ini"), QSettings::IniFormat);
        tavi::KeychainStore store(keychain, defaults, std::nullopt);
        tavi::AppModel model(defaults);
        tavi::AccountController account(store, defaults);
        QCoreApplication::processEvents();  // the catalog refresh starts
    }
    return 0;
}

TEST(ApplicationLifetime, NoQtWarnings) {
    const std::string command = "/proc/" + std::to_string(getpid()) + "/exe " + kLifetimeArgument + " 2>&1";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    std::array<char, 4096> buffer{};
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), child)) output.append(buffer.data(), n);
    const int status = pclose(child);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("Qt message:"), std::string::npos) << output;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], kLifetimeArgument) == 0) return runLifetimes(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
