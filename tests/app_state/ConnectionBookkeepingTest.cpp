/*
 * Checks the records AppState keeps for each VPN connection and the values derived from them: the
 * current profile, the public IP, the overall status, the traffic session and the hold against
 * termination. startConn() creates a record, updateStatus() moves it along, and removeConn() or
 * clearConns() ends it. Many rules depend on the change and not on the new value, such as a lookup
 * that begins only when a record enters connected. The last tests cover the notes kept in user
 * defaults, the barrier that runs one logout clean-up at a time, and the in-memory hold.
 */
#include "support/ToviTest.h"

#include "QtPrinters.h"
#include "app/AppState.h"
#include "companion/CryptoMgr.h"
#include "fakes/FakeToviAPI.h"
#include "platform/TerminationHold.h"
#include "platform/secrets/SecretBackend.h"
#include "storage/ProfileStorage.h"
#include "traffic/TrafficPollingMgr.h"
#include "ui/main/DiagSummary.h"

namespace tovi {
namespace {

// The hub is started signed out in SetUp, because these tests concern connections and not how a
// session is restored. Records are made through AppState's own calls, with no tunnel behind them.
class ConnectionBookkeepingTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        SharedInstances::install<SecretBackend>(std::make_unique<MemorySecretBackend>());
        SharedInstances::install<ToviAPI>(std::make_unique<test::FakeToviAPI>());
        hold = &static_cast<MemoryTerminationHold &>(
            SharedInstances::install<TerminationHold>(std::make_unique<MemoryTerminationHold>()));
        app = &AppState::shared();
        settle();
        // Replaces the real address lookup. Each call takes its number before it sleeps, so two
        // overlapping lookups keep their own answers: the first returns answers[0] and the second
        // answers[1], whichever ends first. Past the end of the list, value() gives an empty
        // string and not nullopt.
        app->setPublicIPLookup([this](CancellationToken) -> QCoro::Task<std::optional<QString>> {
            const int n = ++lookups;
            co_await Clock::shared().sleep(lookupDelay);
            co_return answers.value(n - 1);
        });
    }

    // Each call draws a new id, so two profiles with the same name are still different
    // connections. Passing a node id makes the profile a hosted one.
    static VPNProfile profile(const QString &name, VPNProtocol proto = VPNProtocol::wireGuard,
                              std::optional<qint64> node = std::nullopt, bool builtIn = false) {
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = name;
        p.serverAddress = name + ".example";
        p.protocolType = proto;
        p.hostedNodeId = node;
        p.isBuiltIn = builtIn;
        return p;
    }

    AppState *app = nullptr;
    MemoryTerminationHold *hold = nullptr;
    int lookups = 0;
    // Seconds of test time until a lookup answers. A test must advance beyond it before it expects
    // an address.
    double lookupDelay = 1;
    QStringList answers;
};

// Two starts share one hold, so the counter stays at one acquisition. The profile started last
// becomes the current one.
TEST_F(ConnectionBookkeepingTest, startRegistersConnectingRecordAndTakesOneHold) {
    const VPNProfile a = profile("a");
    const VPNProfile b = profile("b", VPNProtocol::openVPN);
    app->startConn(a);
    app->startConn(b);
    const auto rec = app->conn(a.id);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->status, VPNStatus::connecting());
    EXPECT_EQ(rec->traffic, VPNTraffic{});
    EXPECT_FALSE(rec->connectedAt);
    EXPECT_TRUE(rec->progressMsgs.isEmpty());
    ASSERT_TRUE(rec->trafficRecord);
    EXPECT_EQ(rec->trafficRecord->stats.startedAt, clock().monotonicSeconds());
    EXPECT_EQ(app->currProfile()->id, b.id);
    EXPECT_TRUE(hold->isHeld());
    EXPECT_EQ(hold->acquisitions, 1);
    EXPECT_EQ(hold->reason, QString::fromUtf8("VPN 連接中"));

    // A new start for the same profile replaces the record and its session.
    const auto oldSession = rec->trafficRecord;
    app->updateStatus(VPNStatus::connected("s"), a.id);
    app->startConn(a);
    EXPECT_EQ(app->conn(a.id)->status, VPNStatus::connecting());
    EXPECT_NE(app->conn(a.id)->trafficRecord, oldSession);
    EXPECT_EQ(app->conns().size(), 2);
}

