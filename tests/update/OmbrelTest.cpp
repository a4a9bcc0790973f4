/*
 * Exercises the Ombrel update facade against a scripted engine and a clock moved by hand. News
 * reaches the facade on two routes: calls on the user driver change the status at once, while
 * delegate calls on the facade itself take effect one turn later, so tests call settle() before
 * checking those. A check also arms a 30 second time-out, and the driver holds the reply to an
 * open offer until the facade answers it. makeFacade() has to run before facade, engine or
 * driver() is used; tests that loop over cases call it again to start afresh.
 */
#include "UpdateTestSupport.h"

#include "storage/AppLogger.h"

using namespace tovi;
using namespace tovi::ombrel;
using tovi::test::FacadeTest;
using Kind = Ombrel::Status::Kind;

namespace {
// Builds an error from a domain that is not the updater's own. It shows that a code alone does not
// mean "no update": code 1001 from here has to end as an error.
Error otherError(qint64 code, const QString &msg) { return Error(QStringLiteral("org.example.other"), code, msg); }
} // namespace

// --- construction -----------------------------------------------------------

TEST_F(FacadeTest, ConstructionLogsAndStartsTheEngineWithAutomaticChecksOff) {
    makeFacade();
    // The exact list also fixes the order: automatic checks are off before the engine starts, and
    // construction triggers no check of its own.
    EXPECT_EQ(engine->calls, (QStringList{"autoChecks off", "start"}));
    const QStringList lines = facadeLines();
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0], "[Ombrel] 初始化");
    EXPECT_EQ(lines[1], "[Ombrel] JXFeedURL: https://127.0.0.1/feed.json");
    EXPECT_EQ(facade->status(), Ombrel::Status::idle());
    EXPECT_FALSE(facade->availableVersion());
    EXPECT_FALSE(facade->lastUpdateCheckDate());
}

TEST_F(FacadeTest, WithoutAFeedTheNotSetLineIsLoggedAndNoFeedURLIsGiven) {
    // The configuration is shared and has to be changed before makeFacade(), since the line about
    // the feed is logged during construction.
    ombrel::UpdateConfig::values().feedURL.clear();
    makeFacade();
    EXPECT_TRUE(facadeLines().contains("[Ombrel] JXFeedURL 未設置（需 consumer 在 Info.plist 配置）"));
    EXPECT_FALSE(facade->feedURLString());
}

TEST_F(FacadeTest, AnEngineThatFailsToStartIsLoggedAndChecksStillAskTheEngine) {
    // The error passed here is the one the engine's start fails with.
    makeFacade(UpdateError(UpdateErrorCode::notConfigured, "no library"));
    bool sawError = false;
    for (const auto &l : syslog().lines())
        if (l.category == "Ombrel" && l.type == LogType::Error && l.text.contains("no library"))
            sawError = true;
    EXPECT_TRUE(sawError);
    // A failed start does not block later checks; the facade still passes them on to the engine.
    facade->check(true);
    EXPECT_EQ(engine->calls.last(), "check");
}

TEST_F(FacadeTest, ItsLinesNeverReachTheInAppLog) {
    makeFacade();
    facade->check(true);
    driver().showUpdaterError(UpdateError(UpdateErrorCode::feed, "boom"), {});
    settle();
    for (const LogEntry &e : AppLogger::shared().recentLogs())
        EXPECT_FALSE(e.msg.startsWith("[Ombrel]")) << e.msg.toStdString();
    // Shows that lines were written at all. Without it, the checks for absent lines would also
    // pass if nothing had been logged.
    EXPECT_FALSE(syslog().texts("UserDriver").isEmpty());
    EXPECT_TRUE(syslog().texts("app").filter("[Ombrel]").isEmpty());
}

// --- feed URL ---------------------------------------------------------------

