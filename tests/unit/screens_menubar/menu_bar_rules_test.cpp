// The panel's texts and states for each status, busy flag and sample; the
// rate text per locale; where the panel opens.

#include <gtest/gtest.h>

#include <QLocale>

#include "TaviVPN/screens/menu_bar_content_model.h"
#include "TaviVPN/screens/panel_placement.h"
#include "TaviVPN/screens/rate_text.h"
#include "TaviVPN/screens/status_dot.h"

namespace tavi::screens {
namespace {

using vpn::VPNStatus;

struct PanelCase {
    VPNStatus status;
    bool busy;
    bool sample;
    const char* statusText;
    StatusDot dot;
    bool headerConnected;
    const char* rate;  // the download text for 12.34 Mbit/s under ru_RU
    const char* button;
    bool enabled;
};

TEST(PanelView, FollowsStatusBusyAndSample) {
    const PanelCase cases[] = {
        {VPNStatus::disconnected, false, false, "Не подключено", StatusDot::none, false, "—", "Подключить", true},
        // Waiting for the tunnel service's approval: busy before any status.
        {VPNStatus::disconnected, true, false, "Подключаемся…", StatusDot::none, false, "—", "Подключить", false},
        {VPNStatus::invalid, false, false, "Не подключено", StatusDot::none, false, "—", "Подключить", true},
        {VPNStatus::connecting, false, false, "Подключаемся…", StatusDot::hollow, false, "—", "Отключить", true},
        {VPNStatus::connecting, true, false, "Подключаемся…", StatusDot::hollow, false, "—", "Отключить", false},
        {VPNStatus::connected, false, false, "Подключено", StatusDot::filled, true, "—", "Отключить", true},
        {VPNStatus::connected, false, true, "Подключено", StatusDot::filled, true, "12,3", "Отключить", true},
        {VPNStatus::reasserting, false, true, "Подключаемся…", StatusDot::hollow, false, "—", "Отключить", true},
        {VPNStatus::disconnecting, false, true, "Отключаемся…", StatusDot::hollow, false, "—", "Отключить", false},
    };
    for (const PanelCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << static_cast<int>(c.status) << " busy " << c.busy
                                        << " sample " << c.sample);
        PanelState state{c.status, c.busy, c.sample, 12.34, 0.05, std::nullopt};
        const PanelView view = panelView(state, QLocale(QLocale::Russian, QLocale::Russia));
        EXPECT_EQ(view.statusText, QString::fromUtf8(c.statusText));
        EXPECT_EQ(view.dot, c.dot);
        EXPECT_EQ(view.headerConnected, c.headerConnected);
        EXPECT_EQ(view.downloadText, QString::fromUtf8(c.rate));
        EXPECT_EQ(view.uploadText, c.sample && c.status == VPNStatus::connected ? "0,1" : "—");
        EXPECT_EQ(view.buttonTitle, QString::fromUtf8(c.button));
        EXPECT_EQ(view.buttonEnabled, c.enabled);
        EXPECT_TRUE(view.errorText.isEmpty());
    }
}

TEST(PanelView, ShowsTheErrorAsGiven) {
    PanelState state;
    state.errorMessage = QString(300, QChar(u'ж'));
    EXPECT_EQ(panelView(state).errorText, QString(300, QChar(u'ж')));
}

TEST(RateText, OneFractionDigitInTheLocale) {
    const QLocale ru(QLocale::Russian, QLocale::Russia);
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    EXPECT_EQ(rateText(12.34, true, ru), "12,3");
    EXPECT_EQ(rateText(12.34, true, us), "12.3");
    EXPECT_EQ(rateText(0, true, ru), "0,0");
    EXPECT_EQ(rateText(0.96, true, ru), "1,0");
    EXPECT_EQ(rateText(12.34, false, ru), "—");
}

TEST(PanelPlacement, OpensAtThePointerInsideTheScreen) {
    const QRect screen(0, 24, 1280, 776);  // a top bar of 24 pixels
    const QSize panel(280, 300);
    struct Case {
        QPoint click;
        QPoint expected;
    } cases[] = {
        {{640, 12}, {500, 24}},      // top bar: below it, centred on the pointer
        {{1270, 12}, {1000, 24}},    // near the right edge: kept inside
        {{5, 12}, {0, 24}},          // near the left edge
        {{640, 300}, {500, 304}},    // upper half: just below the pointer
        {{640, 790}, {500, 486}},    // bottom panel: above the pointer
        {{640, 600}, {500, 296}},    // lower half of the screen: above
    };
    for (const Case& c : cases) {
        EXPECT_EQ(panelPosition(c.click, panel, screen), c.expected) << c.click.x() << "," << c.click.y();
    }
    // Larger than the area: its top-left corner stays visible.
    EXPECT_EQ(panelPosition({640, 12}, QSize(2000, 2000), screen), QPoint(0, 24));
}

}  // namespace
}  // namespace tavi::screens