// The node count is the number passed in and is not worked out from the profiles. The rest is
// counted: five stored profiles, two records, one of them connected.
TEST_F(ConnectionBookkeepingTest, diagSummaryCountsWhatIsThere) {
    EXPECT_EQ(mainWindowDiagSummary(MainWindowState::closed, 0, "chart=hidden"),
              "window=closed nodes=0 profiles=0 conns=0 connected=0 chart=hidden");
    const VPNProfile a = profile("a"), b = profile("b", VPNProtocol::openVPN);
    const VPNProfile n1 = profile("n1", VPNProtocol::wireGuard, 7), n2 = profile("n2", VPNProtocol::wireGuard, 7);
    const VPNProfile n3 = profile("n3", VPNProtocol::wireGuard, 9);
    for (const VPNProfile &p : {a, b, n1, n2, n3})
        ASSERT_TRUE(ProfileStorage::shared().addOrUpdate(p));
    app->startConn(a);
    app->startConn(b);
    app->updateStatus(VPNStatus::connected("s"), a.id);
    EXPECT_EQ(mainWindowDiagSummary(MainWindowState::visible, 2, "chart=expanded"),
              "window=visible nodes=2 profiles=5 conns=2 connected=1 chart=expanded");
}

// Repeating connected is not a new connection. Five seconds later the server name changes from
// "one" to "two", but the date stays and no second lookup starts. The newline at the end of the
// answer is trimmed off.
TEST_F(ConnectionBookkeepingTest, connectedSetsDateOnceAndLooksUpPublicIPOnce) {
    const VPNProfile a = profile("a");
    answers = {"198.51.100.7\n"};
    app->startConn(a);
    app->updateStatus(VPNStatus::connected("one"), a.id);
    const auto first = app->conn(a.id)->connectedAt;
    ASSERT_TRUE(first);
    advance(5);
    app->updateStatus(VPNStatus::connected("two"), a.id);
    EXPECT_EQ(app->conn(a.id)->connectedAt, first);
    EXPECT_EQ(app->conn(a.id)->status.serverName(), "two");
    advance(2);
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(app->publicIP(), QStringLiteral("198.51.100.7"));
}

// Disconnecting still counts as active, so the date and the address survive it and go only at
// disconnected. The hold outlasts even that, because it ends with a removal and not with a status.
TEST_F(ConnectionBookkeepingTest, leavingConnectedClearsDateAndLookupButKeepsHold) {
    const VPNProfile a = profile("a");
    answers = {"198.51.100.7"};
    app->startConn(a);
    app->updateStatus(VPNStatus::connected("s"), a.id);
    advance(2);
    ASSERT_TRUE(app->publicIP());

    app->updateStatus(VPNStatus::disconnecting(), a.id);
    EXPECT_TRUE(app->conn(a.id)->connectedAt);
    EXPECT_TRUE(app->publicIP()); // still active

    app->updateStatus(VPNStatus::disconnected(), a.id);
    EXPECT_FALSE(app->conn(a.id)->connectedAt);
    EXPECT_FALSE(app->publicIP());
    EXPECT_TRUE(hold->isHeld()); // only a removal gives the hold back

    app->removeConn(a.id);
    EXPECT_FALSE(hold->isHeld());
    EXPECT_EQ(hold->releases, 1);
}

TEST_F(ConnectionBookkeepingTest, connectedTakesTheTunnelsOwnTimeWhenGiven) {
    const VPNProfile a = profile("a");
    app->startConn(a);
    // Stands for a tunnel that was already up for four minutes when the hub learned of it. Without
    // this argument the record would not show the tunnel's real age.
    const QDateTime since = Clock::shared().now().addSecs(-240);
    app->updateStatus(VPNStatus::connected("a"), a.id, since);
    EXPECT_EQ(app->conn(a.id)->connectedAt, since);
    // A record that already has its time keeps it.
    app->updateStatus(VPNStatus::connected("a"), a.id, since.addSecs(100));
    EXPECT_EQ(app->conn(a.id)->connectedAt, since);
}

