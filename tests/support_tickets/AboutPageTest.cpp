/*
 * Tests the decisions behind the about page without building its widgets. Key presses, update
 * states and log entries go as plain values into functions whose results are compared with
 * expected ones, and the version press counter is fed its times directly. The parts with side
 * effects run on fixtures: update actions against a scripted engine that records its calls, and
 * debug-log uploads against a fake support server. Uploads are awaited on the real event loop, not
 * by advancing the manual clock.
 */
#include "app/AppDelegate.h"
#include "nodes/ToviAPI.h"
#include "storage/AppLogger.h"
#include "support/about/AboutPage.h"
#include "support/debug/DebugLogSender.h"
#include "support/debug/DebugReportAPI.h"
#include "update/UpdateMgr.h"

#include "fakes/SupportServiceTest.h"
#include "fakes/ScriptedUpdateEngine.h"
#include "support/RealLoop.h"
#include "support/ToviTest.h"
#include "support/CaseName.h"

#include <QTimeZone>

using namespace tovi;
using namespace tovi::test;

using Kind = AboutKeyAction::Kind;

// ---- keys

struct KeyCase {
    const char *name;
    AboutKeyPress press;
    // An empty {} in the table is the default action, expected wherever the page lets the key
    // pass.
    AboutKeyAction expected;
};

class AboutKeyTest : public testing::TestWithParam<KeyCase> {};

TEST_P(AboutKeyTest, decides) {
    EXPECT_EQ(aboutKeyAction(GetParam().press), GetParam().expected) << GetParam().name;
}

// Text and modifiers are independent here, so a shifted key must be given the text it really
// types, such as "U" or "!" with Shift.
AboutKeyPress key(const char *text, Qt::KeyboardModifiers mods = {}, bool sheet = false, bool field = false) {
    AboutKeyPress p;
    p.text = QString::fromUtf8(text);
    p.modifiers = mods;
    p.sheetOpen = sheet;
    p.typingInField = field;
    return p;
}
// The argument order differs from key(): sheet and field come first, modifiers last. Both the
// control character and the `escape` flag are set.
AboutKeyPress escape(bool sheet = false, bool field = false, Qt::KeyboardModifiers mods = {}) {
    AboutKeyPress p = key("\x1b", mods, sheet, field);
    p.escape = true;
    return p;
}

// The rows pin down precedence as well as mapping. An open sheet takes Escape for itself and holds
// back the digits; a text field holds back digits but not Escape. Shift alone does not block a
// shortcut: "U" still updates, while Shift-1 passes because its text is "!". Ctrl, Meta and Alt do
// block the character keys, and 5 is the first digit past the last tab.
INSTANTIATE_TEST_SUITE_P(
    Table, AboutKeyTest,
    testing::Values(KeyCase{"escape closes the page", escape(), {Kind::closePage}},
                    KeyCase{"escape with a sheet closes only the sheet", escape(true), {Kind::closeSheet}},
                    KeyCase{"escape in a text field closes the page", escape(false, true), {Kind::closePage}},
                    KeyCase{"escape with Ctrl still closes", escape(false, false, Qt::ControlModifier), {Kind::closePage}},
                    KeyCase{"digits pass while a sheet is up", key("2", {}, true), {}},
                    KeyCase{"1 selects the changelog", key("1"), {Kind::selectTab, AboutTab::changelog}},
                    KeyCase{"2 selects api", key("2"), {Kind::selectTab, AboutTab::api}},
                    KeyCase{"3 selects feedback", key("3"), {Kind::selectTab, AboutTab::feedback}},
                    KeyCase{"4 selects logs", key("4"), {Kind::selectTab, AboutTab::logs}},
                    KeyCase{"5 passes", key("5"), {}},
                    KeyCase{"3 typed into a field passes", key("3", {}, false, true), {}},
                    KeyCase{"u runs the update action", key("u"), {Kind::update}},
                    KeyCase{"Shift-u acts like u", key("U", Qt::ShiftModifier), {Kind::update}},
                    KeyCase{"Shift-1 types ! and passes", key("!", Qt::ShiftModifier), {}},
                    KeyCase{"Ctrl-1 passes", key("1", Qt::ControlModifier), {}},
                    KeyCase{"Meta-1 passes", key("1", Qt::MetaModifier), {}},
                    KeyCase{"Alt-u passes", key("u", Qt::AltModifier), {}},
                    KeyCase{"a key without text passes", key(""), {}}),
    tovi::test::CaseNameFrom<&KeyCase::name>());

