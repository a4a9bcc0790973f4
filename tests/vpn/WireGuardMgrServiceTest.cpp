// The WireGuard manager against a tunnel service that holds a start, goes
// away and comes back: the published state follows the service, and the
// user's stop wins over whatever the service does meanwhile.
#include "VpnGateTestSupport.h"
#include "WireGuardTestSupport.h"

#include "vpn/PendingStops.h"
#include "vpn/VPNMgr.h"

using namespace tovi;
using namespace tovi::test;

namespace {

class WireGuardServiceTest : public WireGuardMgrTest {
protected:
    VPNProfile connected(const QString &name) {
        const VPNProfile p = addProfile(name);
        loaded();
        connect(p);
        EXPECT_EQ(statusOf(p.id), VPNConnStatus::connected);
        return p;
    }
    bool onDemandStored(const QUuid &id) { return fake->stored(storedId(id))->onDemandEnabled; }
    bool logged(const QString &line) const { return appMessages().contains(line); }
    VpnStatus tunnel(const QUuid &id) { return fake->status(storedId(id)); }
    // Every aggregate status the manager publishes from now on.
    void record() {
        QObject::connect(&mgr(), &VPNMgrProtocol::statusChanged, &mgr(),
                         [this] { published << mgr().status(); });
    }
    void run(double seconds) {
        for (double t = 0; t < seconds; t += 0.05) {
            settle();
            advance(0.05);
        }
        settle();
    }

    QList<VPNConnStatus> published;
};

} // namespace

// ---- a start the service holds (a permission prompt)

TEST_F(WireGuardServiceTest, ADisconnectDuringAHeldStartEndsWithTheTunnelDownAndOnDemandOff) {
    const VPNProfile p = addProfile("Office");
    loaded();
    fake->setStartDelay(5);
    auto connecting = launch(mgr().connect(p, lease(p.id)));
    run(1);
    ASSERT_EQ(fake->callsOf("start").size(), 1);
    ASSERT_FALSE(connecting->done);

    // Served at once: On-Demand off, and the user's stop written although
    // nothing runs yet, which the service takes as the held start's end.
    runTask(mgr().disconnect(p.id, true), clock());
    EXPECT_FALSE(onDemandStored(p.id));
    EXPECT_FALSE(app().conn(p.id));

    run(5);
    EXPECT_TRUE(connecting->done);
    run(1);
    EXPECT_EQ(tunnel(p.id), VpnStatus::disconnected);
    EXPECT_FALSE(onDemandStored(p.id));
    EXPECT_EQ(fake->callsOf("stop").size(), 1);
    EXPECT_FALSE(app().conn(p.id));
    EXPECT_EQ(mgr().status(), VPNConnStatus::disconnected);
    EXPECT_TRUE(logged("WireGuard connection cancelled: Office"));
    // Nothing brings it back, and the 30 s timeout finds nothing to do.
    run(WireGuardMgr::connectTimeoutSeconds + 1);
    EXPECT_EQ(tunnel(p.id), VpnStatus::disconnected);
    EXPECT_FALSE(mgr().errorMsg());
}

TEST_F(WireGuardServiceTest, ANewerConnectDuringAHeldStartKeepsItsTunnel) {
    const VPNProfile p = addProfile("Office");
    loaded();
    fake->setStartDelay(5);
    auto first = launch(mgr().connect(p, lease(p.id)));
    run(1);
    auto second = launch(mgr().connect(p, lease(p.id)));
    run(8);
    EXPECT_TRUE(first->done && second->done);
    EXPECT_EQ(tunnel(p.id), VpnStatus::connected);
    EXPECT_TRUE(fake->callsOf("stop").isEmpty());
    EXPECT_EQ(statusOf(p.id), VPNConnStatus::connected);
    EXPECT_TRUE(onDemandStored(p.id));
}

// ---- a tunnel already up

// Also when the service reports it while the connect's save is under way
// (the record reads connecting from before the save).
TEST_F(WireGuardServiceTest, AConnectOfATunnelTheServiceAlreadyRunsAdoptsItWithoutATimeout) {
    for (const bool reportedDuringTheSave : {false, true}) {
        SCOPED_TRACE(reportedDuringTheSave ? "reported during the save" : "no report");
        const VPNProfile p = connected(reportedDuringTheSave ? "Home" : "Office");
        // The app lost track of it (as while the service was away).
        mgr().statuses.insert(p.id, VPNConnStatus::disconnected);
        app().removeConn(p.id);
        mgr().updatePublishedState();
        fake->clearCalls();

        if (reportedDuringTheSave) {
            fake->setLatency(1);
            auto connecting = launch(mgr().connect(p, lease(p.id)));
            run(0.5);
            ASSERT_EQ(fake->callsOf("save").size(), 1);
            fake->setStatus(storedId(p.id), VpnStatus::connected);
            run(3);
            ASSERT_TRUE(connecting->done);
            fake->setLatency(0);
        } else {
            connect(p);
        }
        EXPECT_EQ(statusOf(p.id), VPNConnStatus::connected);
        EXPECT_EQ(recordOf(p.id), VPNStatus::Kind::connected);
        EXPECT_FALSE(mgr().connTimeoutTimers.contains(p.id)) << "a timeout still armed";
        run(WireGuardMgr::connectTimeoutSeconds + 1);
        EXPECT_TRUE(fake->callsOf("stop").isEmpty());
        EXPECT_EQ(tunnel(p.id), VpnStatus::connected);
        EXPECT_EQ(mgr().status(), VPNConnStatus::connected);
        EXPECT_FALSE(mgr().errorMsg());
    }
}

