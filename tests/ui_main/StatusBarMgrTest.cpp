/*
 * Drives the shared status bar object end to end against a controlled clock, checking icon
 * animation, icon rendering, the admission rules for connect and disconnect, quitting, and the
 * live Qt menu. Input goes in through AppState, ProfileStorage and the motion preference. Results
 * come back through the bar's accessors, captured log messages and a list that replaced hooks
 * append to. Time moves when a test calls advance(), so timers and coroutine sleeps run at known
 * points. The menu and animation tests call setup() first, while the tests of single actions
 * replace hooks and call the action directly.
 */
#include "support/ToviTest.h"

#include "StatusBarTestSupport.h"
#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "platform/MotionPreference.h"
#include "storage/ProfileStorage.h"
#include "traffic/widgets/TrafficMenuMgr.h"
#include "ui/main/widgets/StatusBarMgr.h"

#include <QMenu>

namespace tovi {
namespace {

using StatusBarModel::IconDecision;
using test::ovProfile;
using test::wgProfile;

class StatusBarMgrTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        // Ownership of the fake moves into SharedInstances, so the fixture keeps a borrowed
        // pointer that is valid while that instance stays installed. The cast back is sound
        // because the object installed here is the fake itself.
        motion = &static_cast<FakeMotionPreference &>(
            SharedInstances::install<MotionPreference>(std::make_unique<FakeMotionPreference>()));
    }
    StatusBarMgr &bar() { return StatusBarMgr::shared(); }
    void setStatus(const VPNProfile &p, const VPNStatus &s) {
        // A record is started just once per profile; later calls change the status of the existing
        // one. That lets a test walk the same connection from connecting to connected or error.
        if (!AppState::shared().conn(p.id))
            AppState::shared().startConn(p);
        AppState::shared().updateStatus(s, p.id);
    }
    // Records the hooks' calls.
    QStringList calls;
    // Tests that check calls must run this before acting. The hooks capture the fixture, and each
    // entry is a verb plus the profile name, so one list shows both which hook ran and in what
    // order.
    void recordHooks() {
        auto &h = bar().hooks;
        h.connect = [this](const VPNProfile &p) { calls << "connect " + p.name; };
        h.disconnect = [this](const VPNProfile &p) { calls << "disconnect " + p.name; };
        h.showAuthPanel = [this](const VPNProfile &p) { calls << "auth " + p.name; };
        h.prepareHostedProfileConnect = [this](const VPNProfile &p) -> QCoro::Task<bool> {
            calls << "hosted " + p.name;
            co_return true;
        };
    }
    FakeMotionPreference *motion = nullptr;
};

TEST_F(StatusBarMgrTest, setupOnceLogsAndWorksWithoutATray) {
    bar().setup();
    bar().setup();
    EXPECT_EQ(appMessages().count("[StatusBar] Status bar initialized"), 1);
    // The offscreen platform has no tray: said once, the menu model still exists.
    EXPECT_EQ(appMessages().count(
                  "[StatusBar] No system tray on this desktop; Tovi is reachable through its main window"),
              1);
    ASSERT_NE(bar().menu(), nullptr);
    EXPECT_FALSE(bar().menuContent().items().isEmpty());
}

TEST_F(StatusBarMgrTest, connectingAnimatesEveryThirdOfASecondUnlessMotionIsReduced) {
    bar().setup();
    const VPNProfile p = wgProfile("a");
    EXPECT_FALSE(bar().iconAnimating());
    setStatus(p, VPNStatus::connecting());
    EXPECT_TRUE(bar().iconAnimating());
    EXPECT_EQ(bar().iconAnimStep(), 0);
    QList<int> steps;
    // The step advances once per 0.3 s and wraps after three values: from 0, four ticks give 1, 2,
    // 0, 1.
    for (int i = 0; i < 4; ++i) {
        advance(0.3);
        steps << bar().iconAnimStep();
    }
    EXPECT_EQ(steps, (QList<int>{1, 2, 0, 1}));
    // Turning reduced motion on must stop a running animation at once and reset the step, not
    // merely prevent the next start. Turning it off resumes from step 0, since the profile is
    // still connecting.
    motion->set(true);
    EXPECT_FALSE(bar().iconAnimating());
    EXPECT_EQ(bar().iconAnimStep(), 0); // frozen on orange
    advance(1);
    EXPECT_EQ(bar().iconAnimStep(), 0);
    motion->set(false);
    EXPECT_TRUE(bar().iconAnimating());
    EXPECT_EQ(bar().iconAnimStep(), 0);
    setStatus(p, VPNStatus::connected("x"));
    EXPECT_FALSE(bar().iconAnimating());
}

