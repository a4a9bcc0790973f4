// The OpenVPN manager against a tunnel service that holds a start, goes away
// and comes back: the user's stop wins, and the state follows the service.
#include "OpenVPNMgrTestSupport.h"

#include "vpn/PendingStops.h"
#include "vpn/VPNMgr.h"

using namespace tovi;
using namespace tovi::test;

namespace {

// Adds a longer run of the clock, the service's own view of the tunnel, and a list of the statuses
// the manager published.
class OpenVPNServiceTest : public OpenVPNMgrTest {
protected:
    void run(double seconds) {
        // Goes in steps of 0.05 seconds rather than one jump, so that work set off by one timer
        // can set the next in its proper time. One second takes about twenty steps.
        for (double t = 0; t < seconds; t += 0.05)
            step();
        settle();
    }
    void recordPublished() {
        // Reads the status at the moment of the signal, and only from this call on. A state that
        // came and went between two checks is therefore still caught.
        QObject::connect(&mgr(), &VPNMgrProtocol::statusChanged, &mgr(), [this] { published << mgr().status(); });
    }
    // What the service says, which may differ from the manager's status.
    VpnStatus tunnel() const { return fake->status(savedId()); }

    QList<VPNConnStatus> published;
};

// A task started now; `done` once it has ended.
std::shared_ptr<bool> started(QCoro::Task<void> task, QObject *context) {
    // The callback holds its own share of the flag, so it stays valid even if the test ends before
    // the task does.
    auto done = std::make_shared<bool>(false);
    QCoro::connect(std::move(task), context, [done] { *done = true; });
    return done;
}

} // namespace

TEST_F(OpenVPNServiceTest, ADisconnectDuringAHeldStartEndsWithTheTunnelDownAndOnDemandOff) {
    const VPNProfile p = stored(makeOpenVPN("office"));
    loaded();
    // The start is held for five seconds, so after one second the connect below is still waiting
    // on it.
    fake->setStartDelay(5);
    auto connecting = started(mgr().connect(p, VPNCreds{"u", "p", "", ""}, lease(p)), &mgr());
    run(1);
    ASSERT_EQ(fake->callsOf("start").size(), 1);
    ASSERT_FALSE(*connecting);

    // Runs to its end while the connect is still pending, so the two overlap.
    runTask(mgr().disconnect(true), clock());
    EXPECT_EQ(mgr().status(), VPNConnStatus::disconnected);

    // Recording starts after the disconnect, so any connected status in the list would come from
    // the held start.
    recordPublished();
    // Seven seconds after the connect began, well past the five for which the start was held.
    run(6);
    EXPECT_TRUE(*connecting);
    EXPECT_EQ(tunnel(), VpnStatus::disconnected);
    EXPECT_FALSE(saved()->onDemandEnabled);
    EXPECT_EQ(fake->callsOf("stop").size(), 1);
    EXPECT_EQ(mgr().status(), VPNConnStatus::disconnected);
    EXPECT_FALSE(mgr().currProfile());
    EXPECT_FALSE(record(p));
    EXPECT_FALSE(published.contains(VPNConnStatus::connected)) << "never re-adopted";
    // The user's stop, written although nothing ran yet, ended the held start.
    EXPECT_FALSE(logged("OpenVPN start overtaken by a disconnect; stopping tunnel"));
    // Nothing brings it back.
    run(OpenVPNMgr::connTimeoutSeconds + 1);
    // Still down after the connect timeout as well, so no leftover timer has acted on the tunnel.
    EXPECT_EQ(tunnel(), VpnStatus::disconnected);
    EXPECT_FALSE(saved()->onDemandEnabled);
}

TEST_F(OpenVPNServiceTest, AConnectOfATunnelTheServiceAlreadyRunsAdoptsItWithoutATimeout) {
    const VPNProfile p = connected();
    // The app lost track of it (as while the service was away).
    fake->clearCalls();
    // Drops only the app's record; the tunnel goes on running in the fake.
    AppState::shared().clearConns(VPNProtocol::openVPN);
    connect(p, VPNCreds{"u", "p", "", ""});
    step();
    EXPECT_EQ(mgr().status(), VPNConnStatus::connected);
    ASSERT_TRUE(record(p));
    EXPECT_TRUE(record(p)->status.is(VPNStatus::Kind::connected));
    // Goes one second past the connect timeout. A timeout armed while adopting the tunnel would
    // have stopped it by now.
    run(OpenVPNMgr::connTimeoutSeconds + 1);
    EXPECT_TRUE(fake->callsOf("stop").isEmpty());
    EXPECT_EQ(tunnel(), VpnStatus::connected);
    EXPECT_EQ(mgr().status(), VPNConnStatus::connected);
    EXPECT_FALSE(mgr().errorMsg());
}