// ---- the service goes away and comes back

TEST_F(WireGuardServiceTest, AServiceGoneWhileConnectedEndsTheStateAndItsReturnIsReadAgain) {
    const VPNProfile p = connected("Office");
    record();
    fake->setServiceRunning(false);
    run(1);
    EXPECT_EQ(published.value(published.size() - 1), VPNConnStatus::disconnected);
    EXPECT_FALSE(published.contains(VPNConnStatus::connecting)) << "no endless reconnecting";
    EXPECT_FALSE(app().conn(p.id));

    // Back with On-Demand still on: the service runs the tunnel again.
    fake->setServiceRunning(true);
    fake->startOnDemandTunnels();
    run(1);
    EXPECT_EQ(statusOf(p.id), VPNConnStatus::connected);
    EXPECT_EQ(recordOf(p.id), VPNStatus::Kind::connected);
    EXPECT_EQ(mgr().status(), VPNConnStatus::connected);
    EXPECT_TRUE(logged("Tunnel service is back; reloading WireGuard configurations"));
}

TEST_F(WireGuardServiceTest, AStopMadeWhileTheServiceWasAwayIsAppliedWhenItReturns) {
    const VPNProfile p = connected("Office");
    fake->setServiceRunning(false);
    run(1);
    runTask(mgr().disconnectAll(), clock());
    // The stop carries On-Demand off to the silent service.
    EXPECT_EQ(logCount("Stop with On-Demand off sent to the tunnel service; not yet answered, owed until it is: Office"), 1);
    EXPECT_TRUE(PendingStops::contains(p.id));
    EXPECT_TRUE(onDemandStored(p.id)) << "the service never heard of it";

    record();
    fake->setServiceRunning(true);
    fake->startOnDemandTunnels();
    run(2);
    EXPECT_FALSE(onDemandStored(p.id));
    EXPECT_EQ(tunnel(p.id), VpnStatus::disconnected);
    EXPECT_FALSE(PendingStops::contains(p.id));
    EXPECT_FALSE(app().conn(p.id));
    EXPECT_FALSE(published.contains(VPNConnStatus::connected)) << "never shown as adopted";
    EXPECT_EQ(mgr().status(), VPNConnStatus::disconnected);
    EXPECT_TRUE(logged("Reapplying WireGuard disconnect: Office"));
}

TEST_F(WireGuardServiceTest, APendingStopSurvivesAnAppRestartAndIsAppliedAtLaunch) {
    const VPNProfile p = addProfile("Office");
    const QString id = addStored(p, VpnStatus::connected);
    PendingStops::add(p.id);
    // One that the service no longer keeps is forgotten.
    const QUuid gone = QUuid::createUuid();
    PendingStops::add(gone);
    loaded();
    run(1);
    EXPECT_FALSE(fake->stored(id)->onDemandEnabled);
    EXPECT_EQ(fake->status(id), VpnStatus::disconnected);
    EXPECT_TRUE(PendingStops::all().isEmpty());
    EXPECT_FALSE(app().conn(p.id));
}

// A Fully Quit during a launch the service has not answered: nothing is
// known of what it runs, so every stored profile is owed a stop, the shared
// tunnel's too, and each is asked for by profile; the next load keeps those
// the service stores and applies them.
TEST_F(WireGuardServiceTest, AStopAllBeforeTheServiceWasReadOwesEveryStoredProfile) {
    const VPNProfile running = addProfile("Office");
    const VPNProfile idle = addProfile("Home");
    const VPNProfile member = addProfile("Node", false, 1);
    const QString runningId = addStored(running, VpnStatus::connected);
    fake->setLatency(60); // the first load goes unanswered
    mgr();
    settle();
    ASSERT_FALSE(mgr().hasReadService());
    runTask(mgr().disconnectAll(), clock(), 0);

    const QSet<QUuid> owed{running.id, idle.id, WireGuardMgr::hostedSharedProfileId()};
    const QList<QUuid> all = PendingStops::all();
    EXPECT_EQ(QSet<QUuid>(all.cbegin(), all.cend()), owed);
    EXPECT_FALSE(PendingStops::contains(member.id, PendingStops::List::hostedMembers));
    QSet<QUuid> asked;
    for (const auto &call : fake->callsOf("stopProfile"))
        asked.insert(QUuid::fromString(call.id));
    EXPECT_EQ(asked, owed);

    fake->setLatency(0);
    run(61);
    EXPECT_TRUE(logged("Reapplying WireGuard disconnect: Office"));
    EXPECT_FALSE(fake->stored(runningId)->onDemandEnabled);
    EXPECT_EQ(fake->status(runningId), VpnStatus::disconnected);
    EXPECT_TRUE(PendingStops::all().isEmpty()) << "confirmed, or nothing stored to stop";
    EXPECT_FALSE(app().conn(running.id));
}