// The mark means that a connected server has stopped answering, so it makes sense in that state
// only. It goes at disconnecting already, earlier than the connection date does.
TEST_F(ConnectionBookkeepingTest, noReplyMarksOnlyAConnectedRecordAndEndsWithIt) {
    const VPNProfile a = profile("a");
    int changes = 0;
    // Declared after the counter and so destroyed before it. The connection ends with this object,
    // which keeps the lambda from writing to a counter that no longer exists.
    QObject ctx;
    QObject::connect(app, &AppState::connsChanged, &ctx, [&] { ++changes; });
    app->startConn(a);
    app->setConnNoReply(a.id, true);
    EXPECT_FALSE(app->conn(a.id)->noReply) << "a connecting record has no server to answer yet";

    app->updateStatus(VPNStatus::connected("a"), a.id);
    // Restarts the count, since starting the record and connecting it may have sent the signal
    // already.
    changes = 0;
    app->setConnNoReply(a.id, true);
    app->setConnNoReply(a.id, true);
    EXPECT_TRUE(app->conn(a.id)->noReply);
    EXPECT_EQ(changes, 1) << "an unchanged mark is not published again";
    app->updateStatus(VPNStatus::disconnecting(), a.id);
    EXPECT_FALSE(app->conn(a.id)->noReply);
    app->setConnNoReply(QUuid::createUuid(), true); // no record: nothing
}

// The name lives in three places: the record's profile, the server name inside a connected status,
// and the current profile. All three must change together, and with a single signal.
TEST_F(ConnectionBookkeepingTest, renameReachesTheRecordItsServerNameAndTheCurrentProfile) {
    const VPNProfile a = profile("a");
    const VPNProfile b = profile("b");
    app->startConn(b);
    // Started second so that "a" is the current profile when it is renamed. The later rename of
    // "b" must then leave the current name alone.
    app->startConn(a);
    app->updateStatus(VPNStatus::connected("a"), a.id);
    int changes = 0;
    QObject ctx;
    QObject::connect(app, &AppState::connsChanged, &ctx, [&] { ++changes; });

    app->renameConn(a.id, "Office");
    EXPECT_EQ(app->conn(a.id)->profile.name, "Office");
    EXPECT_EQ(app->conn(a.id)->status, VPNStatus::connected("Office"));
    EXPECT_EQ(app->currProfile()->name, "Office");
    EXPECT_EQ(app->conn(b.id)->profile.name, "b");
    EXPECT_EQ(changes, 1);
    app->renameConn(a.id, "Office");
    EXPECT_EQ(changes, 1);
    // A record that is not connected keeps its status as it is.
    app->renameConn(b.id, "Home");
    EXPECT_EQ(app->conn(b.id)->status, VPNStatus::connecting());
    EXPECT_EQ(app->currProfile()->name, "Office");
}

// An error ends the connection time just as a disconnect does, and the text stays readable through
// the status.
TEST_F(ConnectionBookkeepingTest, errorStatusClearsDate) {
    const VPNProfile a = profile("a");
    app->startConn(a);
    app->updateStatus(VPNStatus::connected("s"), a.id);
    app->updateStatus(VPNStatus::error("Auth failed"), a.id);
    EXPECT_FALSE(app->conn(a.id)->connectedAt);
    EXPECT_EQ(app->conn(a.id)->status.errorMessage(), "Auth failed");
}

