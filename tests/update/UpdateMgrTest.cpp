/*
 * Checks the update manager against a facade whose engine is scripted and whose clock moves by
 * hand. The fixture prepares the configuration and the facade, and a test's first call to mgr()
 * brings the manager up on whatever settings and facade state exist by then. Settings that must
 * count at startup are therefore written before that call. Facade changes reach the manager's
 * mirrored values through the event loop, so tests run a turn before they read them.
 */
#include "UpdateTestSupport.h"

#include "app/AppDelegate.h"
#include "storage/AppLogger.h"
#include "update/UpdateMgr.h"

using namespace tovi;
using namespace tovi::ombrel;
using tovi::test::FacadeTest;

class UpdateMgrTest : public FacadeTest {
protected:
    void SetUp() override {
        FacadeTest::SetUp();
        // Thirty-two bytes encoded as base64 give hasUpdateService() a key to find. The key is set
        // before the facade is built, and a test can still clear it before its first mgr() call.
        ombrel::UpdateConfig::values().publicKey = QString(QByteArray(32, 'k').toBase64());
        makeFacade();
    }
    UpdateMgr &mgr() { return UpdateMgr::shared(); }
    // Reads the engine's own call record, so a check counts when it reaches the engine, not when
    // the timer fires.
    int backgroundChecks() const { return int(engine->calls.count("checkInBackground")); }
};

TEST_F(UpdateMgrTest, WithoutAStoredSettingAutomaticChecksAreOnAndNothingIsWritten) {
    // Taken before the first mgr() call, so a write made while the manager starts up would show in
    // the later comparison.
    const int writes = defaults().writeCount();
    EXPECT_TRUE(mgr().autoCheckUpdates());
    EXPECT_TRUE(mgr().autoCheckTimerActive());
    EXPECT_FALSE(defaults().contains("autoCheckUpdates"));
    EXPECT_EQ(defaults().writeCount(), writes);
    EXPECT_TRUE(syslog().texts("app").filter("[更新] 初始化 (Ombrel facade)").size() == 1);
    settle();
    ASSERT_FALSE(AppLogger::shared().recentLogs().isEmpty());
    EXPECT_EQ(AppLogger::shared().recentLogs().last().msg, "[更新] 初始化 (Ombrel facade)");
}

TEST_F(UpdateMgrTest, TheFirstBackgroundCheckComesOneIntervalAfterStart) {
    mgr();
    // The interval is 14400 seconds, four hours: at 14399 nothing has run, and one more second
    // starts the check.
    clock().advance(14399);
    EXPECT_EQ(backgroundChecks(), 0);
    clock().advance(1);
    EXPECT_EQ(backgroundChecks(), 1);
    // The facade's check ends; four hours later the next one.
    driver().onUpToDate();
    clock().advance(14400);
    EXPECT_EQ(backgroundChecks(), 2);
}

TEST_F(UpdateMgrTest, StoredOffMeansNoTimerUntilSwitchedOn) {
    defaults().setValue("autoCheckUpdates", false);
    EXPECT_FALSE(mgr().autoCheckUpdates());
    EXPECT_FALSE(mgr().autoCheckTimerActive());
    // More than two intervals pass while the setting is off. None of that time counts later, as
    // the first check still comes a full 14400 seconds after switching on.
    clock().advance(30000);
    EXPECT_EQ(backgroundChecks(), 0);

    mgr().setAutoCheckUpdates(true);
    EXPECT_EQ(defaults().boolean("autoCheckUpdates"), true);
    EXPECT_TRUE(mgr().autoCheckTimerActive());
    clock().advance(14399);
    EXPECT_EQ(backgroundChecks(), 0);
    clock().advance(1);
    EXPECT_EQ(backgroundChecks(), 1);
}

TEST_F(UpdateMgrTest, AssigningTheSameValueWritesAgainAndRestartsTheInterval) {
    mgr();
    clock().advance(10000);
    const int writes = defaults().writeCount();
    mgr().setAutoCheckUpdates(true);
    EXPECT_EQ(defaults().writeCount(), writes + 1);
    // This is 20000 seconds after the start but 10000 after the assignment, so no check is due.
    // The next 4400 complete the restarted 14400.
    clock().advance(10000);
    EXPECT_EQ(backgroundChecks(), 0);
    clock().advance(4400);
    EXPECT_EQ(backgroundChecks(), 1);

    mgr().setAutoCheckUpdates(false);
    EXPECT_EQ(defaults().boolean("autoCheckUpdates"), false);
    EXPECT_FALSE(mgr().autoCheckTimerActive());
}

TEST_F(UpdateMgrTest, ReloadTakesOverOnlyAChangedSetting) {
    mgr();
    clock().advance(10000);
    // Unchanged (absent means on): nothing written, the timer keeps its phase.
    int writes = defaults().writeCount();
    mgr().reloadAutoCheckSetting();
    EXPECT_EQ(defaults().writeCount(), writes);
    // 10000 + 4400 makes 14400 since the start, which shows that the reload did not restart the
    // interval.
    clock().advance(4400);
    EXPECT_EQ(backgroundChecks(), 1);

    // Changed to off by another machine.
    defaults().setValue("autoCheckUpdates", false);
    // Counted anew because the test's own setValue is a write too. The one further write comes
    // from the reload, which stores the changed value again.
    writes = defaults().writeCount();
    mgr().reloadAutoCheckSetting();
    EXPECT_FALSE(mgr().autoCheckUpdates());
    EXPECT_FALSE(mgr().autoCheckTimerActive());
    EXPECT_EQ(defaults().writeCount(), writes + 1);

    // And back on.
    defaults().setValue("autoCheckUpdates", true);
    mgr().reloadAutoCheckSetting();
    EXPECT_TRUE(mgr().autoCheckTimerActive());
}