TEST_F(OpenVPNServiceTest, AServiceGoneWhileConnectedEndsTheStateAndItsReturnIsReadAgain) {
    const VPNProfile p = connected();
    // On-Demand is what brings the tunnel back later in this test, so it must be on to begin with.
    ASSERT_TRUE(saved()->onDemandEnabled);
    recordPublished();
    fake->setServiceRunning(false);
    run(1);
    EXPECT_EQ(mgr().status(), VPNConnStatus::disconnected);
    EXPECT_FALSE(published.contains(VPNConnStatus::reasserting)) << "no endless reconnecting";
    // The record goes as well, although On-Demand is on; a drop with the service still there would
    // keep it as connecting.
    EXPECT_FALSE(record(p));

    fake->setServiceRunning(true);
    // The fake brings the tunnel up by itself, with no connect from the app, and the manager has
    // to find the profile again.
    fake->startOnDemandTunnels();
    run(1);
    EXPECT_EQ(mgr().status(), VPNConnStatus::connected);
    ASSERT_TRUE(mgr().currProfile());
    EXPECT_EQ(mgr().currProfile()->id, p.id);
    ASSERT_TRUE(record(p));
    EXPECT_TRUE(record(p)->status.is(VPNStatus::Kind::connected));
    EXPECT_TRUE(logged("Tunnel service is back; reloading OpenVPN configuration"));
}

TEST_F(OpenVPNServiceTest, AStopMadeWhileTheServiceWasAwayIsAppliedWhenItReturns) {
    const VPNProfile p = connected();
    fake->setServiceRunning(false);
    run(1);
    // The call ends even though the service is away; the wish to stop is kept as a pending stop.
    runTask(mgr().disconnect(true), clock());
    EXPECT_TRUE(PendingStops::contains(p.id));
    EXPECT_TRUE(saved()->onDemandEnabled) << "the service never heard of it";

    recordPublished();
    fake->setServiceRunning(true);
    // The stored configuration still has On-Demand on, so the tunnel comes up and the pending stop
    // has something to undo.
    fake->startOnDemandTunnels();
    run(2);
    EXPECT_FALSE(saved()->onDemandEnabled);
    EXPECT_EQ(tunnel(), VpnStatus::disconnected);
    // Settled and forgotten, so that it cannot stop a later connection.
    EXPECT_FALSE(PendingStops::contains(p.id));
    EXPECT_FALSE(record(p));
    EXPECT_FALSE(published.contains(VPNConnStatus::connected)) << "never shown as adopted";
    EXPECT_EQ(mgr().status(), VPNConnStatus::disconnected);
    EXPECT_TRUE(logged("Reapplying OpenVPN disconnect"));
}

TEST_F(OpenVPNServiceTest, AStopReadsDisconnectingBeforeTheServiceHasAnsweredAnything) {
    const VPNProfile p = connected();
    ASSERT_TRUE(saved()->onDemandEnabled);
    fake->setLatency(5);
    // Started but not waited for. Neither the clock nor the event loop moves before the checks
    // below, so they see only what the disconnect does before its first wait.
    auto stopping = started(mgr().disconnect(true), &mgr());
    ASSERT_TRUE(record(p));
    EXPECT_TRUE(record(p)->status.is(VPNStatus::Kind::disconnecting));
    EXPECT_EQ(AppState::shared().overallStatus(), VPNStatus::disconnecting());
    // The stop is noted before any answer, so it would still be owed if the service went away now.
    EXPECT_TRUE(PendingStops::contains(p.id));
    EXPECT_TRUE(saved()->onDemandEnabled) << "nothing answered yet";

    // Runs past the five seconds of latency, after which the stop is complete and no longer owed.
    run(6);
    EXPECT_TRUE(*stopping);
    EXPECT_FALSE(record(p));
    EXPECT_FALSE(PendingStops::contains(p.id));
    EXPECT_FALSE(saved()->onDemandEnabled);
    EXPECT_EQ(tunnel(), VpnStatus::disconnected);
}

