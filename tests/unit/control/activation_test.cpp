// TaviTunnelActivation against the fake extension manager: the ready flag,
// the install-prefix check, the single pending request and the outcomes.

#include <gtest/gtest.h>

#include "TaviVPN/vpn/tavi_tunnel_activation.h"
#include "platform/sysext/fake_extension_manager.h"
#include "shared/extension_bundle_id.h"
#include "tests/support/control/task_result.h"

namespace tavi {
namespace {

using sysext::RequestResult;

const std::string kMoveText = "Переместите TaviVPN в «Программы» и откройте оттуда.";
const std::string kWaitText = "Дождитесь разрешения расширения TaviVPN.";
const std::string kRestartText = "Перезагрузите Mac для завершения обновления расширения TaviVPN.";

// Keeps the alerts in the order they were shown, so that a test can check both their number and
// their texts.
class RecordingAlerts : public AlertPresenter {
public:
    void show(const Alert& alert) override { shown.push_back(alert); }
    std::vector<Alert> shown;
};

// One activation with its own fake manager and alert recorder. The default path lies below the
// install prefix, so tests that are not about the location get past that check.
struct Fixture {
    explicit Fixture(QString bundlePath = QStringLiteral("/usr/local/bin/TaviVPN"))
        : activation(std::make_shared<TaviTunnelActivation>(manager, alerts, std::move(bundlePath),
                                                            QStringLiteral("/usr/local/"))) {}
    // manager and alerts must stay declared before activation. Members are initialised in
    // declaration order, and the constructor passes these two on while it builds activation.
    std::shared_ptr<sysext::FakeExtensionManager> manager = std::make_shared<sysext::FakeExtensionManager>();
    std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
    std::shared_ptr<TaviTunnelActivation> activation;
};

TEST(TaviTunnelActivation, CompletedOnceThenNoNewRequest) {
    Fixture f;
    auto first = test::start(f.activation->activate());
    // The request has already been submitted when start() returns, but the result stays open until
    // the fake reports an outcome.
    ASSERT_FALSE(first->done());
    ASSERT_EQ(f.manager->requests.size(), 1u);
    EXPECT_EQ(f.manager->requests[0].identifier, extensionBundleID);
    EXPECT_TRUE(f.activation->isPending());

    f.manager->finish(RequestResult::completed);
    ASSERT_TRUE(first->done());
    EXPECT_TRUE(first->value->has_value());
    EXPECT_TRUE(f.activation->ready());
    EXPECT_FALSE(f.activation->isPending());

    auto second = test::start(f.activation->activate());
    // The ready flag answers the second call at once. The manager still counts one request, so
    // nothing was submitted again.
    ASSERT_TRUE(second->done());
    EXPECT_TRUE(second->value->has_value());
    EXPECT_EQ(f.manager->requests.size(), 1u);
}

// An outcome that needs a reboot counts as a failure with a text of its own, and the ready flag
// stays false. That is why the next call submits a second request instead of succeeding from the
// flag.
TEST(TaviTunnelActivation, AfterRestartFailsAndTheNextCallSubmitsAgain) {
    Fixture f;
    auto first = test::start(f.activation->activate());
    f.manager->finish(RequestResult::willCompleteAfterReboot);
    ASSERT_TRUE(first->done());
    ASSERT_FALSE(first->value->has_value());
    EXPECT_EQ(first->value->error(), appError(kRestartText));
    EXPECT_FALSE(f.activation->ready());

    auto second = test::start(f.activation->activate());
    EXPECT_FALSE(second->done());
    EXPECT_EQ(f.manager->requests.size(), 2u);
    f.manager->finish(RequestResult::completed);
    ASSERT_TRUE(second->done());
    EXPECT_TRUE(second->value->has_value());
}

// Only one call can wait at a time. The second is turned away at once with its own text, submits
// nothing, and leaves the first waiting for the outcome that it then receives.
TEST(TaviTunnelActivation, SecondCallWhilePendingFailsWithoutDisturbingTheFirst) {
    Fixture f;
    auto first = test::start(f.activation->activate());
    auto second = test::start(f.activation->activate());
    ASSERT_TRUE(second->done());
    EXPECT_EQ(second->value->error(), appError(kWaitText));
    EXPECT_EQ(f.manager->requests.size(), 1u);
    EXPECT_FALSE(first->done());

    f.manager->finish(RequestResult::completed);
    ASSERT_TRUE(first->done());
    EXPECT_TRUE(first->value->has_value());
}

// The comparison is case-sensitive and includes the slash that ends the prefix.
// "/usr/localbin/TaviVPN" begins with "/usr/local" but not with "/usr/local/", so it is refused.
// Deeper folders below the prefix pass.
TEST(TaviTunnelActivation, OnlyBelowTheInstallPrefix) {
    struct Case {
        const char* path;
        bool passes;
    };
    const Case cases[] = {
        {"/usr/local/bin/TaviVPN", true},
        {"/usr/local/opt/tavi/bin/TaviVPN", true},
        {"/home/user/Applications/TaviVPN", false},
        {"/usr/localbin/TaviVPN", false},
        {"/USR/LOCAL/bin/TaviVPN", false},
        {"/tmp/TaviVPN", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Each path gets a new fixture, because a completed request sets the ready flag and would
        // let a later call finish without submitting anything.
        Fixture f(QString::fromUtf8(c.path));
        auto result = test::start(f.activation->activate());
        if (c.passes) {
            EXPECT_FALSE(result->done());
            EXPECT_EQ(f.manager->requests.size(), 1u);
            f.manager->finish(RequestResult::completed);
            EXPECT_TRUE(result->done());
        } else {
            // The location is checked before anything is submitted, so a refused path leaves no
            // request behind and nothing pending.
            ASSERT_TRUE(result->done());
            EXPECT_EQ(result->value->error(), appError(kMoveText));
            EXPECT_TRUE(f.manager->requests.empty());
            EXPECT_FALSE(f.activation->isPending());
        }
    }
}

TEST(TaviTunnelActivation, SystemFailurePassesThroughAndIsNotRemembered) {
    Fixture f;
    auto first = test::start(f.activation->activate());
    const Error refused{"OSSystemExtensionErrorDomain", 10, "forbidden by system policy"};
    f.manager->fail(refused);
    ASSERT_TRUE(first->done());
    // The system's error arrives with its domain, code and message intact, not replaced by one of
    // the texts above.
    EXPECT_EQ(first->value->error(), refused);
    EXPECT_FALSE(f.activation->ready());
    EXPECT_FALSE(f.activation->isPending());

    // A failure clears the pending state and leaves no memory of itself, so this call submits a
    // second request and can still succeed.
    auto second = test::start(f.activation->activate());
    EXPECT_EQ(f.manager->requests.size(), 2u);
    f.manager->finish(RequestResult::completed);
    EXPECT_TRUE(second->done());
}

TEST(TaviTunnelActivation, ApprovalShowsTheAlertAndKeepsWaiting) {
    Fixture f;
    auto result = test::start(f.activation->activate());
    // Being asked for approval is a step on the way, not an outcome: the alert goes up while the
    // same request stays open.
    f.manager->needsApproval();
    ASSERT_EQ(f.alerts->shown.size(), 1u);
    EXPECT_EQ(f.alerts->shown[0].messageText, QStringLiteral("Разрешите сетевое расширение TaviVPN"));
    EXPECT_EQ(f.alerts->shown[0].informativeText,
              QStringLiteral("Откройте настройки macOS → Основные → Объекты входа и расширения → Сетевые расширения и "
                             "разрешите TaviVPN. Подключение продолжится после подтверждения."));
    EXPECT_EQ(f.alerts->shown[0].buttonTitle, QStringLiteral("Понятно"));
    EXPECT_FALSE(result->done());
    EXPECT_TRUE(f.activation->isPending());

    // The question about replacing an installed extension is answered during the wait and does not
    // end it; only the outcome below does.
    EXPECT_EQ(f.manager->askReplacement("0.9", "1.0"), sysext::ReplacementAction::replace);
    f.manager->finish(RequestResult::completed);
    EXPECT_TRUE(result->done());
}

TEST(TaviTunnelActivation, OutcomeWithNothingWaitingOnlyUpdatesReady) {
    Fixture f;
    auto result = test::start(f.activation->activate());
    f.manager->finish(RequestResult::willCompleteAfterReboot);
    // The caller has its answer by now, so the outcomes that follow find nobody waiting. They must
    // not complete the same call a second time.
    ASSERT_TRUE(result->done());

    f.manager->finish(RequestResult::completed);  // a late second outcome
    EXPECT_TRUE(f.activation->ready());
    f.manager->fail(Error{"d", 1, "late"});
    // A late failure does not take back the ready flag that the late success has set.
    EXPECT_TRUE(f.activation->ready());
}

}  // namespace
}  // namespace tavi