TEST_F(UpdateMgrTest, TheMirrorFollowsTheFacadeOneTurnLater) {
    mgr();
    settle();
    EXPECT_EQ(mgr().availableVer(), "");
    EXPECT_EQ(mgr().checkStatus(), UpdateCheckStatus::idle());

    facade->check(true);
    // The facade is already checking, but the mirror is updated by a queued event and still shows
    // the old status until events are processed.
    EXPECT_EQ(mgr().checkStatus(), UpdateCheckStatus::idle());
    QCoreApplication::processEvents();
    EXPECT_EQ(mgr().checkStatus(), UpdateCheckStatus::checking());

    driver().showUpdateFound({"2.0", "200"}, {}, [](UpdateChoice) {});
    EXPECT_EQ(mgr().availableVer(), "");
    QCoreApplication::processEvents();
    EXPECT_EQ(mgr().availableVer(), "2.0");
    EXPECT_EQ(mgr().checkStatus(), UpdateCheckStatus::updateAvailable("2.0"));

    // A progress above 1 passes through to the mirror unclamped.
    driver().onDownloadProgress(1.2);
    settle();
    EXPECT_EQ(mgr().checkStatus(), UpdateCheckStatus::downloading(1.2));
}

TEST_F(UpdateMgrTest, TheMirrorStartsFromTheFacadesCurrentValues) {
    // The facade learns of the update before the manager exists, so the manager has to pick up the
    // present state and not just later changes.
    driver().onUpdateFound("3.0", QString("300"));
    mgr();
    settle();
    EXPECT_EQ(mgr().availableVer(), "3.0");
    EXPECT_EQ(mgr().checkStatus(), UpdateCheckStatus::updateAvailable("3.0"));
}

TEST_F(UpdateMgrTest, AFailedInstallationClearsTheUpdateQuitFlag) {
    mgr();
    driver().showReadyToInstallAndRelaunch([](UpdateChoice) {});
    settle();
    // "Restart Now".
    QuitFlags::shared().quitForUpdate = true;
    facade->installAndRelaunch();
    // The updater reports the failure while an installation is pending, which is the condition for
    // clearing the flag.
    driver().showUpdaterError(UpdateError(UpdateErrorCode::installation, "Request dismissed"), {});
    EXPECT_TRUE(QuitFlags::shared().quitForUpdate) << "cleared with the mirror, one turn later";
    settle();
    EXPECT_EQ(mgr().checkStatus(), UpdateCheckStatus::error("Request dismissed"));
    EXPECT_FALSE(QuitFlags::shared().quitForUpdate);
}

TEST_F(UpdateMgrTest, TheUpdateQuitFlagStaysWhenNoInstallationWasPending) {
    mgr();
    QuitFlags::shared().quitForUpdate = true; // from the update-quit request
    // No update was made ready here, so the feed error ends a plain check and must leave the quit
    // request alone.
    facade->check(true);
    driver().onErr(UpdateError(UpdateErrorCode::feed, "x"));
    settle();
    EXPECT_TRUE(QuitFlags::shared().quitForUpdate);
}

TEST_F(UpdateMgrTest, WithoutAnUpdateServiceNoBackgroundCheckRuns) {
    ombrel::UpdateConfig::values().publicKey.clear();
    EXPECT_FALSE(UpdateMgr::hasUpdateService());
    mgr();
    // Two full intervals, so a check merely delayed by one interval would also be caught.
    clock().advance(14400 * 2);
    EXPECT_EQ(backgroundChecks(), 0);
}

TEST_F(UpdateMgrTest, TheTimeoutTextIsTranslatedForDisplayOnly) {
    mgr();
    facade->check(true);
    // Thirty seconds without an answer from the engine end the check with the timeout error.
    clock().advance(30);
    settle();
    EXPECT_EQ(mgr().checkStatus(), UpdateCheckStatus::error("檢查超時，請稍後再試"));
    // The status keeps the original text and the translation happens on display. A text without a
    // translation comes back unchanged.
    EXPECT_EQ(UpdateMgr::errorDisplayText(mgr().checkStatus().text), "Check timed out, please try again later");
    EXPECT_EQ(UpdateMgr::errorDisplayText("Other"), "Other");
}

TEST(UpdateMgrCodes, FourCharCodesPutTheFirstLetterHighest) {
    // The letters U, p, d, q are 0x55, 0x70, 0x64, 0x71. Each new letter shifts the earlier ones
    // up by eight bits.
    static_assert(UpdateMgr::fourCharCode("Updq") == 0x55706471u);
    EXPECT_EQ(UpdateMgr::updateQuitEventClass, (quint32('t') << 24) | (quint32('o') << 16) | (quint32('v') << 8) | 'i');
    EXPECT_EQ(UpdateMgr::updateQuitEventID, 0x55706471u);
    EXPECT_EQ(UpdateMgr::fourCharCode(""), 0u);
    // Longer texts keep the last 32 bits.
    EXPECT_EQ(UpdateMgr::fourCharCode("xUpdq"), 0x55706471u);
}