// ---- version presses

TEST(VersionTapChain, fivePressesWithinTwoSecondsEachSwitchOnce) {
    VersionTapChain chain;
    int switches = 0;
    double t = 100;
    // The presses fall at 100, 101.9, 103.8, 105.7 and 107.6. They span 7.6 seconds, so the
    // two-second limit must apply to the gap between neighbours, not to the whole chain. Each true
    // result adds one to `switches`.
    for (int i = 0; i < 5; ++i, t += 1.9)
        switches += chain.press(t);
    EXPECT_EQ(switches, 1);
    EXPECT_EQ(chain.count(), 0);
    // The loop leaves t at 109.5, so this press is at 108.6, one second after the fifth. It is
    // soon enough to continue a chain, but the switch has reset the count, so it counts as the
    // first of a new one.
    EXPECT_FALSE(chain.press(t - 1.9 + 1.0));
    EXPECT_EQ(chain.count(), 1);
}

TEST(VersionTapChain, aPauseOverTwoSecondsStartsAgainAndExactlyTwoContinues) {
    VersionTapChain chain;
    for (double t : {0.0, 0.1, 0.2, 0.3})
        EXPECT_FALSE(chain.press(t));
    // 2.5 seconds after the press at 0.3: it would have been the fifth, but becomes the first of a
    // new chain.
    EXPECT_FALSE(chain.press(2.8));
    EXPECT_EQ(chain.count(), 1);

    VersionTapChain exact;
    bool switched = false;
    // Presses at 10, 12, 14, 16 and 18. These values are exact in a double, so each gap is exactly
    // 2 and the limit is tested without rounding error. `switched` keeps only the last result.
    for (int i = 0; i < 5; ++i)
        switched = exact.press(10.0 + 2.0 * i);
    EXPECT_TRUE(switched);
}

// ---- update controls

struct LookCase {
    // The status and the available version are the inputs; the remaining fields are the expected
    // look.
    UpdateCheckStatus status;
    QString availableVer;
    QString title;
    bool prominent;
    bool enabled;
    UpdateControlsLook::Action action;
    QString tooltip;
};

TEST(UpdateControlsLook, followsTheStatus) {
    using A = UpdateControlsLook::Action;
    // The two error rows differ only in the version: a known one makes the button prominent,
    // though its action is still a check. The downloading row is prominent yet disabled, so the
    // two flags are independent.
    const QList<LookCase> cases{
        {UpdateCheckStatus::updateAvailable("1.2.3-beta"), "1.2.3-beta", "Download & Install", true, true,
         A::downloadAndInstall, "New version: 1.2.3-beta"},
        {UpdateCheckStatus::downloading(0.5), "", "Downloading...", true, false, A::none, ""},
        {UpdateCheckStatus::error("boom"), "1.2.3", "Check Updates", true, true, A::check, "boom"},
        {UpdateCheckStatus::error("boom"), "", "Check Updates", false, true, A::check, "boom"},
        {UpdateCheckStatus::idle(), "", "Check Updates", false, true, A::check, ""},
        {UpdateCheckStatus::upToDate(), "", "Check Updates", false, true, A::check, "Up to date"},
        {UpdateCheckStatus::checking(), "", "Checking...", false, false, A::none, "Checking..."},
        {UpdateCheckStatus::readyToInstall(), "1.2.3", "Restart Now", true, true, A::installAndRelaunch,
         "Ready to restart"},
    };
    for (const LookCase &c : cases) {
        // Several rows share the title "Check Updates", so the tooltip is added to help tell which
        // one failed.
        SCOPED_TRACE(c.title.toStdString() + " " + c.tooltip.toStdString());
        const UpdateControlsLook look = updateControlsLook(c.status, c.availableVer);
        EXPECT_EQ(look.buttonTitle, c.title);
        EXPECT_EQ(look.prominent, c.prominent);
        EXPECT_EQ(look.enabled, c.enabled);
        EXPECT_EQ(look.action, c.action);
        EXPECT_EQ(look.tooltip, c.tooltip);
    }
}