// The stop of a Fully Quit during a launch the service has not answered owes
// every stored OpenVPN profile a stop and asks for each by profile.
TEST_F(OpenVPNServiceTest, AStopBeforeTheServiceWasReadOwesEveryStoredProfile) {
    const VPNProfile a = stored(makeOpenVPN("office"));
    const VPNProfile b = stored(makeOpenVPN("home"));
    fake->setLatency(60); // the first load goes unanswered
    // The first call creates the manager, and settling lets its load begin; with this latency it
    // gets no answer during the test.
    mgr();
    settle();
    ASSERT_FALSE(mgr().hasReadService());
    runTask(mgr().disconnect(true), clock(), 0);
    const QSet<QUuid> owed{a.id, b.id};
    const QList<QUuid> all = PendingStops::all();
    // Compared as sets, since the order of the owed stops does not matter.
    EXPECT_EQ(QSet<QUuid>(all.cbegin(), all.cend()), owed);
    QSet<QUuid> asked;
    for (const auto &call : fake->callsOf("stopProfile"))
        asked.insert(QUuid::fromString(call.id));
    EXPECT_EQ(asked, owed);
}

// The service's own texts; polkit's outcome is not asked again on a rebuilt
// configuration, and a permission answer that came too late is a failed
// attempt whose text outlives the service's next return.
TEST_F(OpenVPNServiceTest, AConnectRefusedByTheServiceShowsTheServiceText) {
    struct Case {
        vpnerr::Code code;
        QString text;
        int starts;
        bool staysWhenBack;
    };
    // One profile serves all three cases, so each must leave nothing behind for the next.
    const VPNProfile p = stored(makeOpenVPN("office"));
    loaded();
    for (const Case &c : {Case{vpnerr::serviceUnavailable, VPNMgr::serviceNotRespondingText(), 2, false},
                          Case{vpnerr::permissionDenied, VPNMgr::serviceNotPermittedText(), 1, false},
                          Case{vpnerr::permissionTimedOut, VPNMgr::permissionTimedOutText(), 1, true}}) {
        SCOPED_TRACE(int(c.code));
        // Counts of starts are checked for each case, so the calls of the one before must go.
        fake->clearCalls();
        fake->failAlways("start", vpnerr::make(c.code, QStringLiteral("refused")));
        connect(p, VPNCreds{"u", "p", "", ""});
        EXPECT_EQ(mgr().errorMsg(), c.text);
        EXPECT_EQ(mgr().status(), VPNConnStatus::disconnected);
        // Two starts when the service was unavailable, since that attempt is repeated; a
        // permission answer ends it after one.
        EXPECT_EQ(fake->callsOf("start").size(), c.starts);
        EXPECT_FALSE(record(p));
        // The failure lasts until it is lifted, so it is cleared before the service returns.
        fake->failAlways("start", std::nullopt);

        fake->setServiceRunning(false);
        fake->setServiceRunning(true);
        run(1);
        // An empty optional means that the text was cleared on the service's return; only the
        // timed-out permission keeps its text.
        EXPECT_EQ(mgr().errorMsg(), c.staysWhenBack ? std::optional(c.text) : std::nullopt);
    }
}

TEST_F(OpenVPNServiceTest, AReloadThatReadTheStoreBeforeAConnectsSaveKeepsThatConfiguration) {
    const VPNProfile p = stored(makeOpenVPN("office"));
    loaded();
    // Applies to the connect's save, which is therefore still under way when the service goes and
    // returns.
    fake->setLatency(2);
    auto connecting = started(mgr().connect(p, VPNCreds{"u", "p", "", ""}, lease(p)), &mgr());
    settle();
    ASSERT_EQ(fake->callsOf("save").size(), 1);
    // The service returns while the save is under way; its reload reads the
    // store before the save lands.
    fake->setLatency(0.5);
    // The reload takes half a second and the save two, so the reload comes back with a store that
    // does not hold the new configuration yet.
    fake->setServiceRunning(false);
    fake->setServiceRunning(true);
    run(3);
    EXPECT_TRUE(*connecting);
    EXPECT_TRUE(logged("Keeping the bound OpenVPN configuration"));
    // The connect goes on with the configuration it had bound: one start, and none that failed for
    // want of it.
    EXPECT_EQ(fake->callsOf("start").size(), 1);
    EXPECT_FALSE(loggedStart("startVPNTunnel failed"));
    EXPECT_EQ(mgr().status(), VPNConnStatus::connected);
    EXPECT_EQ(tunnel(), VpnStatus::connected);
}