TEST_F(StatusBarMgrTest, tintedIconsLandOnlyWhereTheGlyphIsOpaque) {
    const QColor label(20, 20, 20);
    const int px = 64;
    // The coordinates truncate to whole pixels: at 64 px, left is (16, 19), right is (48, 19) and
    // outside is (1, 62), near the bottom left corner. The first two must hit the glyph and the
    // last must miss it, so a change to the artwork can break these samples.
    const QPoint left(px * 0.25, px * 0.3), right(px * 0.75, px * 0.3), outside(1, px - 2);
    const QImage whole = StatusBarMgr::renderIcon({"StatusBarIcon", false, IconDecision::Tint::whole,
                                                   IconDecision::Colour::blue},
                                                  label, px);
    EXPECT_EQ(whole.pixelColor(left).rgb(), QColor(0, 122, 255).rgb());
    EXPECT_EQ(whole.pixelColor(right).rgb(), QColor(0, 122, 255).rgb());
    EXPECT_EQ(whole.pixelColor(outside).alpha(), 0);
    const QImage half = StatusBarMgr::renderIcon({"StatusBarIcon", false, IconDecision::Tint::leftHalf,
                                                  IconDecision::Colour::orange},
                                                 label, px);
    // With a half tint the left sample takes the status colour while the right one keeps the label
    // colour, which is why both sides are probed.
    EXPECT_EQ(half.pixelColor(left).rgb(), QColor(255, 149, 0).rgb());
    EXPECT_EQ(half.pixelColor(right).rgb(), label.rgb());
    const QImage idle = StatusBarMgr::renderIcon({"StatusBarIconDimmed", true, IconDecision::Tint::none,
                                                  IconDecision::Colour::none},
                                                 label, px);
    // Pixels with partial alpha are skipped; the fully opaque ones must match the label colour
    // exactly.
    for (int y = 0; y < px; ++y)
        for (int x = 0; x < px; ++x)
            if (idle.pixelColor(x, y).alpha() == 255)
                ASSERT_EQ(idle.pixelColor(x, y).rgb(), label.rgb());
    EXPECT_TRUE(StatusBarMgr::iconImage("NoSuchIcon").isNull());
}

TEST_F(StatusBarMgrTest, connectAdmitsOnlyWhatMayConnect) {
    recordHooks();
    const VPNProfile plain = wgProfile("plain");
    const VPNProfile withPassword = ovProfile("ovpn & co", true);
    VPNProfile hosted = wgProfile("hosted");
    hosted.hostedNodeId = 9;
    const VPNProfile busy = wgProfile("busy");
    // The connecting status is what makes this profile ineligible: a connection already under way
    // must not be started a second time.
    setStatus(busy, VPNStatus::connecting());

    bar()._connectProfile(std::nullopt); // no profile represented
    bar()._connectProfile(busy);
    EXPECT_TRUE(calls.isEmpty());

    bar()._connectProfile(hosted); // logged out
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_TRUE(appMessages().contains("[StatusBar] Not logged in; ignoring profile requiring authorization: hosted"));
    // A refused profile must not become the last used one, so the key has to be still unset here.
    // The accepted attempt below then writes it.
    EXPECT_FALSE(defaults().string(AppState::lastConnProfileIdKey));

    bar()._connectProfile(withPassword);
    // The profile that needs a password goes to the authentication panel, and no connect call is
    // recorded for it at this point.
    EXPECT_EQ(calls, QStringList{"auth ovpn & co"});
    EXPECT_EQ(defaults().string(AppState::lastConnProfileIdKey),
              withPassword.id.toString(QUuid::WithoutBraces).toUpper());

    bar()._connectProfile(plain);
    EXPECT_EQ(calls.last(), "connect plain");
    // The failed attempt leaves its record in AppState, so the mere presence of a record must not
    // block a retry. The final count of 3 is one auth call plus two connects.
    setStatus(plain, VPNStatus::error("failed"));
    bar()._connectProfile(plain); // an error goes on
    EXPECT_EQ(calls.last(), "connect plain");
    EXPECT_EQ(calls.size(), 3);
}

TEST_F(StatusBarMgrTest, disconnectOnlyWhileConnected) {
    recordHooks();
    const VPNProfile p = wgProfile("p");
    // Two refusals are covered: no connection record at all, then one that is still connecting.
    bar()._disconnectProfile(p);
    setStatus(p, VPNStatus::connecting());
    bar()._disconnectProfile(p);
    EXPECT_TRUE(calls.isEmpty());
    setStatus(p, VPNStatus::connected("x"));
    bar()._disconnectProfile(p);
    EXPECT_EQ(calls, QStringList{"disconnect p"});
}

TEST_F(StatusBarMgrTest, quitAsksFirstThenStopsTheTunnelsBeforeTerminating) {
    QStringList order;
    auto &h = bar().hooks;
    // The confirm hook captures this by reference, so flipping it later changes the reply to the
    // second quit without installing a new hook.
    bool answer = false;
    h.confirmFullQuit = [&] { return answer; };
    h.disconnectAllAsync = [&]() -> QCoro::Task<void> {
        order << "stop requested";
        // The sleep suspends the coroutine on the test clock. It opens a gap in which a quit that
        // failed to wait for the stops would record "terminate" too early.
        co_await Clock::shared().sleep(2); // the service takes its time
        order << "stops sent";
    };
    h.requestTermination = [&] {
        EXPECT_TRUE(QuitFlags::shared().fullQuitRequested);
        order << "terminate";
    };
    bar()._quit(); // "Cancel"
    EXPECT_FALSE(QuitFlags::shared().fullQuitRequested);
    EXPECT_TRUE(order.isEmpty());
    answer = true;
    bar()._quit();
    EXPECT_TRUE(QuitFlags::shared().fullQuitRequested);
    // When _quit() returns, the stop coroutine is parked in its sleep, so the flag is set but
    // termination has not been requested. Advancing by 2 s wakes it, and settle() lets the
    // remaining steps finish.
    EXPECT_EQ(order, QStringList{"stop requested"});
    advance(2);
    settle();
    EXPECT_EQ(order, (QStringList{"stop requested", "stops sent", "terminate"}));
}