TEST(UpdateControlsLook, percentIsTruncatedAndNeverBreaksOnHugeValues) {
    // 99.9 is cut to 99, so 100% does not show before the download is complete. Values above 1 are
    // not clamped: 1.2 gives 120%.
    EXPECT_EQ(downloadPercentText(0.999), "99%");
    EXPECT_EQ(downloadPercentText(1.0), "100%");
    EXPECT_EQ(downloadPercentText(1.2), "120%");
    EXPECT_EQ(downloadPercentText(0.0), "0%");
    // NaN, infinity and 1e300 have no integer value to convert to, and such a conversion is
    // undefined in C++; the text is empty instead.
    EXPECT_EQ(downloadPercentText(std::numeric_limits<double>::quiet_NaN()), "");
    EXPECT_EQ(downloadPercentText(std::numeric_limits<double>::infinity()), "");
    EXPECT_EQ(downloadPercentText(1e300), "");
}

class UpdateActionTest : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        // The factory gets the address of `engine`, through which the test reaches the engine made
        // for this Ombrel. It must be set before the calls are cleared below.
        SharedInstances::install<Ombrel>(std::make_unique<Ombrel>(ScriptedUpdateEngine::factory(&engine)));
        settle();
        // Drops whatever was recorded during start-up, so the tests see only calls they cause
        // themselves.
        engine->calls.clear();
    }
    ScriptedUpdateEngine *engine = nullptr;
};

TEST_F(UpdateActionTest, checksRestartsAndDoesNothingWhileBusy) {
    performUpdateAction(UpdateCheckStatus::checking());
    performUpdateAction(UpdateCheckStatus::downloading(0.3));
    EXPECT_TRUE(engine->calls.isEmpty());
    performUpdateAction(UpdateCheckStatus::upToDate());
    EXPECT_TRUE(engine->calls.contains("check"));
    // Checked before the restart action, so the final expectation shows that readyToInstall set
    // the flag and the check did not.
    EXPECT_FALSE(QuitFlags::shared().quitForUpdate);
    performUpdateAction(UpdateCheckStatus::readyToInstall());
    EXPECT_TRUE(QuitFlags::shared().quitForUpdate);
}

TEST_F(UpdateActionTest, pageShownChecksOnlyWhenAutomaticAndIdle) {
    UpdateMgr &mgr = UpdateMgr::shared();
    mgr.setAutoCheckUpdates(false);
    updateOnPageShown(mgr);
    EXPECT_FALSE(engine->calls.contains("check"));
    mgr.setAutoCheckUpdates(true);
    updateOnPageShown(mgr);
    // The count covers the whole test: one check from the second updateOnPageShown(), and none
    // from switching the setting on.
    EXPECT_EQ(engine->calls.count("check"), 1);
}

// ---- log text

TEST(LogsText, newestFirstWithIconAndTime) {
    // Built in the system time zone because the expected text shows local time.
    const QDateTime base(QDate(2026, 3, 1), QTime(9, 5, 7), QTimeZone::systemTimeZone());
    QList<LogEntry> entries{{QUuid::createUuid(), base, LogLevel::info, "first"},
                            {QUuid::createUuid(), base.addSecs(1), LogLevel::warning, "second\nline two"},
                            {QUuid::createUuid(), base.addSecs(2), LogLevel::success, "third"},
                            {QUuid::createUuid(), base.addSecs(3), LogLevel::debug, "probe"},
                            {QUuid::createUuid(), base.addSecs(4), LogLevel::error, "bad"}};
    const QString text = logsText(entries);
    // Entries go in oldest first and come out reversed: the last, four seconds after 09:05:07,
    // leads with 09:05:11. A line break inside a message is kept without a new icon or time, and
    // the text has no trailing newline.
    EXPECT_EQ(text, QString::fromUtf8("\u274C 09:05:11 bad\n"
                                      "\U0001F50D 09:05:10 probe\n"
                                      "\u2705 09:05:09 third\n"
                                      "\u26A0\uFE0F 09:05:08 second\nline two\n"
                                      "\u2139\uFE0F 09:05:07 first"));
    EXPECT_EQ(logsText({}), "");
}

