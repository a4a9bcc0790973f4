/*
 * Drives an AppDelegate through its application callbacks and checks what it asks of the rest of
 * the app. The platform services are replaced by fakes, and each action the delegate would take
 * goes through a hook that notes itself in one shared list, so a test can compare both content and
 * order. Tests push events in through the fakes' signals or by calling the delegate directly, then
 * read the list, the app log and the quit flags. Time comes from the test clock, which moves by
 * advance(), so the waits of 20 and 30 seconds cost no real time.
 */
#include "app/AppDelegate.h"
#include "base/Error.h"
#include "platform/InstanceChannel.h"
#include "platform/PowerOffNotice.h"
#include "platform/RemoteNotifications.h"
#include "storage/AppLogger.h"
#include "support/TicketPushMgr.h"
#include "support/ToviTest.h"
#include "update/UpdateMgr.h"

using namespace tovi;
using tovi::test::ToviTest;

class AppDelegateTest : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        // The fakes must be installed before a test builds its AppDelegate. The pointers borrow
        // from SharedInstances, which takes ownership of each fake, and give tests access to
        // members that the general interface lacks.
        power = &static_cast<FakePowerOffNotice &>(
            SharedInstances::install<PowerOffNotice>(std::make_unique<FakePowerOffNotice>()));
        channel = &static_cast<FakeInstanceChannel &>(
            SharedInstances::install<InstanceChannel>(std::make_unique<FakeInstanceChannel>()));
        push = &static_cast<FakeRemoteNotifications &>(
            SharedInstances::install<RemoteNotifications>(std::make_unique<FakeRemoteNotifications>()));
    }

    // Every lambda captures the fixture, not a copy of its fields, so a test can change dmg,
    // logoutRunning or cloudActive after the delegate is built and the next hook call sees the new
    // value.
    AppDelegate::Hooks recordingHooks() {
        AppDelegate::Hooks h;
        h.isDMGMode = [this] { return dmg; };
        h.requestActivation = [this](const QString &id) { calls << "activate " + id; };
        h.setupStatusBar = [this] { calls << "statusBar"; };
        h.refreshPushAuthorization = [this]() -> QCoro::Task<void> {
            calls << "push";
            co_return;
        };
        // Calls the context function at once, so the recorded entry shows which text the delegate
        // passed in: with the diagSummary hook below it reads "watermark window=closed".
        h.startMemoryWatermark = [this](std::function<QString()> ctx) { calls << "watermark " + ctx(); };
        h.diagSummary = [] { return QString("window=closed"); };
        h.autoReconnectIfNeeded = [this] { calls << "reconnect"; };
        h.showMainWindow = [this] { calls << "showMainWindow"; };
        h.startUpdateMgr = [this] { calls << "updateMgr"; };
        h.postShowAbout = [this](const QUuid &, int retries) { calls << QString("about %1").arg(retries); };
        h.closeMainWindow = [this] { calls << "closeMainWindow"; };
        h.logoutCleanupRunning = [this] { return logoutRunning; };
        h.cloudSyncActive = [this] { return cloudActive; };
        h.scheduleCloudSync = [this] { calls << "scheduleSync"; };
        h.handleURL = [this](const QString &u) { calls << "url " + u; };
        // Goes to the test's defaults and leaves no entry in calls, so the launch test checks the
        // tooltip delay on its own.
        h.setIntegerDefault = [this](const QString &k, qint64 v) { defaults().setValue(k, v); };
        // Records the moment instead of ending the process; the test goes on running and can
        // measure how long termination was held back.
        h.terminate = [this] {
            calls << "terminate";
            terminatedAt = clock().monotonicSeconds();
        };
        return h;
    }

    QStringList appLines() { return syslog().texts("app"); }

    FakePowerOffNotice *power = nullptr;
    FakeInstanceChannel *channel = nullptr;
    FakeRemoteNotifications *push = nullptr;
    QStringList calls;
    bool dmg = false;
    bool logoutRunning = false;
    bool cloudActive = false;
    // Stays at -1 until the terminate hook has run, as the test clock's reading is stored only
    // there.
    double terminatedAt = -1;
};

TEST_F(AppDelegateTest, LaunchRunsInOrder) {
    dmg = true;
    AppDelegate d(recordingHooks());
    d.applicationWillFinishLaunching();
    d.applicationDidFinishLaunching();
    settle();
    EXPECT_TRUE(power->started);
    // Compares the whole list, so a missing, extra or swapped step fails. Both activations come
    // first and the update manager starts last, after the window is shown.
    EXPECT_EQ(calls, (QStringList{"activate app.tovi.wireguard", "activate app.tovi.openvpn", "statusBar", "push",
                                  "watermark window=closed", "reconnect", "showMainWindow", "updateMgr"}));
    EXPECT_EQ(defaults().integer("NSInitialToolTipDelay"), 100);
    const QStringList lines = appLines();
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines.first().endsWith("[SystemExtMgr] DMG mode; submitting activation requests..."));
    EXPECT_TRUE(lines.last().endsWith("[AppDelegate] App launch completed"));
}