TEST_F(FacadeTest, FeedURLCarriesAMinuteStampInFixedDigits) {
    makeFacade();
    // The default locale applies to the whole process, so it is put back at the end of the test.
    // The comparison before that is an EXPECT, which lets the reset run even when it fails.
    QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt)); // other digits must not leak in
    // 5 January 2026, 09:07:42 gives the stamp 260105.0907: two digits each for year, month, day,
    // hour and minute, with the seconds dropped. The clock is set after construction, so the stamp
    // belongs to the moment the URL is asked for.
    clock().setNow(QDateTime(QDate(2026, 1, 5), QTime(9, 7, 42), Qt::LocalTime));
    EXPECT_EQ(facade->feedURLString(), QString("https://127.0.0.1/feed.json?t=260105.0907"));
    QLocale::setDefault(QLocale::c());
}

TEST_F(FacadeTest, FeedURLAppendsTheStampEvenAfterAnExistingQuery) {
    ombrel::UpdateConfig::values().feedURL = QStringLiteral("https://127.0.0.1/feed.json?channel=beta");
    makeFacade();
    clock().setNow(QDateTime(QDate(2025, 3, 3), QTime(14, 5), Qt::LocalTime));
    EXPECT_EQ(facade->feedURLString(), QString("https://127.0.0.1/feed.json?channel=beta?t=250303.1405"));
}

// --- checks -----------------------------------------------------------------

TEST_F(FacadeTest, CheckSetsCheckingArmsTheTimeoutAndAsksTheEngine) {
    makeFacade();
    facade->check(true);
    EXPECT_EQ(facade->status(), Ombrel::Status::checking());
    EXPECT_EQ(engine->calls.last(), "check");
    EXPECT_TRUE(facadeLines().contains("[Ombrel] check(userInitiated: true)"));
    EXPECT_EQ(clock().pendingTimers(), 1);
}

TEST_F(FacadeTest, ChecksAreSkippedWhileTheEngineHasASession) {
    struct Case {
        bool inSession;
        bool canCheck;
    };
    // Either condition is enough to skip: a running session although the engine could check, or no
    // session but an engine that cannot check.
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        makeFacade();
        engine->inSession = c.inSession;
        engine->canCheck = c.canCheck;
        // Puts the facade into an error status first, so a skipped check that wrongly moved it to
        // checking or idle would show.
        driver().onErr(UpdateError(UpdateErrorCode::feed, "earlier"));
        // Cleared so that the two skip lines can be compared as the complete log.
        syslog().clear();
        facade->check(false);
        facade->checkInBackground();
        EXPECT_EQ(facade->status(), Ombrel::Status::error("earlier"));
        EXPECT_EQ(facadeLines(), (QStringList{"[Ombrel] check skipped: session already in progress",
                                              "[Ombrel] checkInBackground skipped: session already in progress"}));
        EXPECT_EQ(clock().pendingTimers(), 0);
        // A skipped background check must not leave this mark behind, or a later offer would start
        // downloading without being asked.
        EXPECT_FALSE(driver().autoStartDownload);
        EXPECT_FALSE(engine->calls.contains("check"));
    }
}

TEST_F(FacadeTest, BackgroundCheckAsksToStartTheDownloadAtOnce) {
    makeFacade();
    facade->checkInBackground();
    EXPECT_EQ(facade->status(), Ombrel::Status::checking());
    // The mark sits on the driver and is used up by the next offer, which is then answered with
    // install at once.
    EXPECT_TRUE(driver().autoStartDownload);
    EXPECT_EQ(engine->calls.last(), "checkInBackground");
}

// --- the event table --------------------------------------------------------

class FacadeEventTest : public FacadeTest, public ::testing::WithParamInterface<int> {};

// One event raised while a check is running, with what it must leave behind.
struct Event {
    // Also used as the generated test's name, so it has to be unique and made of letters, digits
    // and underscores.
    const char *name;
    // Raises the event; `f` is the facade, `e` the engine.
    std::function<void(Ombrel &f, test::ScriptedUpdateEngine &e, OmbrelUserDriver &d)> raise;
    bool queued;             // a delegate event: takes effect one turn later
    Ombrel::Status expected; // status afterwards
    // True when the event ends the check's time-out. Progress and ready-to-install leave it armed.
    bool stopsTimer;
    // True when the event counts as a result of the check and so records the time. Progress and
    // ready-to-install do not.
    bool setsDate;
    const char *logLine; // "" when none is checked
};

