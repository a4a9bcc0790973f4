/*
 * Checks the logger, its helpers and the debug event lines against a captured system log and a
 * settable clock. One log call feeds two places: a system log line written during the call, and an
 * entry appended to the recent list later on the main thread. Tests therefore call settle() before
 * they expect entries in recentLogs(). The rest covers error descriptions, the translation of
 * older Chinese messages and the format of stderr lines.
 */
#include "base/Cancellation.h"
#include "base/Error.h"
#include "storage/AppLogger.h"
#include "storage/Events.h"
#include "support/ToviTest.h"

#include <QThread>
#include <QTimeZone>

using namespace tovi;
using tovi::test::ToviTest;

class AppLoggerTest : public ToviTest {};

// The system log has no success type, so the mark tells such lines from plain Info; the recent
// list has its own level and keeps the bare message.
TEST_F(AppLoggerTest, SuccessCarriesCheckMarkOnlyInSystemLog) {
    AppLogger::success("Paired");
    settle();
    ASSERT_EQ(syslog().lines().size(), 1);
    EXPECT_EQ(syslog().lines()[0].type, LogType::Info);
    EXPECT_TRUE(syslog().lines()[0].text.endsWith("] ✅ Paired"));
    const auto logs = AppLogger::shared().recentLogs();
    ASSERT_EQ(logs.size(), 1);
    EXPECT_EQ(logs[0].msg, "Paired");
    EXPECT_EQ(logs[0].level, LogLevel::success);
}

TEST_F(AppLoggerTest, LevelsPairWithSystemLogTypes) {
    struct Case {
        void (*log)(const QString &);
        LogType type;
        LogLevel level;
    } cases[] = {
        {&AppLogger::info, LogType::Info, LogLevel::info},
        {&AppLogger::warning, LogType::Default, LogLevel::warning},
        {&AppLogger::error, LogType::Error, LogLevel::error},
    };
    for (const auto &c : cases) {
        // Both sinks are emptied for each row, since the logger is shared and leftovers from the
        // previous row would break the size checks.
        syslog().clear();
        AppLogger::shared().setRecentLogs({});
        c.log("x");
        settle();
        ASSERT_EQ(syslog().lines().size(), 1);
        EXPECT_EQ(syslog().lines()[0].type, c.type);
        EXPECT_EQ(syslog().lines()[0].category, "app");
        ASSERT_EQ(AppLogger::shared().recentLogs().size(), 1);
        EXPECT_EQ(AppLogger::shared().recentLogs()[0].level, c.level);
    }
}

// emit() and record() are the two halves of a log call, used separately here: the first drops the
// Debug type, the second keeps the debug level and writes no system log line.
TEST_F(AppLoggerTest, DebugTypeIsDroppedButDebugLevelIsRecorded) {
    AppLogger::shared().emit(LogType::Debug, "hidden");
    AppLogger::shared().record(LogLevel::debug, "shown");
    settle();
    EXPECT_TRUE(syslog().lines().isEmpty());
    ASSERT_EQ(AppLogger::shared().recentLogs().size(), 1);
    EXPECT_EQ(AppLogger::shared().recentLogs()[0].msg, "shown");
}

TEST_F(AppLoggerTest, RecordIsAppendedLaterOnTheMainThread) {
    AppLogger::shared().record(LogLevel::info, "later");
    // Still empty although nothing else has run in between: the append is queued, not done inside
    // record().
    EXPECT_TRUE(AppLogger::shared().recentLogs().isEmpty());
    settle();
    EXPECT_EQ(AppLogger::shared().recentLogs().size(), 1);
}

// 201 entries go in and the limit is 200, so "0", the oldest, is dropped and the list runs from
// "1" to "200".
TEST_F(AppLoggerTest, KeepsTheNewest200) {
    for (int i = 0; i < 201; ++i)
        AppLogger::shared().record(LogLevel::info, QString::number(i));
    settle();
    const auto logs = AppLogger::shared().recentLogs();
    ASSERT_EQ(logs.size(), 200);
    EXPECT_EQ(logs.first().msg, "1");
    EXPECT_EQ(logs.last().msg, "200");
}

TEST_F(AppLoggerTest, SystemLogLineHasBracketedTimestamp) {
    // Set before systemTimeZone() is asked for, so the expected text does not depend on the
    // machine's zone.
    qputenv("TZ", "UTC");
    clock().setNow(QDateTime(QDate(2026, 3, 2), QTime(9, 5, 3, 7), QTimeZone::systemTimeZone()));
    AppLogger::info("hello");
    ASSERT_EQ(syslog().lines().size(), 1);
    EXPECT_EQ(syslog().lines()[0].text, "[03/02 09:05:03.007] hello");
}