// Once the service was read, a stop goes by configuration as ever.
TEST_F(WireGuardServiceTest, AStopAllAfterTheServiceWasReadAsksByConfiguration) {
    const VPNProfile p = connected("Office");
    addProfile("Home");
    runTask(mgr().disconnectAll(), clock());
    run(1);
    EXPECT_TRUE(fake->callsOf("stopProfile").isEmpty());
    EXPECT_EQ(fake->callsOf("stop").size(), 1);
    EXPECT_EQ(tunnel(p.id), VpnStatus::disconnected);
    EXPECT_FALSE(PendingStops::contains(p.id));
}

TEST_F(WireGuardServiceTest, AConnectReplacesAPendingStop) {
    const VPNProfile p = addProfile("Office");
    loaded();
    PendingStops::add(p.id);
    connect(p);
    EXPECT_FALSE(PendingStops::contains(p.id));
    EXPECT_EQ(statusOf(p.id), VPNConnStatus::connected);
    EXPECT_TRUE(onDemandStored(p.id));
}

// The service's own texts; polkit's outcome is not asked again on a rebuilt
// configuration, and a permission answer that came too late is a failed
// attempt whose text outlives the service's next return.
TEST_F(WireGuardServiceTest, AConnectRefusedByTheServiceShowsTheServiceText) {
    struct Case {
        const char *op;
        vpnerr::Code code;
        QString text;
        int starts;
        bool staysWhenBack;
    };
    for (const Case &c : {Case{"start", vpnerr::serviceUnavailable, VPNMgr::serviceNotRespondingText(), 2, false},
                          Case{"start", vpnerr::permissionDenied, VPNMgr::serviceNotPermittedText(), 1, false},
                          Case{"start", vpnerr::permissionTimedOut, VPNMgr::permissionTimedOutText(), 1, true},
                          // The save that switches On-Demand on asks polkit first.
                          Case{"save", vpnerr::permissionTimedOut, VPNMgr::permissionTimedOutText(), 0, true}}) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(int(c.code)));
        const VPNProfile p = addProfile(QStringLiteral("%1 %2").arg(c.op).arg(int(c.code)));
        loaded();
        fake->clearCalls();
        fake->failNext(c.op, vpnerr::make(c.code, QStringLiteral("refused")));
        if (c.starts == 2)
            fake->failNext(c.op, vpnerr::make(c.code, QStringLiteral("refused")));
        connect(p);
        EXPECT_EQ(mgr().errorMsg(), c.text);
        EXPECT_EQ(fake->callsOf("start").size(), c.starts);
        EXPECT_FALSE(app().conn(p.id));
        EXPECT_EQ(statusOf(p.id), VPNConnStatus::disconnected);

        fake->setServiceRunning(false);
        fake->setServiceRunning(true);
        settle();
        EXPECT_EQ(mgr().errorMsg(), c.staysWhenBack ? std::optional(c.text) : std::nullopt);
    }
}

// The save that switches On-Demand on starts the tunnel, and may wait for a
// permission answer as long as a start does: the record reads connecting
// from the click, as an OpenVPN one does.
TEST_F(WireGuardServiceTest, AConnectReadsConnectingWhileItsSaveWaitsForPermission) {
    const VPNProfile p = addProfile("Office");
    addStored(p, VpnStatus::disconnected, false);
    loaded();
    fake->setLatency(2);
    fake->failNext("save", vpnerr::make(vpnerr::permissionTimedOut, "The permission answer did not come in time"));
    auto connecting = launch(mgr().connect(p, lease(p.id)));
    run(1);
    ASSERT_EQ(fake->callsOf("save").size(), 1);
    EXPECT_EQ(recordOf(p.id), VPNStatus::Kind::connecting);
    EXPECT_EQ(mgr().status(), VPNConnStatus::connecting);
    EXPECT_EQ(mgr().currProfile()->id, p.id);

    run(5);
    EXPECT_TRUE(connecting->done);
    EXPECT_EQ(mgr().errorMsg(), VPNMgr::permissionTimedOutText());
    EXPECT_FALSE(app().conn(p.id));
    EXPECT_EQ(mgr().status(), VPNConnStatus::disconnected);
    EXPECT_TRUE(fake->callsOf("start").isEmpty());
}