// The same news arrives by both routes with the same outcome but different timing: rows on the
// driver act at once, rows on the facade are queued. An abort with noUpdateErrorCode is good news
// and ends as up to date, whereas code 1001 from another domain ends as an error. A finished cycle
// without an error also counts as up to date when the facade is still checking.
const Event kEvents[] = {
    {"driverOffer",
     [](Ombrel &, auto &, OmbrelUserDriver &d) { d.showUpdateFound({"2.0", "200"}, {}, [](UpdateChoice) {}); }, false,
     Ombrel::Status::updateAvailable("2.0"), true, true, "[Ombrel] onUpdateFound: 2.0 (build 200)"},
    {"delegateValidUpdate", [](Ombrel &f, auto &, auto &) { f.didFindValidUpdate({"2.1", "210"}); }, true,
     Ombrel::Status::updateAvailable("2.1"), true, true, ""},
    {"driverProgress", [](Ombrel &, auto &, OmbrelUserDriver &d) { d.onDownloadProgress(0.5); }, false,
     Ombrel::Status::downloading(0.5), false, false, ""},
    {"driverReadyToInstall", [](Ombrel &, auto &, OmbrelUserDriver &d) { d.showReadyToInstallAndRelaunch({}); },
     false, Ombrel::Status::readyToInstall(), false, false, "[Ombrel] onReadyToInstall"},
    {"driverUpToDate",
     [](Ombrel &, auto &, OmbrelUserDriver &d) { d.showUpdateNotFound(UpdateError(noUpdateErrorCode, "none"), {}); },
     false, Ombrel::Status::upToDate(), true, true, ""},
    {"driverError",
     [](Ombrel &, auto &, OmbrelUserDriver &d) { d.showUpdaterError(UpdateError(UpdateErrorCode::feed, "bad"), {}); },
     false, Ombrel::Status::error("bad"), true, true, "[Ombrel] onErr: bad"},
    {"delegateNotFound", [](Ombrel &f, auto &, auto &) { f.updaterDidNotFindUpdate(); }, true,
     Ombrel::Status::upToDate(), true, true, ""},
    {"delegateAbortNoUpdate",
     [](Ombrel &f, auto &, auto &) { f.didAbortWithError(UpdateError(noUpdateErrorCode, "none")); }, true,
     Ombrel::Status::upToDate(), true, true, "[Ombrel] 已是最新版本"},
    {"delegateAbort1001OtherDomain", [](Ombrel &f, auto &, auto &) { f.didAbortWithError(otherError(1001, "x")); },
     true, Ombrel::Status::error("x"), true, true, ""},
    {"delegateCycleFinished",
     [](Ombrel &f, auto &, auto &) { f.didFinishUpdateCycle(UpdateCheckKind::userInitiated, std::nullopt); }, true,
     Ombrel::Status::upToDate(), true, true, ""},
    {"delegateCycleFinishedWithError",
     [](Ombrel &f, auto &, auto &) { f.didFinishUpdateCycle(UpdateCheckKind::background, otherError(7, "late")); },
     true, Ombrel::Status::error("late"), true, true, ""},
};

TEST_P(FacadeEventTest, EventMovesTheStatusAsTheTableSays) {
    const Event &ev = kEvents[GetParam()];
    SCOPED_TRACE(ev.name);
    makeFacade();
    facade->check(true);
    ASSERT_EQ(clock().pendingTimers(), 1);
    syslog().clear();
    // Five seconds is well short of the 30 second time-out, so the check is still open when the
    // event arrives and any timer left afterwards is its own.
    clock().advance(5);
    ev.raise(*facade, *engine, driver());
    if (ev.queued) {
        EXPECT_EQ(facade->status(), Ombrel::Status::checking()) << "a delegate event waits for the next turn";
        settle();
    }
    EXPECT_EQ(facade->status(), ev.expected);
    EXPECT_EQ(clock().pendingTimers(), ev.stopsTimer ? 0 : 1);
    if (ev.setsDate)
        EXPECT_EQ(facade->lastUpdateCheckDate(), clock().now());
    else
        EXPECT_FALSE(facade->lastUpdateCheckDate());
    if (*ev.logLine)
        EXPECT_TRUE(facadeLines().contains(ev.logLine)) << facadeLines().join("\n").toStdString();
}