// Each record that enters connected starts a lookup and cancels the one before. The first is due
// at 1.0 and the second, started at 0.5, at 1.5. At 1.1 there is still no address although the
// first is due, and at 2.1 the second answer is in place.
TEST_F(ConnectionBookkeepingTest, newerLookupWinsAndLateAnswersAreDropped) {
    const VPNProfile a = profile("a");
    const VPNProfile b = profile("b");
    answers = {"203.0.113.1", "203.0.113.2"};
    app->startConn(a);
    app->startConn(b);
    app->updateStatus(VPNStatus::connected("a"), a.id);
    advance(0.5);
    app->updateStatus(VPNStatus::connected("b"), b.id);
    advance(0.6); // the first lookup answers, but it was cancelled
    EXPECT_FALSE(app->publicIP());
    advance(1);
    EXPECT_EQ(lookups, 2);
    EXPECT_EQ(app->publicIP(), QStringLiteral("203.0.113.2"));

    // An answer arriving after the last connection went away is dropped too.
    app->updateStatus(VPNStatus::connecting(), a.id);
    // Passing through connecting makes this a new entry into connected, which starts one more
    // lookup. Both records are then removed before it can answer.
    app->updateStatus(VPNStatus::connected("a"), a.id);
    app->removeConn(a.id);
    app->removeConn(b.id);
    advance(2);
    EXPECT_FALSE(app->publicIP());
}

// An answer that is blank after trimming brings no information, so the known address is not
// overwritten. Going back to connecting does not clear it either, since the record is still
// active.
TEST_F(ConnectionBookkeepingTest, blankLookupAnswerKeepsOldAddress) {
    const VPNProfile a = profile("a");
    answers = {"192.0.2.9", " \n"};
    app->startConn(a);
    app->updateStatus(VPNStatus::connected("a"), a.id);
    advance(2);
    app->updateStatus(VPNStatus::connecting(), a.id);
    app->updateStatus(VPNStatus::connected("a"), a.id);
    advance(2);
    EXPECT_EQ(lookups, 2);
    EXPECT_EQ(app->publicIP(), QStringLiteral("192.0.2.9"));
}

// With A, B, B, C the second B adds nothing, and C then pushes out A, which leaves B and C. A
// message for an id without a record is dropped and creates none.
TEST_F(ConnectionBookkeepingTest, progressKeepsLastTwoDistinct) {
    const VPNProfile a = profile("a");
    app->appendProgressMsg("ignored", a.id); // no record
    app->startConn(a);
    for (const char *t : {"A", "B", "B", "C"})
        app->appendProgressMsg(t, a.id);
    EXPECT_EQ(app->conn(a.id)->progressMsgs, (QStringList{"B", "C"}));
    EXPECT_EQ(app->conns().size(), 1);
}

// Time alone does not make a session used: three seconds into connecting, the same traffic record
// is kept. After the record has been connected, the call starts a new one from the current time
// and clears the connection date, which belonged to the old session.
TEST_F(ConnectionBookkeepingTest, trafficSessionRestartsOnlyWhenUsed) {
    const VPNProfile a = profile("a");
    app->beginTrafficSessionIfNeeded(a.id); // no record: nothing
    app->startConn(a);
    const auto fresh = app->conn(a.id)->trafficRecord;
    advance(3);
    app->beginTrafficSessionIfNeeded(a.id);
    EXPECT_EQ(app->conn(a.id)->trafficRecord, fresh);

    app->updateStatus(VPNStatus::connected("s"), a.id);
    advance(3);
    app->beginTrafficSessionIfNeeded(a.id);
    const auto rec = app->conn(a.id);
    EXPECT_NE(rec->trafficRecord, fresh);
    EXPECT_EQ(rec->trafficRecord->stats.startedAt, clock().monotonicSeconds());
    EXPECT_FALSE(rec->connectedAt);
}

TEST_F(ConnectionBookkeepingTest, updateConnProfileReplacesRecordAndCurrent) {
    VPNProfile a = profile("a");
    const VPNProfile b = profile("b");
    // Never started, so updating it must neither create a record nor make it the current profile.
    VPNProfile stranger = profile("x");
    app->updateConnProfile(stranger);
    EXPECT_FALSE(app->conn(stranger.id));
    EXPECT_FALSE(app->currProfile());

    app->startConn(a);
    app->startConn(b);
    a.name = "renamed";
    app->updateConnProfile(a);
    EXPECT_EQ(app->conn(a.id)->profile.name, "renamed");
    EXPECT_EQ(app->currProfile()->id, b.id); // another profile stays current
    // Starting "a" again makes it current, so the next update has to reach the current profile as
    // well as the record.
    app->startConn(a);
    a.name = "again";
    app->updateConnProfile(a);
    EXPECT_EQ(app->currProfile()->name, "again");
}