TEST_F(AppDelegateTest, OutsideDMGModeNoActivationIsRequested) {
    AppDelegate d(recordingHooks());
    d.applicationDidFinishLaunching();
    // The entries are joined so that one substring search covers activation requests for whatever
    // extension id.
    EXPECT_FALSE(calls.join(",").contains("activate"));
    for (const auto &l : appLines())
        EXPECT_FALSE(l.contains("DMG mode"));
}

TEST_F(AppDelegateTest, PlainQuitOnlyClosesTheWindow) {
    AppDelegate d(recordingHooks());
    // With neither a quit flag nor a power-off notice, the quit is refused and turned into closing
    // the window, while the app stays alive.
    EXPECT_EQ(d.applicationShouldTerminate(), AppDelegate::TerminateReply::Cancel);
    EXPECT_EQ(calls, QStringList{"closeMainWindow"});
}

TEST_F(AppDelegateTest, ReopenShowsTheWindow) {
    AppDelegate d(recordingHooks());
    d.applicationWillFinishLaunching();
    Q_EMIT channel->reopenReceived();
    EXPECT_EQ(calls, QStringList{"showMainWindow"});
}

TEST_F(AppDelegateTest, PowerOffWindowLastsThirtySecondsFromTheLatestNotice) {
    AppDelegate d(recordingHooks());
    d.applicationDidFinishLaunching();
    calls.clear();
    struct Step {
        double advance;
        bool notice;
        AppDelegate::TerminateReply expected;
    };
    // Notice at 0, ask at 29 -> allowed; ask at 31 -> only closes.
    power->notify();
    // The clock now stands 29 s after the notice, inside the 30 s window. The next advance makes
    // it 31 s, and the same question gets Cancel.
    advance(29);
    EXPECT_EQ(d.applicationShouldTerminate(), AppDelegate::TerminateReply::Now);
    advance(2);
    EXPECT_EQ(d.applicationShouldTerminate(), AppDelegate::TerminateReply::Cancel);
    // A second notice 20 s after the first re-arms the window from then.
    power->notify();
    // The ask below comes 20 + 29 = 49 s after the first of these two notices but only 29 s after
    // the second, so Now proves that the later notice counts. Another 1.5 s makes it 30.5 s and
    // the window is over.
    advance(20);
    power->notify();
    advance(29);
    EXPECT_EQ(d.applicationShouldTerminate(), AppDelegate::TerminateReply::Now);
    advance(1.5);
    EXPECT_EQ(d.applicationShouldTerminate(), AppDelegate::TerminateReply::Cancel);
}

TEST_F(AppDelegateTest, WithAFlagAndNoCleanupTerminationIsImmediate) {
    AppDelegate d(recordingHooks());
    // The flag marks a real quit. As logoutRunning is false there is nothing to wait for, and
    // terminate is called inside requestTermination(), without settle() or advance().
    QuitFlags::shared().fullQuitRequested = true;
    d.requestTermination();
    EXPECT_EQ(calls, QStringList{"terminate"});
}

TEST_F(AppDelegateTest, UpdateQuitWaitsForCleanupUpToTwentySeconds) {
    AppDelegate d(recordingHooks());
    d.applicationWillFinishLaunching();
    logoutRunning = true;
    const double start = clock().monotonicSeconds();
    // Sends the two codes the delegate expects. They set quitForUpdate, and the termination that
    // follows is held back because logoutRunning stays true for the whole test.
    Q_EMIT channel->updateQuitReceived(UpdateMgr::updateQuitEventClass, UpdateMgr::updateQuitEventID);
    settle();
    EXPECT_TRUE(QuitFlags::shared().quitForUpdate);
    // The two steps bracket the limit: nothing may happen at 19.9 s, and at 20.1 s the app must
    // have terminated although the cleanup never ended. The tolerance of 0.11 below leaves room
    // for an end anywhere up to that last step.
    advance(19.9);
    EXPECT_FALSE(calls.contains("terminate"));
    advance(0.2);
    ASSERT_TRUE(calls.contains("terminate"));
    EXPECT_NEAR(terminatedAt - start, 20.0, 0.11);
    const QStringList lines = appLines();
    ASSERT_GE(lines.size(), 3);
    EXPECT_TRUE(lines[0].endsWith("[AppDelegate] Update-quit event received; terminating through the update path"));
    EXPECT_TRUE(lines[1].endsWith("[AppDelegate] Logout cleanup in progress; delaying termination"));
    EXPECT_TRUE(lines[2].endsWith(
        "[AppDelegate] Logout cleanup still running at the termination limit; will resume on next launch"));
    EXPECT_EQ(syslog().lines()[2].type, LogType::Default);
}