// The parameter is an index into the table. Range leaves out its upper end, so the 11 rows run as
// 0 to 10 and a new row is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Events, FacadeEventTest, ::testing::Range(0, int(std::size(kEvents))),
                         [](const auto &info) { return std::string(kEvents[info.param].name); });

TEST_F(FacadeTest, FoundUpdatesKeepTheirVersionThroughLaterStatuses) {
    makeFacade();
    driver().showUpdateFound({"2.0", "200"}, {}, [](UpdateChoice) {});
    driver().showUpdateNotFound(UpdateError(noUpdateErrorCode, ""), {});
    facade->remindLater();
    // Version and build are kept apart from the status, so neither an up-to-date result nor going
    // back to idle clears them.
    EXPECT_EQ(facade->availableVersion(), QString("2.0"));
    EXPECT_EQ(facade->availableBuildNumber(), QString("200"));
}

TEST_F(FacadeTest, AnOfferWithoutABuildIsLoggedAsNA) {
    makeFacade();
    driver().onUpdateFound("2.0", std::nullopt);
    EXPECT_TRUE(facadeLines().contains("[Ombrel] onUpdateFound: 2.0 (build n/a)"));
    EXPECT_FALSE(facade->availableBuildNumber());
}

// The end of a cycle only fills in a status when no other event has given one. An idle facade
// takes over the error but stays idle without one; a ready, available, downloading or up-to-date
// status stays even when the cycle ends with an error.
TEST_F(FacadeTest, AFinishedCycleLeavesEveryStatusButIdleAndChecking) {
    struct Case {
        Ombrel::Status before;
        bool withError;
        Ombrel::Status after;
    };
    // The checking status has no row here because the event table covers it with its two cycle
    // rows.
    const Case cases[] = {
        {Ombrel::Status::idle(), false, Ombrel::Status::idle()},
        {Ombrel::Status::idle(), true, Ombrel::Status::error("e")},
        {Ombrel::Status::readyToInstall(), true, Ombrel::Status::readyToInstall()},
        {Ombrel::Status::updateAvailable("2"), true, Ombrel::Status::updateAvailable("2")},
        {Ombrel::Status::downloading(0.3), false, Ombrel::Status::downloading(0.3)},
        {Ombrel::Status::upToDate(), true, Ombrel::Status::upToDate()},
    };
    for (const Case &c : cases) {
        makeFacade();
        // Each status is reached through the driver event that produces it. Idle needs none, as a
        // new facade starts there.
        switch (c.before.kind) {
        case Kind::readyToInstall: driver().onReadyToInstall(); break;
        case Kind::updateAvailable: driver().onUpdateFound(c.before.text, {}); break;
        case Kind::downloading: driver().onDownloadProgress(c.before.progress); break;
        case Kind::upToDate: driver().onUpToDate(); break;
        default: break;
        }
        ASSERT_EQ(facade->status(), c.before);
        // Some of the set-up events record a check date themselves. Moving the clock on makes sure
        // the date compared below comes from the finished cycle.
        clock().advance(1);
        facade->didFinishUpdateCycle(UpdateCheckKind::userInitiated,
                                     c.withError ? std::optional<Error>(otherError(1, "e")) : std::nullopt);
        settle();
        EXPECT_EQ(facade->status(), c.after) << c.before;
        EXPECT_EQ(facade->lastUpdateCheckDate(), clock().now());
    }
}