// ---- debug-log send state

class DebugLogSenderTest : public SupportServiceTest {
protected:
    void SetUp() override {
        SupportServiceTest::SetUp();
        // The first of the pair is sent as `vesk_id`, the second as `nickname`.
        DebugLogSender::shared().identity = [] { return std::pair<QString, QString>{"v-1", "Ana"}; };
    }
};

TEST_F(DebugLogSenderTest, sendsOnceShowsTheCodeAndHonoursTheCooldown) {
    DebugLogSender &s = DebugLogSender::shared();
    s.send("line");
    s.send("line"); // a second confirmation while sending
    EXPECT_TRUE(s.isSending());
    // An assertion, because the checks below read the outcome of a finished upload.
    ASSERT_TRUE(waitUntil([&] { return !s.isSending(); }, 20));
    EXPECT_EQ(s.sentCode(), QString("471100"));
    EXPECT_FALSE(s.failed());
    // One request proves that the second send() was dropped; bodyOf(0) also needs it to exist.
    ASSERT_EQ(fake.requests().size(), 1);
    const QJsonObject body = fake.bodyOf(0);
    EXPECT_EQ(body.value("logs").toString(), "line");
    EXPECT_EQ(body.value("vesk_id").toString(), "v-1");
    EXPECT_EQ(body.value("nickname").toString(), "Ana");

    // The earlier code stays readable while the cooldown refuses a new upload.
    s.send("again"); // cooldown: nothing changes
    EXPECT_FALSE(s.isSending());
    EXPECT_EQ(s.sentCode(), QString("471100"));
    s.send(""); // nothing to send
    EXPECT_EQ(fake.requests().size(), 1);
}

TEST_F(DebugLogSenderTest, aFailureIsLoggedAndTheNextSuccessReplacesIt) {
    DebugLogSender &s = DebugLogSender::shared();
    // The scripted 500 answers the first upload only; the retry gets the fake server's normal
    // reply with the code.
    fake.script.push_back(FakeSupportServer::json("{}", 500));
    s.send("line");
    ASSERT_TRUE(waitUntil([&] { return !s.isSending(); }, 20));
    EXPECT_TRUE(s.failed());
    EXPECT_FALSE(s.sentCode());
    // Runs posted events before the log is read.
    settle();
    ASSERT_FALSE(AppLogger::shared().recentLogs().isEmpty());
    EXPECT_TRUE(AppLogger::shared().recentLogs().constLast().msg.startsWith("[DebugReport] Upload failed: type="));
    // Sent straight after the failure: unlike a success, a failed upload starts no cooldown.
    s.send("line");
    ASSERT_TRUE(waitUntil([&] { return !s.isSending(); }, 20));
    EXPECT_FALSE(s.failed());
    EXPECT_EQ(s.sentCode(), QString("471100"));
}

// ---- node server switch

TEST_F(DebugLogSenderTest, toggleServerStoresTheChoiceAndLogsIt) {
    ToviAPI &api = ToviAPI::shared();
    EXPECT_FALSE(api.useDevServer());
    const qint64 gen = api.serverGeneration();
    api.toggleServer();
    EXPECT_TRUE(api.useDevServer());
    EXPECT_EQ(defaults().boolean(ToviAPI::useDevServerKey), true);
    // The generation changes with the server, so a holder of the old number can tell that a switch
    // took place.
    EXPECT_NE(api.serverGeneration(), gen);
    api.toggleServer();
    // Going back removes the key instead of storing false, so the default state leaves nothing
    // behind.
    EXPECT_FALSE(defaults().contains(ToviAPI::useDevServerKey));
    EXPECT_EQ(appMessages().filter("[ToviAPI] Switching server: ").size(), 2);
    EXPECT_TRUE(appMessages().contains("[ToviAPI] Switching server: PROD"));
}