// Removing the current profile leaves none, and another record does not take its place in the same
// step. Removing an id that has no record changes nothing while there is a current profile.
TEST_F(ConnectionBookkeepingTest, removalFixesCurrentProfile) {
    const VPNProfile a = profile("a");
    const VPNProfile b = profile("b");
    app->startConn(a);
    app->startConn(b);
    app->removeConn(b.id);
    EXPECT_FALSE(app->currProfile()); // even though a remains
    app->startConn(b);
    app->removeConn(b.id);
    EXPECT_FALSE(app->currProfile());
    const VPNProfile c = profile("c");
    app->startConn(c);
    app->removeConn(c.id); // current cleared
    app->startConn(c);
    app->updateStatus(VPNStatus::disconnected(), c.id);
    app->removeConn(QUuid::createUuid()); // nothing removed: current untouched
    EXPECT_EQ(app->currProfile()->id, c.id);
}

// Only a removal that finds no current profile picks a new one. Removing c, the current one,
// leaves none; removing b afterwards finds that gap and chooses a, the one record left.
TEST_F(ConnectionBookkeepingTest, removingAnotherWhileNoneCurrentPicksARemainingOne) {
    const VPNProfile a = profile("a");
    const VPNProfile b = profile("b");
    const VPNProfile c = profile("c");
    app->startConn(a);
    app->startConn(b);
    app->startConn(c);
    app->removeConn(c.id);
    ASSERT_FALSE(app->currProfile());
    app->removeConn(b.id);
    ASSERT_TRUE(app->currProfile());
    EXPECT_EQ(app->currProfile()->id, a.id);
}

// Any removal checks whether something is still active, even if its id is unknown. The failed
// record stays in the list but is not active, so the hold ends here. The second call finds no
// hold, and the release count stays at one.
TEST_F(ConnectionBookkeepingTest, removingUnknownIdWithNothingActiveEndsHoldAgain) {
    const VPNProfile a = profile("a");
    app->startConn(a);
    app->updateStatus(VPNStatus::error("x"), a.id);
    EXPECT_TRUE(hold->isHeld());
    app->removeConn(QUuid::createUuid());
    EXPECT_FALSE(hold->isHeld());
    EXPECT_FALSE(app->publicIP());
    app->removeConn(QUuid::createUuid());
    EXPECT_EQ(hold->releases, 1); // one hold, released once
}

// The OpenVPN profile was started last and is therefore current, so clearing its protocol also
// clears the current profile. The address and the hold depend on the WireGuard record and go only
// with it.
TEST_F(ConnectionBookkeepingTest, clearingOneProtocolKeepsTheOther) {
    const VPNProfile wg = profile("wg");
    const VPNProfile ov = profile("ov", VPNProtocol::openVPN);
    answers = {"192.0.2.1"};
    app->startConn(wg);
    app->startConn(ov);
    app->updateStatus(VPNStatus::connected("wg"), wg.id);
    advance(2);
    app->clearConns(VPNProtocol::openVPN);
    EXPECT_FALSE(app->conn(ov.id));
    EXPECT_TRUE(app->conn(wg.id));
    EXPECT_FALSE(app->currProfile()); // it was the OpenVPN profile
    EXPECT_EQ(app->publicIP(), QStringLiteral("192.0.2.1"));
    EXPECT_TRUE(hold->isHeld());
    app->clearConns(VPNProtocol::wireGuard);
    EXPECT_TRUE(app->conns().isEmpty());
    EXPECT_FALSE(hold->isHeld());
    EXPECT_FALSE(app->publicIP());
}

