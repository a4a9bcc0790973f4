// The shared tunnel the app shows and the one the tunnel service runs agree:
// a member shows connected only once its peer runs, what the app stored but
// never sent is settled at the next load, a member's stop and a stop of all
// hold while the service is away and across an app restart, and a restart the
// service cut short is finished when it returns.
#include "HostedSharedTestSupport.h"

#include "vpn/PendingStops.h"

using namespace tovi;
using namespace tovi::test;

namespace {

class HostedAgreement : public HostedSharedTest {
protected:
    // Every member ever shown connected, as the app state announces it.
    void watchConnected() {
        QObject::connect(&app(), &AppState::connsChanged, &app(), [this] {
            for (const VPNConn &c : app().conns())
                if (c.status.kind() == VPNStatus::Kind::connected)
                    shownConnected.insert(c.profile.id);
        });
    }
    QList<QUuid> owedMemberStops() const { return PendingStops::all(PendingStops::List::hostedMembers); }

    QSet<QUuid> shownConnected;
};

// The tunnel connects while a second member waits in a pending refresh: no
// member shows connected until the live update carrying both is answered.
TEST_F(HostedAgreement, MembersOfAConnectingTunnelShowConnectedOnlyOnceTheUpdateIsAnswered) {
    loaded();
    const VPNProfile a = addNode(1), b = addNode(2);
    fake->setStartMode(FakeVpnPreferences::StartMode::stayConnecting);
    join(a);
    join(b);
    ASSERT_TRUE(mgr().hostedPendingConfigRefresh);
    watchConnected();
    fake->setHoldReplies(true);
    fake->setStatus(sharedId(), VpnStatus::connected);
    ASSERT_TRUE(runUntil([&] { return fake->pendingReplies() == 1; }, 2)) << "what the tunnel runs is asked first";
    fake->releaseReplies();
    ASSERT_TRUE(runUntil([&] { return updates().size() == 1 && fake->pendingReplies() == 1; }, 2));
    settle();
    EXPECT_TRUE(shownConnected.isEmpty()) << "shown before the tunnel took the peer in";
    EXPECT_EQ(statusOf(b.id), VPNConnStatus::connecting);
    fake->releaseReplies();
    ASSERT_TRUE(runUntil([&] { return statusOf(a.id) == VPNConnStatus::connected && statusOf(b.id) == VPNConnStatus::connected; }, 2));
    EXPECT_EQ(runningPeers(), keysOf({a, b}));
    EXPECT_FALSE(mgr().hostedPendingConfigRefresh);
}

// What the service keeps may differ from what it runs: the app stored a
// change and was killed before it reached the tunnel. The load settles it
// before anyone is shown.
TEST_F(HostedAgreement, ALoadBringsTheRunningTunnelToTheStoredMembers) {
    enum class Runs { listed, withoutSecond, withExtraFirst, nothingKnown };
    struct Case {
        const char *name;
        bool secondFull;
        bool firstLeft; // the first member's stop is owed
        bool recordListsFirst;
        Runs runs;
        QStringList ops;
        bool firstShown;
    };
    const QList<Case> cases{
        {"record and tunnel agree", false, false, true, Runs::listed, {}, true},
        {"a join saved, not sent", false, false, true, Runs::withoutSecond, {"message"}, true},
        {"a full-tunnel join saved, not restarted", true, false, true, Runs::withoutSecond,
         {"save+od", "save-od", "stop", "save+od", "load", "start"}, true},
        {"a leave saved, not sent", false, true, false, Runs::withExtraFirst, {"message"}, false},
        {"a leave neither saved nor sent", false, true, true, Runs::listed, {"save+od", "message"}, false},
        {"the tunnel does not say what it runs", false, false, true, Runs::nothingKnown, {"message"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const VPNProfile a = addNode(1), b = addNode(2, !c.secondFull);
        const QList<VPNProfile> listed = c.recordListsFirst ? QList<VPNProfile>{a, b} : QList<VPNProfile>{b};
        storeShared(listed, VpnStatus::connected);
        if (c.runs == Runs::withoutSecond)
            runOnly({a});
        if (c.runs == Runs::withExtraFirst)
            runOnly({a, b});
        runtimeAnswers = c.runs != Runs::nothingKnown;
        if (c.firstLeft)
            PendingStops::add(a.id, PendingStops::List::hostedMembers);
        fake->clearCalls();
        watchConnected();
        loaded();
        ASSERT_TRUE(runUntil([&] { return statusOf(b.id) == VPNConnStatus::connected; }, 5));
        settle();
        EXPECT_EQ(sharedOps(), c.ops);
        runtimeAnswers = true;
        const QList<VPNProfile> members = c.firstLeft ? QList<VPNProfile>{b} : QList<VPNProfile>{a, b};
        EXPECT_EQ(runningPeers(), keysOf(members));
        EXPECT_EQ(sharedText("hostedProfileIds"), idsText(c.firstLeft ? QList<QUuid>{b.id} : QList<QUuid>{a.id, b.id}));
        EXPECT_EQ(statusOf(a.id) == VPNConnStatus::connected, c.firstShown);
        EXPECT_EQ(shownConnected.contains(a.id), c.firstShown);
        EXPECT_TRUE(owedMemberStops().isEmpty()) << "the stop is confirmed once the tunnel no longer carries it";
        shownConnected.clear();
    }
}

// A member's stop and "Disconnect All" made while the service is away hold
// when it comes back with On-Demand, even across an app restart.
TEST_F(HostedAgreement, StopsMadeWhileTheServiceIsAwayHoldAcrossItsReturnAndAnAppRestart) {
    struct Case {
        const char *name;
        bool all;
        bool restart;
    };
    const Case cases[] = {
        {"one member, app running", false, false},
        {"one member, app restarted", false, true},
        {"every member, app running", true, false},
        {"every member, app restarted", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto [a, b] = twoJoinedAfresh();
        fake->setServiceRunning(false);
        settle();
        if (c.all)
            runTask(mgr().disconnectAll(), clock());
        else
            leave(a);
        if (c.restart)
            restartApp();
        shownConnected.clear();
        watchConnected();
        fake->setServiceRunning(true);
        fake->startOnDemandTunnels();
        if (c.all) {
            ASSERT_TRUE(runUntil([&] { return sharedStatus() == VpnStatus::disconnected && !shared().onDemandEnabled; }, 5));
            settle();
            EXPECT_TRUE(shownConnected.isEmpty());
            EXPECT_FALSE(recordOf(a.id));
            EXPECT_FALSE(recordOf(b.id));
            EXPECT_FALSE(PendingStops::contains(WireGuardMgr::hostedSharedProfileId())) << "confirmed once down";
        } else {
            ASSERT_TRUE(runUntil([&] { return statusOf(b.id) == VPNConnStatus::connected; }, 5));
            settle();
            EXPECT_FALSE(shownConnected.contains(a.id));
            EXPECT_FALSE(recordOf(a.id));
            EXPECT_EQ(runningPeers(), keysOf({b}));
            EXPECT_EQ(sharedText("hostedProfileIds"), uuidText(b.id));
            EXPECT_TRUE(owedMemberStops().isEmpty());
        }
        // Nothing brings it back later either.
        restartApp();
        settle();
        EXPECT_EQ(statusOf(a.id), c.all ? VPNConnStatus::disconnected : VPNConnStatus::disconnected);
        EXPECT_EQ(statusOf(b.id), c.all ? VPNConnStatus::disconnected : VPNConnStatus::connected);
    }
}

// A member connecting again replaces its owed stop.
TEST_F(HostedAgreement, ConnectingAgainReplacesAnOwedStop) {
    loaded();
    const VPNProfile a = addNode(1);
    join(a);
    fake->setServiceRunning(false);
    settle();
    leave(a);
    ASSERT_EQ(owedMemberStops(), QList<QUuid>{a.id});
    fake->setServiceRunning(true);
    settle();
    join(a);
    EXPECT_EQ(statusOf(a.id), VPNConnStatus::connected);
    EXPECT_TRUE(owedMemberStops().isEmpty());
}

// The service goes away during the restart a full-tunnel member's join
// needs: the members that were up come back when it returns, the one that
// failed to join stays out.
TEST_F(HostedAgreement, ARestartTheServiceCutShortIsFinishedWhenItReturns) {
    enum class Gone { atTheStart, duringTheStopWait };
    struct Case {
        const char *name;
        Gone gone;
        bool restoreFails;
    };
    const Case cases[] = {
        {"gone at the start: On-Demand brings the new configuration back", Gone::atTheStart, false},
        {"gone during the stop wait: On-Demand was off", Gone::duringTheStopWait, false},
        {"gone during the stop wait, and the restore fails", Gone::duringTheStopWait, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        loaded();
        const VPNProfile a = addNode(1), b = addNode(2), full = addNode(3, false);
        join(a);
        join(b);
        fake->clearCalls();
        if (c.gone == Gone::atTheStart)
            fake->setStartDelay(1);
        else
            fake->setStopMode(FakeVpnPreferences::StopMode::stayDisconnecting);
        const auto done = startConnect(full);
        ASSERT_TRUE(runUntil([&] { return fake->callsOf(c.gone == Gone::atTheStart ? "start" : "stop").size() == 1; }, 5));
        fake->setServiceRunning(false);
        ASSERT_TRUE(runUntil([&] { return *done; }, 10));
        settle();
        fake->setStartDelay(0);
        fake->setStopMode(FakeVpnPreferences::StopMode::disconnect);
        ASSERT_TRUE(mgr().errorMsg());
        EXPECT_TRUE(mgr().errorMsg()->startsWith(QStringLiteral("Connection failed: "))) << mgr().errorMsg()->toStdString();
        EXPECT_EQ(logCount("Tunnel service went away during a hosted shared WireGuard restart; its members are brought "
                           "back when it returns"),
                  1);
        EXPECT_FALSE(recordOf(full.id));

        watchConnected();
        if (c.restoreFails) {
            fake->failNext("start", vpnerr::make(vpnerr::connectionFailed, QStringLiteral("refused")));
            fake->setOnDemandKeepsUp(false);
        }
        // The service starts its On-Demand tunnels before the app is back.
        if (!c.restoreFails)
            fake->startOnDemandTunnels();
        fake->setServiceRunning(true);
        if (c.restoreFails) {
            ASSERT_TRUE(runUntil([&] { return logCount("Hosted shared WireGuard rollback failed: ") == 2; }, 5));
            settle();
            EXPECT_EQ(mgr().errorMsg(), QStringLiteral("Connection failed: refused (Node 1, Node 2)"));
            EXPECT_FALSE(recordOf(a.id));
            EXPECT_FALSE(recordOf(b.id));
            continue;
        }
        ASSERT_TRUE(runUntil([&] { return statusOf(a.id) == VPNConnStatus::connected && statusOf(b.id) == VPNConnStatus::connected; }, 10));
        settle();
        EXPECT_EQ(runningPeers(), keysOf({a, b}));
        EXPECT_EQ(sharedText("hostedProfileIds"), idsText({a.id, b.id}));
        EXPECT_TRUE(shared().onDemandEnabled);
        EXPECT_FALSE(shownConnected.contains(full.id));
        EXPECT_FALSE(recordOf(full.id));
        EXPECT_TRUE(owedMemberStops().isEmpty());
    }
}

} // namespace