TEST_F(StatusBarMgrTest, menuActionsShowNamesVerbatimAndFollowTheModel) {
    ProfileStorage::shared().addOrUpdate(wgProfile("R&D <b>lab</b>"));
    bar().setup();
    QMenu *menu = bar().menu();
    // The signal is emitted by hand, which runs the opening logic without putting a popup on
    // screen.
    Q_EMIT menu->aboutToShow();
    QStringList texts;
    for (QAction *a : menu->actions())
        if (!a->isSeparator() && a->isVisible())
            texts << a->text();
    // Qt reads a single ampersand in action text as a mnemonic marker, so "R&D" has to be stored
    // as "R&&D" to display correctly. The angle brackets must pass through unchanged.
    EXPECT_TRUE(texts.contains("R&&D <b>lab</b> · WireGuard")) << texts.join('|').toStdString();
    EXPECT_EQ(texts.first(), "Settings");
    EXPECT_EQ(texts.last(), "Fully Quit");
    EXPECT_TRUE(bar().menuSession().owner());
    ASSERT_NE(bar().trafficMenu(), nullptr);
    const QList<QAction *> actions = menu->actions();
    const auto traffic = std::find_if(actions.begin(), actions.end(),
                                      [](QAction *a) { return a->text() == "Traffic Statistics"; });
    ASSERT_NE(traffic, actions.end());
    EXPECT_EQ((*traffic)->menu(), bar().trafficMenu()->menu());
    Q_EMIT AppState::shared().connsChanged(); // a change while open renders in place
    // If the change had been handled by closing or replacing the open menu's session, tracking
    // would have been dropped.
    EXPECT_TRUE(bar().trafficMenu()->tracking);
    Q_EMIT menu->aboutToHide();
    EXPECT_FALSE(bar().menuSession().owner());
    EXPECT_FALSE(bar().trafficMenu()->tracking);
}

TEST_F(StatusBarMgrTest, openMenuKeepsItsWidthWhileARateComesAndGoes) {
    const VPNProfile p = wgProfile("home");
    ProfileStorage::shared().addOrUpdate(p);
    setStatus(p, VPNStatus::connected("srv"));
    auto &stats = AppState::shared().conn(p.id)->trafficRecord->stats;
    stats.total = {70'000, 6'000};
    // The sample is stamped with the current test time so that its rate counts as fresh when the
    // menu opens.
    stats.sampledAt = clock().monotonicSeconds();
    stats.sampledRate = VPNTrafficStats::Rate{6'000, 900};
    bar().setup();
    QMenu *menu = bar().menu();
    menu->popup(QPoint(20, 20));
    settle();
    ASSERT_TRUE(menu->isVisible());
    const int open = menu->width();
    const auto lineText = [menu] {
        for (QAction *a : menu->actions())
            if (a->text().startsWith("home"))
                return a->text();
        return QString();
    };
    ASSERT_TRUE(lineText().contains("/s")) << lineText().toStdString();
    // A rate is shown for samples up to 5 s old, so 6 s is enough to drop it from the line while
    // the totals stay.
    advance(6); // the rate is stale now
    Q_EMIT AppState::shared().connsChanged();
    settle();
    ASSERT_FALSE(lineText().contains("/s")) << lineText().toStdString();
    // The line is now shorter, yet the popup must not shrink: an open menu that resizes would move
    // under the pointer.
    EXPECT_EQ(menu->width(), open);
    // The connection is looked up again, so this does not depend on the earlier reference having
    // stayed valid across the updates.
    auto &again = AppState::shared().conn(p.id)->trafficRecord->stats;
    again.sampledAt = clock().monotonicSeconds();
    again.sampledRate = VPNTrafficStats::Rate{6'000, 900};
    Q_EMIT AppState::shared().connsChanged();
    settle();
    ASSERT_TRUE(lineText().contains("/s")) << lineText().toStdString();
    EXPECT_EQ(menu->width(), open);
    menu->hide();
}

TEST_F(StatusBarMgrTest, closedMenuIsRebuiltShortlyAfterItsInputsChange) {
    bar().setup();
    const auto before = bar().menuContent().items().size();
    ProfileStorage::shared().addOrUpdate(wgProfile("new"));
    // The storage change does not rebuild the menu synchronously, so the count is still the old
    // one until the clock moves.
    EXPECT_EQ(bar().menuContent().items().size(), before);
    advance(0.3);
    EXPECT_EQ(bar().menuContent().items().size(), before + 2); // a group separator and the line
}

} // namespace
} // namespace tovi