// The order from strongest to weakest is connected, connecting, disconnecting, error,
// disconnected. For example, an error next to a connecting record gives connecting, so one failed
// tunnel does not hide another that is on its way up. No records at all count as disconnected.
TEST_F(ConnectionBookkeepingTest, overallStatusPrecedence) {
    struct Case {
        QList<VPNStatus> statuses;
        VPNStatus expected;
    } cases[] = {
        {{}, VPNStatus::disconnected()},
        {{VPNStatus::error("e"), VPNStatus::connecting()}, VPNStatus::connecting()},
        // A stop the tunnel service has not confirmed is not a disconnect.
        {{VPNStatus::disconnecting()}, VPNStatus::disconnecting()},
        {{VPNStatus::error("e"), VPNStatus::disconnecting()}, VPNStatus::disconnecting()},
        {{VPNStatus::disconnecting(), VPNStatus::connecting()}, VPNStatus::connecting()},
        {{VPNStatus::disconnecting(), VPNStatus::connected("srv")}, VPNStatus::connected("srv")},
        {{VPNStatus::error("e"), VPNStatus::disconnected()}, VPNStatus::error("e")},
        {{VPNStatus::connecting(), VPNStatus::connected("srv"), VPNStatus::error("e")}, VPNStatus::connected("srv")},
    };
    for (const auto &c : cases) {
        // Clears the records of the previous case. Naming WireGuard is enough because profile("p")
        // uses that protocol by default.
        app->clearConns(VPNProtocol::wireGuard);
        for (const VPNStatus &s : c.statuses) {
            const VPNProfile p = profile("p");
            app->startConn(p);
            app->updateStatus(s, p.id);
        }
        EXPECT_EQ(app->overallStatus(), c.expected);
        EXPECT_EQ(app->connectedCount(), c.expected.is(VPNStatus::Kind::connected) ? 1 : 0);
    }
}

// Records can be found by profile id, hosted node id or protocol. A failed record is still found
// and still listed for traffic polling, but it is missing from the active ids. The argument of
// activeProfileIds() leaves out one id, here the only active one.
TEST_F(ConnectionBookkeepingTest, queries) {
    const VPNProfile node = profile("node", VPNProtocol::wireGuard, 42);
    const VPNProfile ov = profile("ov", VPNProtocol::openVPN);
    app->startConn(node);
    app->startConn(ov);
    app->updateStatus(VPNStatus::error("x"), ov.id);
    EXPECT_EQ(app->conn(qint64(42))->id, node.id);
    EXPECT_FALSE(app->conn(qint64(7)));
    EXPECT_EQ(app->conn(VPNProtocol::openVPN)->id, ov.id);
    EXPECT_EQ(app->activeProfileIds(), QSet<QUuid>{node.id});
    EXPECT_TRUE(app->activeProfileIds(node.id).isEmpty());
    EXPECT_TRUE(app->hasActiveConnection());
    EXPECT_EQ(TrafficPollingMgr::shared().connections().size(), 2);
}

// The keys are written out here, so changing the value of a constant in AppState makes the test
// fail instead of silently losing what users have stored.
TEST_F(ConnectionBookkeepingTest, connectionNotesInUserDefaults) {
    const QUuid a = QUuid::createUuid();
    const QUuid b = QUuid::createUuid();
    defaults().setValue(AppState::manualDisconnectKey, true);
    app->noteConnected(a);
    const QString idText = uuidText(a);
    EXPECT_EQ(defaults().string("tovi.lastConnProfileId"), idText);
    EXPECT_EQ(idText, idText.toUpper());
    EXPECT_FALSE(defaults().contains("tovi.manualDisconnect"));
    // Seconds since the epoch with the milliseconds as a fraction, hence the division by 1000.0
    // and not by an integer.
    EXPECT_EQ(defaults().number("tovi.profileActivity." + idText),
              clock().now().toMSecsSinceEpoch() / 1000.0);

    // Only a manual disconnect of the profile connected last sets the flag. The note for b is
    // ignored because a was the last one.
    app->noteManualDisconnect(b);
    EXPECT_FALSE(defaults().contains("tovi.manualDisconnect"));
    app->noteManualDisconnect(a);
    EXPECT_EQ(defaults().boolean("tovi.manualDisconnect"), true);
}