// Pins down the order within one turn. The find is queued first, the driver then accepts the offer
// and reports downloading at 0, and only after settle() does the queued find land and put the
// status back to update available. The next progress report moves it to downloading again.
TEST_F(FacadeTest, DelegateEventsLandAfterTheDriverEventsOfTheSameTurn) {
    makeFacade();
    facade->checkInBackground();
    // The engine reports the find, the driver accepts at once and the download starts.
    facade->didFindValidUpdate({"2.0", "200"});
    driver().showUpdateFound({"2.0", "200"}, {}, [this](UpdateChoice) { driver().showDownloadInitiated({}); });
    EXPECT_EQ(facade->status(), Ombrel::Status::downloading(0));
    settle();
    EXPECT_EQ(facade->status(), Ombrel::Status::updateAvailable("2.0"));
    // The expected length has to come before the data, since progress is the received share of it:
    // 10 of 100 bytes gives 0.1.
    driver().showDownloadDidReceiveExpectedContentLength(100);
    driver().showDownloadDidReceiveData(10);
    EXPECT_EQ(facade->status(), Ombrel::Status::downloading(0.1));
}

// --- the time-out -----------------------------------------------------------

TEST_F(FacadeTest, ACheckWithoutAnswerTimesOutAfterThirtySeconds) {
    makeFacade();
    facade->check(true);
    // Stops just short of the limit; the next 0.1 seconds bring it to exactly 30.
    clock().advance(29.9);
    EXPECT_EQ(facade->status(), Ombrel::Status::checking());
    clock().advance(0.1);
    settle();
    EXPECT_EQ(facade->status(), Ombrel::Status::error("檢查超時，請稍後再試"));
    // A time-out counts as a finished check, so the date is recorded although no answer came.
    EXPECT_EQ(facade->lastUpdateCheckDate(), clock().now());
    bool logged = false;
    for (const auto &l : syslog().lines())
        logged |= l.type == LogType::Error && l.text == "[Ombrel] ❌ 檢查超時 (30s)";
    EXPECT_TRUE(logged);

    // A late result replaces the time-out error.
    facade->didFindValidUpdate({"2.0", "200"});
    settle();
    EXPECT_EQ(facade->status(), Ombrel::Status::updateAvailable("2.0"));
}

TEST_F(FacadeTest, ATimeoutAfterTheStatusMovedOnChangesNothing) {
    makeFacade();
    facade->check(true);
    clock().advance(10);
    // The progress event leaves the timer armed.
    driver().onDownloadProgress(0.2);
    // 35 seconds after the check, so the timer has run out. Its handler acts only on a facade that
    // is still checking, so the download status stays and no date is recorded.
    clock().advance(25);
    settle();
    EXPECT_EQ(facade->status(), Ombrel::Status::downloading(0.2));
    EXPECT_FALSE(facade->lastUpdateCheckDate());
}

TEST_F(FacadeTest, ANewCheckRestartsTheTimeout) {
    makeFacade();
    facade->check(true);
    clock().advance(20);
    facade->check(true);
    // 40 seconds after the first check but only 20 after the second, so a timer left over from the
    // first would already have fired. Ten more seconds complete the 30 of the second check.
    clock().advance(20);
    settle();
    EXPECT_EQ(facade->status(), Ombrel::Status::checking());
    clock().advance(10);
    settle();
    EXPECT_EQ(facade->status().kind, Kind::error);
}

// --- offers and replies -----------------------------------------------------

TEST_F(FacadeTest, DownloadAndInstallAnswersAHeldOfferWithInstall) {
    makeFacade();
    std::optional<UpdateChoice> answer;
    driver().showUpdateFound({"2.0", "200"}, {}, [&](UpdateChoice c) { answer = c; });
    facade->downloadAndInstall();
    EXPECT_EQ(answer, UpdateChoice::install);
    // The held reply is dropped once it is used, so the same offer cannot be answered twice.
    EXPECT_FALSE(driver().downloadReply);
    // Answering does not change the status by itself; it moves on when the driver reports the
    // download.
    EXPECT_EQ(facade->status(), Ombrel::Status::updateAvailable("2.0"));
    EXPECT_FALSE(engine->calls.contains("check"));
}

