/*
 * Checks how the WireGuard manager brings tunnels down: a disconnect of one or of all, the stop
 * after a failure, and the 30-second connect timeout. A stop has two steps, saving the
 * configuration with On-Demand off and then stopping the tunnel, and many tests here change
 * something between the two. They do it by giving the fake service a latency, starting the work,
 * moving the time with advance() and altering the state before the save is answered. What counts
 * afterwards is which calls reached the service, whether On-Demand is still stored, and what the
 * log says.
 */
#include "WireGuardTestSupport.h"

#include "app/SystemExtMgr.h"
#include "vpn/PendingStops.h"

using namespace tovi;
using namespace tovi::test;

namespace {

class WireGuardStopTest : public WireGuardMgrTest {
protected:
    // A profile connected through the manager.
    VPNProfile connected(const QString &name) {
        const VPNProfile p = addProfile(name);
        // The manager has to finish its first load before the connect, or the two would overlap.
        loaded();
        connect(p);
        EXPECT_EQ(statusOf(p.id), VPNConnStatus::connected);
        return p;
    }
    // Reads the service's copy, not the manager's. The profile needs a stored configuration, since
    // the result is dereferenced.
    bool onDemandStored(const QUuid &id) { return fake->stored(storedId(id))->onDemandEnabled; }
};

} // namespace

// ---- disconnect

TEST_F(WireGuardStopTest, DisconnectSwitchesOnDemandOffThenStops) {
    const VPNProfile p = connected("Office");
    fake->clearCalls();
    runTask(mgr().disconnect(p.id, true), clock());
    // The order matters: a tunnel that goes down while On-Demand is still on may be brought
    // straight back up.
    EXPECT_EQ(fake->ops(), (QStringList{"save", "stop"}));
    EXPECT_FALSE(onDemandStored(p.id));
    EXPECT_EQ(logCount("WireGuard tunnel stopped: Office"), 1);
    // The stop has been sent by now, but the record is checked only once the service's
    // disconnected notification has been handled.
    settle();
    EXPECT_FALSE(app().conn(p.id));
    EXPECT_EQ(mgr().status(), VPNConnStatus::disconnected);
    EXPECT_FALSE(mgr().manualDisconnects.contains(p.id));
    EXPECT_EQ(fake->status(storedId(p.id)), VpnStatus::disconnected);
}

TEST_F(WireGuardStopTest, ManualDisconnectInvalidatesLeasesAndNonManualDoesNot) {
    for (bool manual : {true, false}) {
        const VPNProfile p = connected(manual ? "Manual" : "Coexistence");
        // Taken after the connect, so it is the current lease when the disconnect starts. A manual
        // disconnect must make it stale, so that a connect still holding it cannot go ahead; any
        // other disconnect leaves it valid.
        const ConnectLease held = gate().takeLease(p.id);
        runTask(mgr().disconnect(p.id, manual), clock());
        EXPECT_EQ(gate().isCurrent(held), !manual);
        settle();
        EXPECT_FALSE(app().conn(p.id)) << manual; // marked either way: not taken for a drop
    }
}

TEST_F(WireGuardStopTest, DisconnectWithoutManagerClearsAtOnce) {
    const VPNProfile p = addProfile("Office");
    loaded();
    // Creates only the app's record. Nothing is stored in the service, so the manager has no
    // configuration to save or stop and can clear the record without waiting for a notification.
    app().startConn(p);
    runTask(mgr().disconnect(p.id, true), clock());
    EXPECT_FALSE(app().conn(p.id));
    EXPECT_TRUE(fake->callsOf("save").isEmpty());
    EXPECT_EQ(statusOf(p.id), VPNConnStatus::disconnected);
}

TEST_F(WireGuardStopTest, DisconnectWhileFrozenStillStops) {
    const VPNProfile p = connected("Office");
    // Frozen for the whole disconnect, so the On-Demand save is cancelled. The stop must not
    // depend on that save having succeeded.
    gate().freeze(p.id);
    runTask(mgr().disconnect(p.id, true), clock());
    gate().unfreeze(p.id);
    EXPECT_EQ(logCount("Failed to disable WireGuard On-Demand: type=CancellationError"), 1);
    EXPECT_EQ(fake->callsOf("stop").size(), 1);
}