TEST_F(AppDelegateTest, WaitEndsAtTheFirstPollAfterCleanupFinishes) {
    AppDelegate d(recordingHooks());
    QuitFlags::shared().fullQuitRequested = true;
    logoutRunning = true;
    const double start = clock().monotonicSeconds();
    d.requestTermination();
    // A second request while waiting starts no second wait.
    d.requestTermination();
    // Cleanup ends at 3.05 s and the clock then runs to 3.25 s. Termination by 3.2 s shows that
    // the delegate looks again at short intervals and does not sit out the 20 s limit.
    advance(3.05);
    logoutRunning = false;
    advance(0.2);
    EXPECT_EQ(calls.count("terminate"), 1);
    EXPECT_LE(terminatedAt - start, 3.2);
    for (const auto &l : appLines())
        EXPECT_FALSE(l.contains("termination limit"));
}

TEST_F(AppDelegateTest, ForeignUpdateQuitCodesAreIgnored) {
    AppDelegate d(recordingHooks());
    d.applicationWillFinishLaunching();
    // Both codes differ from the update pair, so the event must neither set the flag nor start a
    // termination.
    Q_EMIT channel->updateQuitReceived(1, 2);
    settle();
    EXPECT_FALSE(QuitFlags::shared().quitForUpdate);
    EXPECT_TRUE(calls.isEmpty());
}

TEST_F(AppDelegateTest, URLEventsReachTheHandlerOnlyWhenTheyParse) {
    AppDelegate d(recordingHooks());
    d.applicationWillFinishLaunching();
    // A null string and a text with spaces are dropped; only the third reaches the handler. The
    // empty log checked at the end also means that neither the refusals nor the token in the
    // accepted URL are written down.
    for (const QString &s : {QString(), QString("not a url with spaces"), QString("tovi://connect?token=x")})
        Q_EMIT channel->openURLReceived(s);
    settle();
    EXPECT_EQ(calls, QStringList{"url tovi://connect?token=x"});
    EXPECT_TRUE(appLines().isEmpty());
}

TEST_F(AppDelegateTest, BecomingActiveNudgesActiveCloudSync) {
    AppDelegate d(recordingHooks());
    // cloudActive is still false, so becoming active must not schedule anything; the second call
    // differs only in that flag.
    d.applicationDidBecomeActive();
    settle();
    EXPECT_TRUE(calls.isEmpty());
    cloudActive = true;
    d.applicationDidBecomeActive();
    settle();
    EXPECT_EQ(calls, QStringList{"scheduleSync"});
}

TEST_F(AppDelegateTest, SettingsOpensTheAboutPage) {
    AppDelegate d(recordingHooks());
    d.showSettings();
    // The window has to be asked for before the about page is posted to it. The 2 is the retry
    // count handed to postShowAbout.
    EXPECT_EQ(calls, (QStringList{"showMainWindow", "about 2"}));
}

TEST_F(AppDelegateTest, PushRegistrationOutcomes) {
    AppDelegate d(recordingHooks());
    d.applicationWillFinishLaunching();
    // A token is set beforehand so that the failure has something to clear; otherwise nullopt
    // would prove nothing.
    TicketPushMgr::shared().setToken(QString("old"));
    push->fail(Error("app.tovi.push", 1, "unavailable"));
    settle();
    EXPECT_EQ(TicketPushMgr::shared().token(), std::nullopt);
    ASSERT_EQ(appLines().size(), 1);
    EXPECT_TRUE(appLines()[0].endsWith("[Push] Device registration incomplete"));
    // The log line says only that registration is incomplete; the text of the error is kept out of
    // it.
    EXPECT_FALSE(appLines()[0].contains("unavailable"));
    // Each byte becomes two lower-case hex digits with the leading zero kept: 01, ab, ff give
    // "01abff". The length is passed explicitly, so the array does not depend on a terminating
    // zero.
    push->succeed(QByteArray("\x01\xab\xff", 3));
    EXPECT_EQ(TicketPushMgr::shared().token(), QString("01abff"));
}

TEST(UpdateMgrTest, QuitCodesFoldTheirText) {
    // Both codes are pinned as literals, because an update-quit event that carries other codes is
    // ignored.
    EXPECT_EQ(UpdateMgr::updateQuitEventClass, 0x746f7669u);
    EXPECT_EQ(UpdateMgr::updateQuitEventID, 0x55706471u);
}

class UnavailablePushTest : public ToviTest {};

TEST_F(UnavailablePushTest, LinuxRegistrarReportsUnavailableOnce) {
    UnavailableRemoteNotifications r;
    int failures = 0;
    // Only failures are counted. Two registrations follow, and the count of 1 shows that the
    // second one does not report again.
    r.setCallbacks([](const QByteArray &) {}, [&](const Error &) { ++failures; });
    r.registerForRemoteNotifications();
    r.registerForRemoteNotifications();
    settle();
    EXPECT_EQ(failures, 1);
}
