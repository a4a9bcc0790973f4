/*
 * Drives the shared ProviderReplyDiagnostics on a manual clock and reads back what it wrote to the
 * in-memory system log. Failures to get or decode a provider reply become error lines in the app
 * log, limited per reply kind by a five-minute window. Request events take another path: the
 * request gate hands them to a hook, which turns them into lines of the "provider-ipc" category.
 * The tests keep the two streams apart, so a failure must not show up as an event line, nor an
 * event in the app log.
 */
#include "platform/vpn/FakeVpnPreferences.h"
#include "storage/AppLogger.h"
#include "app_state/QtPrinters.h"
#include "support/ToviTest.h"
#include "vpn/ProviderReplyDiagnostics.h"

using namespace tovi;
using namespace tovi::test;

using Gate = VPNProviderRequestGate;

namespace {

class ProviderReplyDiagnosticsTest : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        // The installed instance belongs to SharedInstances; the fixture keeps just a borrowed
        // pointer to set up tunnels through.
        fake = &static_cast<FakeVpnPreferences &>(
            SharedInstances::install<VpnPreferences>(std::make_unique<FakeVpnPreferences>()));
    }
    ProviderReplyDiagnostics &diag() { return ProviderReplyDiagnostics::shared(); }
    // Filters by category, so that failure lines written to the app log cannot disturb the counts
    // and indexes the tests rely on.
    QVector<MemorySystemLog::Line> ipcLines() {
        QVector<MemorySystemLog::Line> out;
        for (const auto &l : syslog().lines())
            if (l.category == QStringLiteral("provider-ipc"))
                out << l;
        return out;
    }
    FakeVpnPreferences *fake = nullptr;
};

const QString missingLine =
    QStringLiteral("[ProviderIPC] WireGuard traffic reply missing (IPC rejected or provider did not answer)");

} // namespace

// ---- failure lines and their rate limit

TEST_F(ProviderReplyDiagnosticsTest, OneLinePerKindPerFiveMinutes) {
    // The first call at 0 s is logged, the one at 299.9 s is dropped and the one at 300.0 s is
    // logged again. The window therefore ends at exactly 300 s, and the dropped call did not
    // extend it.
    diag().logMissingOrUndecodable(ProviderReplyKind::wireGuardTraffic, std::nullopt);
    advance(299.9);
    diag().logMissingOrUndecodable(ProviderReplyKind::wireGuardTraffic, std::nullopt);
    EXPECT_EQ(appMessages(), QStringList{missingLine});
    advance(0.1);
    diag().logMissingOrUndecodable(ProviderReplyKind::wireGuardTraffic, std::nullopt);
    EXPECT_EQ(appMessages(), (QStringList{missingLine, missingLine}));
    // Every line is an error of the in-app log too.
    settle();
    ASSERT_FALSE(AppLogger::shared().recentLogs().isEmpty());
    EXPECT_EQ(AppLogger::shared().recentLogs().last().level, LogLevel::error);
}

TEST_F(ProviderReplyDiagnosticsTest, FailedSendSharesTheBudgetOfItsKindOnly) {
    const Error refused = vpnerr::make(vpnerr::messageRefused, QStringLiteral("refused"));
    // The absent reply uses up the OpenVPN traffic window, so the refused send of that kind right
    // after it leaves no line. The hosted runtime kind has its own window and still gets through:
    // three calls, two lines.
    diag().logMissingOrUndecodable(ProviderReplyKind::openVPNTraffic, std::nullopt);
    diag().logRequestFailed(ProviderReplyKind::openVPNTraffic, refused);
    diag().logRequestFailed(ProviderReplyKind::hostedRuntime, refused);
    // The failure line carries the type, domain and code of the error but not its message;
    // "refused" must not appear in it.
    EXPECT_EQ(appMessages(),
              (QStringList{"[ProviderIPC] OpenVPN traffic reply missing (IPC rejected or provider did not answer)",
                           "[ProviderIPC] Hosted WireGuard runtime request failed: type=VPNError, domain=app.tovi.vpn, code=8"}));
}

TEST_F(ProviderReplyDiagnosticsTest, UndecodableRepliesGiveTheirLength) {
    // Counter replies of a wrong size; an empty one is undecodable, not missing.
    const struct {
        // An absent optional selects the "missing" text, while a present byte array, even one of
        // length 0, selects "undecodable". Only the length reaches the log, not the bytes.
        ProviderReplyKind kind;
        QByteArray reply;
        QString line;
    } cases[] = {
        {ProviderReplyKind::wireGuardTraffic, QByteArray(), "[ProviderIPC] WireGuard traffic reply undecodable: length=0"},
        {ProviderReplyKind::openVPNTraffic, QByteArray(31, 'x'), "[ProviderIPC] OpenVPN traffic reply undecodable: length=31"},
        {ProviderReplyKind::hostedRuntime, QByteArray("\xff\xfe"), "[ProviderIPC] Hosted WireGuard runtime reply undecodable: length=2"},
        {ProviderReplyKind::hostedUpdate, QByteArray(33, 'x'), "[ProviderIPC] Hosted WireGuard live update reply undecodable: length=33"},
    };
    // The four cases use four different kinds, so the rate limit drops none of them although the
    // clock stands still.
    QStringList expected;
    for (const auto &c : cases) {
        diag().logMissingOrUndecodable(c.kind, c.reply);
        expected << c.line;
    }
    EXPECT_EQ(appMessages(), expected);
    EXPECT_TRUE(ipcLines().isEmpty()); // failures go to the app log only
}