// The description leaves out the message, here "timed out". A fourth constructor argument replaces
// the type name.
TEST(ErrDescTest, DescribesDomainAndSignedCode) {
    EXPECT_EQ(errDesc(Error("app.tovi.openvpn", -42)), "type=Error, domain=app.tovi.openvpn, code=-42");
    EXPECT_EQ(errDesc(Error("NSURLErrorDomain", -1001, "timed out", "URLError")),
              "type=URLError, domain=NSURLErrorDomain, code=-1001");
    EXPECT_EQ(errDesc(CancellationError()), "type=CancellationError, domain=CancellationError, code=1");
    EXPECT_TRUE(errDesc(std::runtime_error("x")).startsWith("type=std::runtime_error, "));
}

// Fixed texts must match as a whole, so a trailing " extra" leaves the message untranslated. For
// prefixed texts the tail is kept after an HTTP status or tmp_id, but dropped for the other two
// failures. English input passes through unchanged.
TEST(LegacyEnglishTest, MapsKnownTexts) {
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"[QVAPI] 配對身份不完整", "[QVAPI] Incomplete pairing identity"},
        {"[更新] 初始化 (Ombrel facade)", "[Update] Initializing (Ombrel facade)"},
        {"[QVAPI] Handshake 失敗: HTTP 503", "[QVAPI] Handshake failed: HTTP 503"},
        {"[QVAPI] Handshake 成功: tmp_id=abc", "[QVAPI] Handshake successful: tmp_id=abc"},
        {"[QVAPI] Handshake 異常: socket closed", "[QVAPI] Handshake failed"},
        {"[QVAPI] appReqAccountKey 失敗: boom", "[QVAPI] appReqAccountKey failed"},
        {"[QVAPI] 配對身份不完整 extra", "[QVAPI] 配對身份不完整 extra"},
        {"Connecting WireGuard: Home", "Connecting WireGuard: Home"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(AppLogger::legacyEnglish(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

class EventsTest : public ToviTest {};

// These lines carry no timestamp, and unlike AppLogger::emit() the Debug type gets through. They
// are written during the call, so no settle() is needed.
TEST_F(EventsTest, WritesDebugLinesToEventsCategory) {
    Events::mainWindow(MainWindowState::occluded);
    Events::nodeList(false, 3);
    Events::trafficWriteBack(true, false);
    Events::statusMenu(true);
    EXPECT_EQ(syslog().texts("events"),
              (QStringList{"[Events] main window occluded", "[Events] node list skipped-unchanged count=3",
                           "[Events] traffic write-back committed rateOwner=no", "[Events] status menu opened"}));
    for (const auto &l : syslog().lines())
        EXPECT_EQ(l.type, LogType::Debug);
}

TEST_F(EventsTest, NothingWhenDebugIsOff) {
    syslog().setDebugEnabled(false);
    Events::nodeList(true, 1);
    EXPECT_TRUE(syslog().lines().isEmpty());
}

// Unknown text gives an empty optional rather than some default state.
TEST(MainWindowStateTest, RawValuesAreCaseSensitive) {
    EXPECT_EQ(mainWindowStateFromRaw("visible"), MainWindowState::visible);
    EXPECT_EQ(mainWindowStateFromRaw("Visible"), std::nullopt);
    EXPECT_EQ(rawValue(MainWindowState::closed), "closed");
}

TEST_F(AppLoggerTest, FirstUseOnAWorkerThreadStillAppendsOnTheMainThread) {
    QThread *worker = QThread::create([] { AppLogger::info("from worker"); });
    worker->start();
    // The thread must have finished before it is deleted, and by then its entry has been queued
    // for settle() to deliver.
    worker->wait();
    delete worker;
    settle();
    ASSERT_EQ(AppLogger::shared().recentLogs().size(), 1);
    EXPECT_EQ(AppLogger::shared().recentLogs()[0].msg, "from worker");
    // Queued calls run in the thread an object lives in. A logger left on the finished worker
    // would never append anything.
    EXPECT_EQ(AppLogger::shared().thread(), QCoreApplication::instance()->thread());
}

TEST(StderrSystemLogTest, EachProgramTagsItsOwnLines) {
    // The daemon runs under its own application name; anything else is the app.
    struct Case {
        QString program;
        bool journal;
        QByteArray line;
    };
    // The application name is global to the process, so it is put back for the tests that follow.
    const QString before = QCoreApplication::applicationName();
    for (const Case &c : {Case{"tovi", false, "tovi[app] Started\\nagain\n"},
                          Case{"test_storage_log", false, "tovi[app] Started\\nagain\n"},
                          Case{"tovi-tunneld", false, "tovi-tunneld[app] Started\\nagain\n"},
                          Case{"tovi-tunneld", true, "<3>tovi-tunneld[app] Started\\nagain\n"}}) {
        QCoreApplication::setApplicationName(c.program);
        // The line break in the message is escaped, so one message stays one line. With the
        // journal on, the Error type adds the "<3>" priority prefix.
        EXPECT_EQ(StderrSystemLog::formatLine(QStringLiteral("app"), c.journal ? LogType::Error : LogType::Info,
                                              QStringLiteral("Started\nagain"), c.journal),
                  c.line)
            << c.program.toStdString();
    }
    QCoreApplication::setApplicationName(before);
}