// A Fully Quit while the service hangs: the save of On-Demand off is not
// answered, and the user's stop, which carries On-Demand off itself, is
// written all the same and stays owed. Only a real failure says it failed.
TEST_F(WireGuardStopTest, TheLogSaysWhatWasSentAndWhatIsOwed) {
    const QString owed = "Stop with On-Demand off sent to the tunnel service; not yet answered, owed until it is: ";
    // Two things decide the outcome. An unanswered save (serviceUnavailable) on a manual stop logs
    // the owed line and neither of the others. "Refused" is manual too, but its save really
    // failed, so it logs the failure and the stop, and the stop still stays pending. "Cleanup" is
    // not the user's, so nothing is owed.
    struct Case {
        const char *name;
        vpnerr::Code saveError;
        bool quit;   // all of them, as Fully Quit stops them
        bool manual; // else a stop that is not the user's
        bool owedLine;
    };
    // "Quit" comes first, while its profile is the only one stored: disconnectAll() also reaches
    // idle configurations, which could upset the count of one stop.
    const Case cases[] = {
        {"Quit", vpnerr::serviceUnavailable, true, true, true},
        {"Disconnect", vpnerr::serviceUnavailable, false, true, true},
        {"Refused", vpnerr::configurationReadWriteFailed, false, true, false},
        {"Cleanup", vpnerr::serviceUnavailable, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const VPNProfile p = connected(c.name);
        fake->clearCalls();
        // This message has no profile name in it, so lines from earlier rounds match as well and
        // only the difference counts.
        const int failedBefore = logCount("Failed to disable WireGuard On-Demand: ");
        fake->failAlways("save", vpnerr::make(c.saveError, "no answer"));
        runTask(c.quit ? mgr().disconnectAll() : mgr().disconnect(p.id, c.manual), clock());
        // Lifted before the next round, whose connect has to save again.
        fake->failAlways("save", std::nullopt);
        EXPECT_EQ(fake->callsOf("stop").size(), 1);
        EXPECT_EQ(logCount(owed + c.name), c.owedLine ? 1 : 0);
        EXPECT_EQ(logCount("Failed to disable WireGuard On-Demand: ") - failedBefore, c.owedLine ? 0 : 1);
        EXPECT_EQ(logCount(QStringLiteral("WireGuard tunnel stopped: ") + c.name), c.owedLine ? 0 : 1);
        EXPECT_EQ(PendingStops::contains(p.id), c.manual);
        settle();
        // Takes the owed stop off the list, so that it does not carry over into the next round.
        PendingStops::remove(p.id);
    }
}

// The save takes 1 s and the tunnel changes at 0.5 s, while the disconnect is still waiting. If
// the ending was already handled and cleared, the request is stale and sends no stop. If the
// tunnel is merely invalid, the stop is still sent, but no line claims that a tunnel was stopped.
TEST_F(WireGuardStopTest, ADisconnectOvertakenDuringItsSaveDoesNothing) {
    struct Case {
        const char *name;
        VpnStatus meanwhile;
        const char *line;
        int stops;
    };
    for (const Case &c : {Case{"ended and cleared", VpnStatus::disconnected, "Skipping stale WireGuard disconnect request: ", 0},
                          // The user's stop still goes: a start the service holds ends with it.
                          Case{"already down at save", VpnStatus::invalid, nullptr, 1}}) {
        const VPNProfile p = connected(c.name);
        fake->clearCalls();
        fake->setLatency(1);
        auto task = mgr().disconnect(p.id, true);
        settle();
        advance(0.5);
        if (c.meanwhile == VpnStatus::disconnected) {
            fake->setStatus(storedId(p.id), VpnStatus::disconnected); // handled: marked, so cleared
        } else {
            // The service reports nothing, but the tunnel is gone when the save returns.
            mgr().managers.value(p.id); // same object
            fake->setStatus(storedId(p.id), VpnStatus::invalid);
            settle();
            // Handling the notification has just set this entry to invalid. It is put back so that
            // the manager still sees a disconnect under way.
            mgr().statuses.insert(p.id, VPNConnStatus::disconnecting);
        }
        settle();
        // Brings the time to 1.5 s, past the 1 s the save takes.
        advance(1);
        settle();
        fake->setLatency(0);
        EXPECT_EQ(fake->callsOf("stop").size(), c.stops) << c.name;
        if (c.line)
            EXPECT_EQ(logCount(QString::fromLatin1(c.line) + c.name), 1) << c.name;
        EXPECT_EQ(logCount(QStringLiteral("WireGuard tunnel stopped: ") + c.name), 0) << c.name;
        EXPECT_FALSE(app().conn(p.id)) << c.name;
    }
}

TEST_F(WireGuardStopTest, DisconnectAllStopsEveryOrdinaryTunnel) {
    const VPNProfile a = connected("A");
    const VPNProfile b = connected("B");
    fake->clearCalls();
    runTask(mgr().disconnectAll(), clock());
    settle();
    EXPECT_EQ(logCount("Disconnecting all WireGuard tunnels"), 1);
    EXPECT_EQ(fake->callsOf("stop").size(), 2);
    EXPECT_TRUE(app().conns().isEmpty());
    EXPECT_EQ(mgr().status(), VPNConnStatus::disconnected);
}

// A slow service: every stop reads Disconnecting... before the service has
// answered anything, and the running tunnel's stop waits for no other save.
TEST_F(WireGuardStopTest, DisconnectAllShowsEveryRunningTunnelStoppingBeforeAnySaveIsAnswered) {
    const VPNProfile a = connected("A");
    const VPNProfile b = connected("B");
    // Saved beside them, running nothing.
    const VPNProfile idle1 = addProfile("idle 1"), idle2 = addProfile("idle 2");
    // On-Demand is already off for these two, yet they are saved and stopped like the running
    // ones.
    addStored(idle1, VpnStatus::disconnected, false);
    addStored(idle2, VpnStatus::disconnected, false);
    test::runTask(mgr().loadConfigurations(), clock());
    ASSERT_EQ(fake->stored().size(), 4);
    fake->setLatency(5);
    fake->clearCalls();

    bool done = false;
    // Starts the work without waiting for it. The checks that follow run with no advance() or
    // settle() in between, so they see what disconnectAll() does before its first wait.
    QCoro::connect(mgr().disconnectAll(), &mgr(), [&] { done = true; });
    for (const VPNProfile &p : {a, b})
        EXPECT_EQ(recordOf(p.id), VPNStatus::Kind::disconnecting) << p.name.toStdString();
    EXPECT_EQ(app().overallStatus(), VPNStatus::disconnecting());
    // Every save is asked for at once, the running tunnels' first.
    const QList<FakeVpnPreferences::Call> saves = fake->callsOf("save");
    // An assertion rather than an expectation, because the next line indexes into the list.
    ASSERT_EQ(saves.size(), 4);
    // Compared as sets: the running tunnels must come before the idle ones, but their order among
    // themselves is free.
    EXPECT_EQ((QSet<QString>{saves[0].id, saves[1].id}), (QSet<QString>{storedId(a.id), storedId(b.id)}));
    EXPECT_FALSE(done);

    // Just past one latency of 5 s. Four saves made one after another would need 20 s, and `done`
    // would still be false.
    advance(5.1);
    settle();
    EXPECT_TRUE(done);
    EXPECT_TRUE(app().conns().isEmpty());
    // Those that run nothing get the user's stop too, once their save is
    // answered: a start the service still holds ends with it.
    EXPECT_EQ(fake->callsOf("stop").size(), 4);
    for (const VPNProfile &p : {a, b, idle1, idle2})
        EXPECT_FALSE(onDemandStored(p.id)) << p.name.toStdString();
}

// ---- stop after failure

TEST_F(WireGuardStopTest, AFailureStopOvertakenByANewerAttemptStopsNothing) {
    const VPNProfile p = connected("Office");
    const ConnectLease old = mgr().connectAttempts.value(p.id);
    // Replaces the attempt that failed, so the pair handed to stopAfterFailure() no longer matches
    // the current one.
    mgr().connectAttempts.insert(p.id, gate().takeLease(p.id));
    fake->clearCalls();
    runTask(mgr().stopAfterFailure(p.id, "Connection failure", WireGuardMgr::AttemptPair{p.id, old}), clock());
    EXPECT_EQ(logCount("Connection failure: newer connection attempt took over; not stopping tunnel"), 1);
    EXPECT_TRUE(fake->callsOf("stop").isEmpty());
    // The newer attempt holds back the stop but not the save before it, so On-Demand is off all
    // the same.
    EXPECT_FALSE(onDemandStored(p.id));
}

TEST_F(WireGuardStopTest, AFailureStopWithoutManagerDoesNothing) {
    loaded();
    fake->clearCalls();
    // No configuration is known for this id, so not even a save may go out.
    runTask(mgr().stopAfterFailure(QUuid::createUuid(), "Connection failure", std::nullopt), clock());
    EXPECT_TRUE(fake->calls().isEmpty());
}

// ---- connect timeout

TEST_F(WireGuardStopTest, ATunnelThatNeverComesUpIsEndedAfterThirtySeconds) {
    // With a manager, the timeout sends a message to the tunnel, switches On-Demand off and stops
    // it. Without one there is nothing to ask or stop, so only the state is cleared, and the error
    // text points to the service instead.
    struct Case {
        const char *name;
        bool keepManager;
        const char *text;
    };
    for (const Case &c : {Case{"probe sent", true, "Connection timeout"},
                          Case{"no manager", false,
                               "VPN tunnel service not responding. Please start tovi-tunneld.service and make sure you "
                               "are allowed to use it."}}) {
        const VPNProfile p = addProfile(c.name);
        loaded();
        fake->setStartMode(FakeVpnPreferences::StartMode::stayConnecting);
        connect(p);
        ASSERT_EQ(statusOf(p.id), VPNConnStatus::connecting) << c.name;
        // Taken away only after the connect, so the timeout is armed but finds no manager when it
        // fires.
        if (!c.keepManager)
            mgr().managers.remove(p.id);
        fake->clearCalls();
        // 29.9 s and then 0.2 s more straddle the limit: nothing at 29.9, ended by 30.1.
        advance(29.9);
        settle();
        EXPECT_FALSE(mgr().errorMsg()) << c.name;
        advance(0.2);
        settle();
        EXPECT_EQ(mgr().errorMsg(), QString::fromLatin1(c.text)) << c.name;
        EXPECT_EQ(logCount(c.keepManager ? "WireGuard connection timed out (30s)" : "WireGuard extension did not respond (30s)"),
                  1)
            << c.name;
        EXPECT_EQ(fake->callsOf("message").size(), c.keepManager ? 1 : 0) << c.name;
        EXPECT_EQ(fake->callsOf("stop").size(), c.keepManager ? 1 : 0) << c.name;
        if (c.keepManager)
            EXPECT_FALSE(onDemandStored(p.id)) << c.name; // stays down
        EXPECT_FALSE(app().conn(p.id)) << c.name;
        EXPECT_EQ(statusOf(p.id), VPNConnStatus::disconnected) << c.name;
        fake->setStartMode(FakeVpnPreferences::StartMode::connect);
        // A message left over from this round would fail the next round's check at 29.9 s.
        mgr().setErrorMsg(std::nullopt);
    }
}

// What counts is the status at the moment the timeout fires: connecting and reasserting are ended,
// while anything already going down, invalid or connected is left alone.
TEST_F(WireGuardStopTest, TimeoutOnlyEndsAttemptsStillComingUp) {
    using S = VPNConnStatus;
    struct Case {
        const char *name;
        std::optional<S> at30s;
        bool ended;
    };
    for (const Case &c : {Case{"reasserting", S::reasserting, true}, Case{"disconnecting", S::disconnecting, false},
                          Case{"invalid", S::invalid, false}, Case{"connected in time", std::nullopt, false}}) {
        const VPNProfile p = addProfile(c.name);
        loaded();
        fake->setStartMode(FakeVpnPreferences::StartMode::stayConnecting);
        connect(p);
        if (c.at30s) {
            // Changes the manager's entry alone. The service still has the tunnel connecting, so
            // the result rests on the manager's own check.
            mgr().statuses.insert(p.id, *c.at30s);
        } else {
            fake->setStatus(storedId(p.id), VpnStatus::connected);
            settle();
        }
        fake->clearCalls();
        advance(31);
        settle();
        EXPECT_EQ(mgr().errorMsg().has_value(), c.ended) << c.name;
        EXPECT_EQ(fake->callsOf("stop").size(), c.ended ? 1 : 0) << c.name;
        fake->setStartMode(FakeVpnPreferences::StartMode::connect);
        mgr().setErrorMsg(std::nullopt);
        // Rows the timeout spared still have a tunnel, which must be gone before the next row
        // starts.
        runTask(mgr().disconnect(p.id, true), clock());
        settle();
    }
}

TEST_F(WireGuardStopTest, ATimeoutOvertakenDuringItsStopLeavesTheNewerAttempt) {
    const VPNProfile p = addProfile("Office");
    loaded();
    fake->setStartMode(FakeVpnPreferences::StartMode::stayConnecting);
    connect(p);
    // Set only now, so that the connect itself was not slowed. The timeout fires at 30 s and its
    // save is answered about a second later, which leaves room to step in at 30.1 s.
    fake->setLatency(1);
    advance(30.1); // fired; its On-Demand save now runs
    settle();
    mgr().connectAttempts.insert(p.id, gate().takeLease(p.id)); // a newer connect began
    advance(2);
    settle();
    EXPECT_EQ(logCount("Timeout cleanup: newer connection attempt took over; not stopping tunnel"), 1);
    EXPECT_EQ(logCount("Timeout cleanup superseded by a newer connection attempt"), 1);
    EXPECT_TRUE(fake->callsOf("stop").isEmpty());
    // The record now belongs to the newer attempt, so the old timeout must not clear it.
    EXPECT_EQ(recordOf(p.id), VPNStatus::Kind::connecting);
}

TEST_F(WireGuardStopTest, ATunnelThatConnectsDuringTheTimeoutStopGetsOnDemandBack) {
    const VPNProfile p = addProfile("Office");
    loaded();
    fake->setStartMode(FakeVpnPreferences::StartMode::stayConnecting);
    connect(p);
    fake->setLatency(1);
    advance(30.1);
    settle();
    fake->setStatus(storedId(p.id), VpnStatus::connected); // connects while On-Demand is being switched off
    settle();
    // Long enough for two saves of 1 s each: the one switching On-Demand off, and the one that
    // puts it back.
    advance(5);
    settle();
    EXPECT_EQ(logCount("Timeout cleanup: no longer applicable; not stopping tunnel"), 1);
    EXPECT_TRUE(fake->callsOf("stop").isEmpty());
    EXPECT_TRUE(onDemandStored(p.id));
    EXPECT_EQ(statusOf(p.id), VPNConnStatus::connected);
    EXPECT_EQ(recordOf(p.id), VPNStatus::Kind::connected);
    // Logged here as well, although no newer attempt began: the same attempt connected in the
    // meantime.
    EXPECT_EQ(logCount("Timeout cleanup superseded by a newer connection attempt"), 1);
}

TEST_F(WireGuardStopTest, RearmingMakesTheEarlierTimeoutStale) {
    const VPNProfile p = addProfile("Office");
    loaded();
    fake->setStartMode(FakeVpnPreferences::StartMode::stayConnecting);
    connect(p);
    // Each arming has its own generation, and a timeout acts only if the one it was given is still
    // current.
    const quint64 first = mgr().connTimeoutLedger.generation(p.id);
    advance(20);
    mgr().armConnectTimeout(p.id);
    EXPECT_FALSE(mgr().isTimeoutCurrent(p.id, first, mgr().connectAttempts.value(p.id)));
    // Calls the handler directly with the old generation, as the first timer would, and it must do
    // nothing.
    runTask(mgr().handleConnectTimeout(p.id, first, mgr().connectAttempts.value(p.id)), clock(), 1);
    EXPECT_FALSE(mgr().errorMsg());
    // 30.5 s after the first arming, but only 10.5 s after the second. The next 20 s bring the
    // second to 30.5 s, and now it fires.
    advance(10.5);
    settle();
    EXPECT_FALSE(mgr().errorMsg()); // 30 s from the new arming, not the old
    advance(20);
    settle();
    EXPECT_TRUE(mgr().errorMsg());
}

// ---- hosted profiles, as far as this manager takes them

TEST_F(WireGuardStopTest, DisconnectingAHostedProfileWithoutSharedTunnelOnlyClearsIt) {
    const VPNProfile hosted = addProfile("Node", false, 3);
    loaded();
    // The record exists without any shared tunnel behind it. No mark may stay behind either, since
    // no notification will come to use it up.
    app().startConn(hosted);
    runTask(mgr().disconnect(hosted.id, true), clock());
    EXPECT_EQ(statusOf(hosted.id), VPNConnStatus::disconnected);
    EXPECT_FALSE(mgr().manualDisconnects.contains(hosted.id));
    EXPECT_FALSE(recordOf(hosted.id));
    EXPECT_TRUE(fake->callsOf("save").isEmpty());
}

// Hosted profiles share one tunnel, so the timeout is armed under the shared id and must then look
// at its members. A member still connecting loses its record, an error is set and the restart flag
// is dropped; a connected member keeps everything, flag included.
TEST_F(WireGuardStopTest, AHostedSharedTimeoutEndsOnlyMembersComingUp) {
    const QUuid shared = WireGuardMgr::hostedSharedProfileId();
    for (bool memberComingUp : {false, true}) {
        const VPNProfile member = addProfile(memberComingUp ? "Coming up" : "Idle", false, 4);
        WireGuardMgr &m = loaded();
        // The member is set up by hand in the manager and the app; no tunnel is started for it.
        m.profiles.insert(member.id, member);
        app().startConn(member);
        m.statuses.insert(member.id, memberComingUp ? VPNConnStatus::connecting : VPNConnStatus::connected);
        m.isRestartingHostedShared = true;
        m.armConnectTimeout(shared);
        advance(30.5);
        settle();
        EXPECT_EQ(m.isRestartingHostedShared, !memberComingUp);
        EXPECT_EQ(recordOf(member.id).has_value(), !memberComingUp);
        EXPECT_EQ(m.errorMsg().has_value(), memberComingUp);
        // Cleared so that the next round's timeout does not come across this member.
        m.clearConnectionState(member.id);
        m.profiles.remove(member.id);
        m.setErrorMsg(std::nullopt);
    }
}