// A plain profile can be offered again without a login, a hosted one only while signed in. Text
// that is no UUID and an id with no stored profile both give no result.
TEST_F(ConnectionBookkeepingTest, lastUsedProfileNeedsSessionForHostedAndBuiltIn) {
    VPNProfile plain = profile("plain");
    plain.rawConfig = "[Interface]\nAddress = 10.0.0.2/32\n";
    VPNProfile hosted = profile("hosted", VPNProtocol::wireGuard, 9);
    hosted.rawConfig = plain.rawConfig;
    ASSERT_TRUE(ProfileStorage::shared().addOrUpdate(plain));
    ASSERT_TRUE(ProfileStorage::shared().addOrUpdate(hosted));

    defaults().setValue(AppState::lastConnProfileIdKey, "not-a-uuid");
    EXPECT_FALSE(app->lastUsedProfile());
    defaults().setValue(AppState::lastConnProfileIdKey, uuidText(QUuid::createUuid()));
    EXPECT_FALSE(app->lastUsedProfile());
    defaults().setValue(AppState::lastConnProfileIdKey, uuidText(plain.id));
    EXPECT_EQ(app->lastUsedProfile()->id, plain.id);
    defaults().setValue(AppState::lastConnProfileIdKey, uuidText(hosted.id));
    EXPECT_FALSE(app->lastUsedProfile());

    CryptoMgr &c = CryptoMgr::shared();
    // login() asks only for a vault id and an app id, so these two fields are enough here.
    // Restoring at start-up is stricter and also needs a numeric id and the right id type.
    c.currVeskId = "V";
    c.currAppId = "A";
    ASSERT_TRUE(app->login("n"));
    EXPECT_EQ(app->lastUsedProfile()->id, hosted.id);
}

// No earlier connection has been noted in this test, yet the call still uses up the single
// attempt. A later call cannot count as the first one.
TEST_F(ConnectionBookkeepingTest, autoReconnectIsSpentOnFirstCall) {
    EXPECT_FALSE(app->hasAutoReconnected());
    app->autoReconnectIfNeeded();
    EXPECT_TRUE(app->hasAutoReconnected());
}

// Builds its own barrier in each test, so no hub is needed, only the test clock.
class LogoutTaskBarrierTest : public test::ToviTest {};

TEST_F(LogoutTaskBarrierTest, runsOneOperationAtATime) {
    LogoutTaskBarrier barrier;
    int runs = 0;
    // A named lambda that outlives the coroutines made from it, so its captured counter stays
    // reachable while they sleep.
    auto op = [&]() -> QCoro::Task<void> {
        ++runs;
        co_await Clock::shared().sleep(1);
    };
    EXPECT_TRUE(barrier.run(op));
    EXPECT_TRUE(barrier.isRunning());
    // A second run() is refused and not queued: the operation is never called, which is why the
    // count is still one after the first has ended.
    EXPECT_FALSE(barrier.run(op));
    bool waited = false;
    // Subscribed while the operation is asleep, so the flag shows that waiters are resumed when it
    // ends. Afterwards the barrier can be used again.
    QCoro::connect(barrier.waitUntilIdle(), &barrier, [&] { waited = true; });
    advance(1.1);
    EXPECT_FALSE(barrier.isRunning());
    EXPECT_TRUE(waited);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(barrier.run(op));
    advance(1.1);
    EXPECT_EQ(runs, 2);
}

// An exception thrown in the middle of the clean-up must not leave the barrier closed, since login
// is refused for as long as it runs.
TEST_F(LogoutTaskBarrierTest, failingOperationStillOpensTheBarrier) {
    LogoutTaskBarrier barrier;
    EXPECT_TRUE(barrier.run([]() -> QCoro::Task<void> {
        co_await Clock::shared().sleep(0.5);
        throw std::runtime_error("boom");
    }));
    advance(1);
    EXPECT_FALSE(barrier.isRunning());
}

// Only real changes are counted. The release before the first hold, the second hold and the last
// release do nothing, which leaves one acquisition and one release. The hub's tests rely on these
// counters.
TEST(MemoryTerminationHoldTest, holdIsIdempotent) {
    MemoryTerminationHold h;
    h.release();
    h.hold("r");
    h.hold("r");
    EXPECT_TRUE(h.isHeld());
    h.release();
    h.release();
    EXPECT_FALSE(h.isHeld());
    EXPECT_EQ(h.acquisitions, 1);
    EXPECT_EQ(h.releases, 1);
}

} // namespace
} // namespace tovi