TEST_F(FacadeTest, DownloadAndInstallWithoutAnOfferShowsDownloadingAndChecks) {
    makeFacade();
    // With no offer to answer, the facade has to find one first. It shows a download at 0 straight
    // away, marks the next offer to start by itself and asks the engine to check.
    facade->downloadAndInstall();
    EXPECT_EQ(facade->status(), Ombrel::Status::downloading(0));
    EXPECT_TRUE(driver().autoStartDownload);
    EXPECT_EQ(engine->calls.last(), "check");
    // No time-out is armed on this path, so the downloading status stays until an event from the
    // driver or the delegate replaces it.
    EXPECT_EQ(clock().pendingTimers(), 0);
    // The check finds nothing.
    facade->updaterDidNotFindUpdate();
    settle();
    EXPECT_EQ(facade->status(), Ombrel::Status::upToDate());
}

TEST_F(FacadeTest, SkipAndRemindLaterAnswerTheOfferAndGoIdle) {
    struct Case {
        const char *name;
        std::function<void(Ombrel &)> act;
        UpdateChoice choice;
        const char *line;
    };
    const Case cases[] = {
        {"skip", [](Ombrel &f) { f.skipVersion("2.0"); }, UpdateChoice::skip, "[Ombrel] skip version: 2.0"},
        {"remind", [](Ombrel &f) { f.remindLater(); }, UpdateChoice::dismiss, "[Ombrel] remindLater"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        makeFacade();
        std::optional<UpdateChoice> answer;
        driver().showUpdateFound({"2.0", "200"}, {}, [&](UpdateChoice ch) { answer = ch; });
        c.act(*facade);
        EXPECT_EQ(answer, c.choice);
        EXPECT_FALSE(driver().downloadReply);
        EXPECT_EQ(facade->status(), Ombrel::Status::idle());
        EXPECT_TRUE(facadeLines().contains(c.line));

        // Without an offer only the status changes.
        driver().onErr(UpdateError(1, "x"));
        c.act(*facade);
        EXPECT_EQ(facade->status(), Ombrel::Status::idle());
    }
}

TEST_F(FacadeTest, InstallAndRelaunchAndInstallOnDeactivateAnswerTheReadyReply) {
    for (int viaDeactivate = 0; viaDeactivate < 2; ++viaDeactivate) {
        makeFacade();
        int answers = 0;
        // Counts only install answers: another choice would leave 0, and a reply sent twice would
        // give 2.
        driver().showReadyToInstallAndRelaunch([&](UpdateChoice c) { answers += c == UpdateChoice::install; });
        viaDeactivate ? facade->tryInstallOnDeactivate() : facade->installAndRelaunch();
        EXPECT_EQ(answers, 1);
        EXPECT_FALSE(driver().installReply);
        // Nothing held: only the log lines.
        syslog().clear();
        viaDeactivate ? facade->tryInstallOnDeactivate() : facade->installAndRelaunch();
        EXPECT_EQ(answers, 1);
        EXPECT_FALSE(syslog().texts().isEmpty());
    }
}

TEST_F(FacadeTest, ABackgroundCheckThatFindsNothingMakesTheNextOfferStartAtOnce) {
    makeFacade();
    facade->checkInBackground();
    driver().showUpdateNotFound(UpdateError(noUpdateErrorCode, ""), {});
    // Finding nothing does not use up the mark; only an offer does.
    EXPECT_TRUE(driver().autoStartDownload);

    facade->check(true);
    std::optional<UpdateChoice> answer;
    driver().showUpdateFound({"2.0", "200"}, {}, [&](UpdateChoice c) { answer = c; });
    // The mark left by the background check also applies to the offer found by the user's own
    // check. The driver answers install by itself, skips the step that would announce the update,
    // and clears the mark, so it works for one offer only.
    EXPECT_EQ(answer, UpdateChoice::install);
    EXPECT_EQ(facade->status(), Ombrel::Status::checking()) << "onUpdateFound is not called";
    EXPECT_FALSE(driver().autoStartDownload);
    EXPECT_TRUE(syslog().texts("UserDriver").contains("[Ombrel] 自動開始下載"));
}