TEST_F(ProviderReplyDiagnosticsTest, ShouldLogRemembersOnlyWhenItAllows) {
    // Asking also records the time when the answer is yes, so a caller should ask once per line it
    // means to write. Here yes at 0 s and no at 200 s give yes again at 300 s; had the refusal
    // been recorded, the next yes would come at 500 s.
    EXPECT_TRUE(diag().shouldLog(ProviderReplyKind::hostedUpdate));
    advance(200);
    EXPECT_FALSE(diag().shouldLog(ProviderReplyKind::hostedUpdate));
    advance(100); // 300 s after the first, not after the refused one
    EXPECT_TRUE(diag().shouldLog(ProviderReplyKind::hostedUpdate));
}

// ---- request events

TEST_F(ProviderReplyDiagnosticsTest, GateEventsBecomeProviderIpcLines) {
    TunnelConfiguration c;
    c.enabled = true;
    fake->addConfiguration(c, VpnStatus::connected);
    auto all = runTask(VpnPreferences::shared().loadAll(), clock());
    VpnConnection *t = all.first()->connection();
    ASSERT_EQ(t->status(), VpnStatus::connected);

    Gate gate;
    // The event itself carries no protocol name, so the hook has to supply the label that appears
    // in the line.
    gate.onEvent = [](const Gate::Event &e) { ProviderReplyDiagnostics::shared().logRequestEvent(e, "WireGuard"); };
    const auto r = gate.begin(Gate::Channel::traffic, t, QUuid());
    advance(61);
    // The first request is still open after 61 s, so this second begin reports it as long
    // outstanding instead of logging another "sent".
    gate.begin(Gate::Channel::traffic, t, QUuid());
    // The request was already reported as still pending, so its reply comes out as "lateEnd" and
    // not as a plain "ended".
    gate.end(*r, Gate::Outcome::reply, t);

    const auto lines = ipcLines();
    ASSERT_EQ(lines.size(), 3);
    // Lines show the first eight hex digits of the request id in upper case, enough to match the
    // lines of one request: abcdef12-3456-... is shown as ABCDEF12.
    const QString req = r->id.toString(QUuid::WithoutBraces).toUpper().left(8);
    const QString tag = Gate::transportTag(t);
    EXPECT_EQ(lines[0].type, LogType::Debug);
    EXPECT_EQ(lines[0].text, QStringLiteral("[ProviderIPC] WireGuard traffic sent req=%1 transport=%2 age=0.0s status=3").arg(req, tag));
    EXPECT_EQ(lines[1].type, LogType::Default);
    EXPECT_EQ(lines[1].text,
              QStringLiteral("[ProviderIPC] WireGuard traffic stillPending:longOutstanding(unconfirmed) req=%1 "
                             "transport=%2 age=61.0s status=3")
                  .arg(req, tag));
    EXPECT_EQ(lines[2].type, LogType::Default);
    EXPECT_EQ(lines[2].text,
              QStringLiteral("[ProviderIPC] WireGuard traffic lateEnd:reply req=%1 transport=%2 age=61.0s status=3").arg(req, tag));
    EXPECT_TRUE(appMessages().isEmpty()); // never the in-app log
}

TEST_F(ProviderReplyDiagnosticsTest, EventKindsAndMissingTransportTexts) {
    const QUuid rid = QUuid::fromString(QStringLiteral("{abcdef12-3456-4789-8abc-def012345678}"));
    const struct {
        // Plain ends are routine and get the debug type. Events that point to a stuck, late or
        // vanished request get the default type, so they remain when debug logging is off.
        // "(unconfirmed)" marks the states in which no end of the request was seen.
        Gate::EventKind kind;
        QString text;
        LogType type;
    } cases[] = {
        {Gate::EventKind::ended(Gate::Outcome::nilReply), "ended:nilReply", LogType::Debug},
        {Gate::EventKind::ended(Gate::Outcome::thrown), "ended:thrown", LogType::Debug},
        {Gate::EventKind::stillPending(Gate::StillPendingReason::pollStopped), "stillPending:pollStopped(unconfirmed)", LogType::Default},
        {Gate::EventKind::lateEnd(Gate::Outcome::nilReply), "lateEnd:nilReply", LogType::Default},
        {Gate::EventKind::transportDeallocated(), "transportDeallocated(unconfirmed)", LogType::Default},
    };
    for (const auto &c : cases) {
        syslog().clear();
        // An age of 1.24 is printed with one decimal as 1.2s, and the null connection gives
        // "status=-" instead of a number.
        Gate::Event e{c.kind, Gate::Channel::progress, rid, QStringLiteral("1a2b"), 1.24, nullptr};
        diag().logRequestEvent(e, QStringLiteral("OpenVPN"));
        const auto lines = ipcLines();
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(lines[0].type, c.type);
        EXPECT_EQ(lines[0].text,
                  QStringLiteral("[ProviderIPC] OpenVPN progress %1 req=ABCDEF12 transport=1a2b age=1.2s status=-").arg(c.text));
    }
}

TEST_F(ProviderReplyDiagnosticsTest, DebugEventsAreSkippedWhenDebugIsOff) {
    // Of the two events that follow, "sent" has the debug type and is dropped, while "lateEnd" has
    // the default type and stays, which leaves one line.
    syslog().setDebugEnabled(false);
    Gate::Event sent{Gate::EventKind::sent(), Gate::Channel::traffic, QUuid::createUuid(), "1", 0, nullptr};
    Gate::Event late{Gate::EventKind::lateEnd(Gate::Outcome::reply), Gate::Channel::traffic, QUuid::createUuid(), "1", 0, nullptr};
    diag().logRequestEvent(sent, "WireGuard");
    diag().logRequestEvent(late, "WireGuard");
    EXPECT_EQ(ipcLines().size(), 1);
}
