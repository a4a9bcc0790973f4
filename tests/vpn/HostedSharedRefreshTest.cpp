// The shared tunnel keeping its members current: member refresh, the IPv6
// route migration, the background re-registration, the stale-key repair and
// the clean-up of what older versions stored. Manual clock, faked tunnel
// service and node service.
#include "HostedSharedTestSupport.h"

#include "nodes/manage/HostedPeerRegistry.h"
#include "nodes/manage/HostedRegistrationRefresh.h"
#include "nodes/manage/HostedStoredRegistration.h"
#include "nodes/manage/HostedVM.h"

using namespace tovi;
using namespace tovi::test;

namespace {

// Adds what these tests vary to the shared fixture: a node configuration with another endpoint,
// access to the stored registration and its pending marker, and an entry for the node list.
// Everything is keyed by the profile's hostedNodeId, so the helpers that dereference it need a
// hosted profile.
class HostedRefresh : public HostedSharedTest {
protected:
    // The member's profile on a new configuration from its node.
    VPNProfile changed(VPNProfile p, bool fullTunnel, const QString &host = QStringLiteral("198.18.0.9")) {
        QString conf = nodeConf(*p.hostedNodeId);
        conf.replace(QStringLiteral("198.18.0.1"), host);
        // The last argument asks for a split tunnel, hence the negation. Private key lines are
        // taken out so that the profile carries none, and serverAddress below has to follow the
        // same host or the profile would disagree with its own text.
        p.rawConfig = stripPrivateKeyLines(hostedClientConfig(conf, *p.hostedNodeId, !fullTunnel));
        p.serverAddress = host;
        return p;
    }
    // Queues the refresh, drives it to its end on the test clock and returns its result: true when
    // the tunnel took the change, false when it was left as it was. Without a key the fixture's
    // current deviceKey is used, read at the time of the call, so a rotated key is picked up.
    bool refresh(const VPNProfile &p, bool foreground, std::optional<QString> key = {}) {
        return runTask(mgr().enqueueHostedProfileRefresh(p, key.value_or(deviceKey), foreground), clock());
    }
    HostedStoredRegistrationStore store() { return HostedStoredRegistrationStore{defaults()}; }
    bool hasPending(qint64 node) { return defaults().contains(hostedRegistrationPendingKey(node)); }
    // Joined once after a registration, left, and joined again from the
    // stored registration: the member now waits for its node's confirmation.
    void joinFromStored(const VPNProfile &p) {
        join(p);
        leave(p);
        ASSERT_TRUE(loadStoredRegistration(*p.hostedNodeId, defaults()));
        join(p);
    }
    // An online private node as the node service would list it. Its public key comes from
    // nodeKey(n), so different nodes can be told apart by key. The repair tests return two of
    // these from listAnswer.
    HostedNode node(qint64 n) {
        HostedNode h;
        h.id = n;
        h.name = QStringLiteral("Node %1").arg(n);
        h.nodeType = QStringLiteral("private");
        h.online = QStringLiteral("online");
        h.serverAddr = QStringLiteral("198.18.0.1");
        h.serverPk = nodeKey(n);
        return h;
    }
};

// A changed endpoint can be applied to a running tunnel, but a changed default route needs a
// restart, and that is done for a foreground refresh and not for a background one. The four rows
// cross the two conditions.
TEST_F(HostedRefresh, MemberRefreshForegroundAndBackgroundByRouteChange) {
    struct Case {
        const char *name;
        bool foreground;
        bool routeChange;
        bool applied;
        bool restarted;
        // Live updates expected, so a restart counts 0. A null logLine means that the row checks
        // no message.
        int updates;
        const char *logLine;
    };
    const Case cases[] = {
        {"foreground, same route: live update", true, false, true, false, 1, nullptr},
        {"background, same route: live update", false, false, true, false, 1, nullptr},
        {"foreground, default route added: restart", true, true, true, true, 0,
         "Hosted shared WireGuard default route changed during refresh; restarting shared tunnel"},
        {"background, default route added: left alone", false, true, false, false, 0,
         "Hosted shared WireGuard default route would change; background refresh does not restart"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const VPNProfile a = twoJoinedAfresh().first;
        // Joining has already made calls on the fake service. They are dropped here so that the
        // counts below belong to the refresh.
        fake->clearCalls();
        // The route change is made by asking for a full tunnel: true brings in the default route,
        // false keeps the split routes and changes just the host.
        const VPNProfile fresh = changed(a, c.routeChange);
        EXPECT_EQ(refresh(fresh, c.foreground), c.applied);
        settle();
        EXPECT_TRUE(mgr().profiles.value(a.id) == fresh) << "the manager's copy is always replaced";
        EXPECT_EQ(updates().size(), c.updates);
        // Compared for equality so that both directions are checked: a restart must contain a
        // stop, and a live update must not.
        EXPECT_EQ(sharedOps().contains("stop"), c.restarted);
        if (c.applied)
            EXPECT_TRUE(sharedText("wgConfig").contains("198.18.0.9"));
        else
            EXPECT_TRUE(sharedOps().isEmpty()) << sharedOps().join(' ').toStdString();
        if (c.logLine) {
            EXPECT_EQ(logCount(c.logLine), 1);
        }
        // Holds for all four rows: after a live update, after a restart, and when the refresh was
        // left unapplied.
        EXPECT_EQ(statusOf(a.id), VPNConnStatus::connected);
    }
}

// Three ways for a foreground refresh to return false: a profile without a node, a registration
// made with another device key, and a member that has not joined. The first two must also leave
// the manager's copy of the member alone, which the comparison with the old profile checks.
TEST_F(HostedRefresh, MemberRefreshThatChangesNothingOnTheTunnel) {
    loaded();
    const VPNProfile a = addNode(1), b = addNode(2);
    join(a);
    fake->clearCalls();
    VPNProfile plain = a;
    plain.hostedNodeId.reset();
    EXPECT_FALSE(refresh(plain, true)) << "not hosted";
    // nodeKey(9) stands in for a key that is not the device's current one. The configuration
    // itself is a valid change, so the key alone is the reason for the refusal.
    EXPECT_FALSE(refresh(changed(a, false), true, nodeKey(9))) << "registered with another key";
    EXPECT_EQ(logCount("Skipping hosted profile refresh registered with a superseded device key: Node 1"), 1);
    EXPECT_TRUE(mgr().profiles.value(a.id) == a);
    // A member that is not up: its copy is replaced, the tunnel untouched.
    const VPNProfile freshB = changed(b, false);
    // False speaks of the tunnel, not of the profile: the new copy is kept although nothing was
    // applied.
    EXPECT_FALSE(refresh(freshB, true));
    EXPECT_TRUE(mgr().profiles.value(b.id) == freshB);
    // The calls were cleared after a joined, so this covers the three refreshes together.
    EXPECT_TRUE(sharedOps().isEmpty());
}

// A tunnel that is still connecting gets no live update. The new text is stored at once, and
// hostedPendingConfigRefresh records that the running tunnel still has to be given it, which is
// why the refresh returns false here.
TEST_F(HostedRefresh, MemberRefreshWhileTheTunnelIsConnectingIsSentOnceConnected) {
    loaded();
    const VPNProfile a = addNode(1);
    join(a);
    // The status is forced on the fake after a normal join. Settling lets the manager see the
    // change before the refresh reads it.
    fake->setStatus(sharedId(), VpnStatus::connecting);
    settle();
    fake->clearCalls();
    EXPECT_FALSE(refresh(changed(a, false), true));
    EXPECT_TRUE(mgr().hostedPendingConfigRefresh);
    EXPECT_TRUE(sharedText("wgConfig").contains("198.18.0.9"));
    EXPECT_TRUE(updates().isEmpty());
}

// The migration starts from load: a connected tunnel whose stored text lacks ::/0 is restarted
// with it. The migrated flag then keeps a second run from restarting it again.
TEST_F(HostedRefresh, IPv6RouteMigrationRunsOnce) {
    const VPNProfile a = addNode(1, false);
    QString legacy = hostedProfileConfig({a});
    // Makes the old form by cutting the IPv6 default route out of a current full-tunnel
    // configuration. The assertion after it matters: had the text been spelled differently, the
    // replacement would do nothing and there would be no migration to test.
    legacy.replace(QStringLiteral(", ::/0"), QString());
    ASSERT_FALSE(legacy.contains("::/0"));
    // Has to be stored before loaded(), since the load is what finds the old text and begins the
    // migration.
    storeShared({a}, VpnStatus::connected, {}, legacy);
    loaded();
    ASSERT_TRUE(runUntil([&] { return !mgr().hostedLegacyRouteMigrationInFlight; }, 20));
    settle();
    EXPECT_EQ(logCount("Hosted shared WireGuard configuration predates IPv6 default route; restarting to apply ::/0"), 1);
    EXPECT_TRUE(mgr().hostedLegacyRoutes.migrated);
    EXPECT_TRUE(sharedText("wgConfig").contains("::/0"));
    // Called directly this time. The count below stays at 1, so the second run returned without a
    // restart.
    runTask(mgr().migrateHostedIPv6Route(), clock());
    EXPECT_EQ(logCount("Hosted shared WireGuard configuration predates IPv6 default route"), 1);
}

// Same old text as above, but with the tunnel disconnected. The migrated flag must stay false, or
// a run that changed nothing would be recorded as the migration having been done.
TEST_F(HostedRefresh, MigrationWithTheTunnelDownDoesNothing) {
    const VPNProfile a = addNode(1, false);
    QString legacy = hostedProfileConfig({a});
    legacy.replace(QStringLiteral(", ::/0"), QString());
    storeShared({a}, VpnStatus::disconnected, {}, legacy);
    loaded();
    runTask(mgr().migrateHostedIPv6Route(), clock());
    EXPECT_EQ(logCount("Hosted shared WireGuard configuration predates IPv6 default route"), 0);
    EXPECT_FALSE(mgr().hostedLegacyRoutes.migrated);
}

// ---- background re-registration

TEST_F(HostedRefresh, AJoinFromTheStoredRegistrationIsConfirmedInTheBackground) {
    loaded();
    const VPNProfile a = addNode(1);
    join(a);
    EXPECT_FALSE(hasPending(1)) << "a fresh registration needs no confirmation";
    leave(a);
    // Taken after the first join, which made its own request. The one extra call expected below is
    // then the background confirmation.
    const int calls = api->peerCalls.size();
    join(a);
    // Waits for the message up to the node number, whatever the outcome. A wrong outcome then
    // fails on the next line with a clear count instead of running into the time limit.
    ASSERT_TRUE(runUntil([&] { return logCount("Hosted registration refresh finished: node#1, ") > 0; }, 60));
    EXPECT_EQ(logCount("Hosted registration refresh finished: node#1, confirmed"), 1);
    EXPECT_EQ(api->peerCalls.size(), calls + 1);
    // Confirmation has to clear both traces: the stored pending marker, which a later load would
    // resume from, and the running task for the profile.
    EXPECT_FALSE(hasPending(1));
    EXPECT_FALSE(HostedRegistrationRefreshTasks::shared().contains(a.id));
}

// Both refusals are HTTP 403, so the error code decides how far the damage goes. node_locked costs
// node 1 its record and its membership, while node 2 stays connected. auth_required removes the
// records of both nodes, stops the shared tunnel and shows the account warning.
TEST_F(HostedRefresh, RefusalsDuringTheBackgroundRefresh) {
    struct Case {
        const char *name;
        QString code;
        bool accountWide;
    };
    const Case cases[] = {{"node locked", QStringLiteral("node_locked"), false},
                          {"account refused", QStringLiteral("auth_required"), true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is rebuilt by hand for each row. The framework calls SetUp before the test
        // body and TearDown after it, so this order keeps the calls paired.
        TearDown();
        SetUp();
        loaded();
        const VPNProfile a = addNode(1), b = addNode(2);
        // The other member joins first and stays up. It shows whether a refusal for node 1 reaches
        // beyond node 1.
        join(b);
        join(a);
        leave(a);
        const QString code = c.code;
        // Installed after a has registered and left. Earlier, the first join would be refused and
        // there would be no stored registration to join from.
        api->peerAnswer = [code](qint64, const ToviAPI::Body &) -> ToviAPI::PeerAddResp {
            throw ToviAPI::ToviAPIError::reqFailed(403, code);
        };
        // From the stored registration: no request before joining.
        join(a);
        ASSERT_TRUE(runUntil([&] { return logCount("Hosted registration refresh finished: node#1, ") > 0; }, 60));
        settle();
        if (c.accountWide) {
            EXPECT_EQ(logCount("Hosted registration refresh finished: node#1, accountRejected"), 1);
            EXPECT_EQ(app().cloudSyncWarning(), QStringLiteral("Tessaron authorization expired. Log out and scan again."));
            EXPECT_FALSE(loadStoredRegistration(1, defaults()));
            EXPECT_FALSE(loadStoredRegistration(2, defaults()));
            EXPECT_EQ(statusOf(b.id), VPNConnStatus::disconnected) << "the shared tunnel stopped";
        } else {
            EXPECT_EQ(logCount("Hosted registration refresh finished: node#1, nodeRejected"), 1);
            EXPECT_EQ(mgr().errorMsg(), QStringLiteral("Connection failed: Node is locked"));
            EXPECT_FALSE(loadStoredRegistration(1, defaults()));
            EXPECT_TRUE(loadStoredRegistration(2, defaults()));
            EXPECT_EQ(statusOf(b.id), VPNConnStatus::connected) << "only that member left";
        }
        EXPECT_EQ(statusOf(a.id), VPNConnStatus::disconnected);
    }
}

// When a member leaves before its registration is confirmed, the background task ends but the
// stored record stays. For a full tunnel the record is also marked beFirst, so the next connect
// asks the node service before using it; for a split tunnel it is left unmarked.
TEST_F(HostedRefresh, AnUnconfirmedMemberLeavingMarksFullTunnelRegistrationsOnly) {
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full ? "full tunnel" : "split tunnel");
        TearDown();
        SetUp();
        loaded();
        // The second argument asks for a split tunnel, so full is negated.
        const VPNProfile a = addNode(1, !full);
        join(a);
        leave(a);
        // The node has not answered the refresh's registration yet.
        api->peerDelay = -1;
        join(a);
        // Preconditions for the rest: the task is running and the marker is set. If the
        // confirmation had already come, leaving would have nothing unconfirmed to mark.
        ASSERT_TRUE(HostedRegistrationRefreshTasks::shared().contains(a.id));
        ASSERT_TRUE(hasPending(1));
        leave(a);
        EXPECT_FALSE(HostedRegistrationRefreshTasks::shared().contains(a.id));
        ASSERT_TRUE(loadStoredRegistration(1, defaults()));
        EXPECT_EQ(loadStoredRegistration(1, defaults())->beFirst, full);
        EXPECT_EQ(logCount("Unconfirmed full-tunnel hosted member disconnected; next connection asks the backend first: "
                           "node#1") > 0,
                  full);
    }
}

// A stored registration marked to ask the node service first: the node is
// asked, and the stored record serves only when the answer is retryable or
// a full tunnel in use does not go down within 5 s.
TEST_F(HostedRefresh, ARegistrationMarkedBackendFirstAsksTheNodeFirst) {
    enum class Node { answers, busy, refuses, notAskedBehindAFullTunnel };
    struct Case {
        const char *name;
        // calls counts the requests for node 1 made before it joined. stored tells whether the
        // join fell back to the stored record, which is read from the log.
        Node node;
        int calls;
        bool stored;
        bool connected;
    };
    const Case cases[] = {
        {"the node answers: its registration is used", Node::answers, 1, false, true},
        {"the node is busy: the stored one is used", Node::busy, 1, true, true},
        {"the node refuses: the record goes, the connect fails", Node::refuses, 1, false, false},
        {"a full tunnel stays up: the stored one is used unasked", Node::notAskedBehindAFullTunnel, 0, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        loaded();
        const bool behindFull = c.node == Node::notAskedBehindAFullTunnel;
        // Behind a full tunnel this member is a split one, so that node 2, joined next, is the one
        // holding the default route.
        const VPNProfile a = addNode(1, behindFull);
        if (behindFull)
            join(addNode(2, false));
        // The final true is the mark to ask the node first. The record is otherwise valid: current
        // environment, current device key and the node's own configuration, so nothing else stands
        // in the way of using it.
        saveStoredRegistration({QStringLiteral("PROD"), deviceKey, nodeConf(1), true}, hostedRegistrationKey(1), defaults());
        // The fixture's normal answer is kept so that the wrapper can pass on other nodes and the
        // rows in which node 1 is to answer.
        const auto answer = api->peerAnswer;
        // Asked before the join: not the background refresh that follows one
        // from the stored record.
        int askedFirst = 0;
        api->peerAnswer = [this, &c, &a, &askedFirst, answer](qint64 n, const ToviAPI::Body &body) -> ToviAPI::PeerAddResp {
            if (n == 1 && !mgr().hostedSharedContains(a.id))
                ++askedFirst;
            // 503 server_busy is retryable, so the stored record may serve. The 403 below is a
            // definite refusal: the record is deleted and the connect fails.
            if (n == 1 && c.node == Node::busy)
                throw ToviAPI::ToviAPIError::reqFailed(503, QStringLiteral("server_busy"));
            if (n == 1 && c.node == Node::refuses)
                throw ToviAPI::ToviAPIError::reqFailed(403, QStringLiteral("node_locked"));
            return answer(n, body);
        };
        const double before = clock().monotonicSeconds();
        join(a);
        EXPECT_EQ(askedFirst, c.calls);
        EXPECT_EQ(logCount("Connecting hosted peer with the stored registration; refreshing in background: node#1"),
                  c.stored ? 1 : 0);
        EXPECT_EQ(statusOf(a.id) == VPNConnStatus::connected, c.connected);
        if (c.node == Node::refuses) {
            EXPECT_EQ(mgr().errorMsg(), QStringLiteral("Connection failed: Node is locked"));
            EXPECT_FALSE(loadStoredRegistration(1, defaults()));
        }
        if (behindFull) {
            // The wait is 5 s; 4.9 leaves room for rounding in the clock's floating-point seconds.
            EXPECT_GE(clock().monotonicSeconds() - before, 4.9) << "waited for the full tunnel to go down";
        }
    }
}

// A pending marker left by an earlier run is taken up again at load if its environment and device
// key are the current ones. Otherwise the node is not asked and the marker stays.
TEST_F(HostedRefresh, LoadTimeResume) {
    struct Case {
        const char *name;
        QString env;
        bool ownKey;
        bool resumed;
    };
    const Case cases[] = {{"current environment and key", QStringLiteral("PROD"), true, true},
                          {"another environment", QStringLiteral("DEV"), true, false},
                          {"another device key", QStringLiteral("PROD"), false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const VPNProfile a = addNode(1);
        // Only this record differs between the rows. The stored registration below is current in
        // all three, so a row that does not resume can owe that only to the marker. Both are
        // written before loaded(), which reads them.
        store().savePending(HostedRegistrationPending{c.env, c.ownKey ? deviceKey : nodeKey(9)},
                            hostedRegistrationPendingKey(1));
        saveStoredRegistration(HostedStoredRegistration{QStringLiteral("PROD"), deviceKey, nodeConf(1), false},
                               hostedRegistrationKey(1), defaults());
        storeShared({a}, VpnStatus::connected);
        loaded();
        if (c.resumed) {
            ASSERT_TRUE(runUntil([&] { return logCount("Hosted registration refresh finished: node#1, ") > 0; }, 60));
            EXPECT_EQ(logCount("Hosted registration refresh finished: node#1, confirmed"), 1)
                << appMessages().join(QLatin1Char('\n')).toStdString();
            // Applied once even though unchanged: the tunnel may predate it.
            EXPECT_EQ(logCount("Hosted registration refresh applied new configuration: node#1, applied=true"), 1);
            EXPECT_FALSE(hasPending(1));
        } else {
            EXPECT_EQ(logCount("Hosted registration pending for another environment or device key; not asking: node#1"),
                      1);
            // Kept, unlike after a confirmation: the marker was not acted on, and no task was
            // started for the member.
            EXPECT_TRUE(hasPending(1));
            EXPECT_FALSE(HostedRegistrationRefreshTasks::shared().contains(a.id));
        }
    }
}

// ---- stale-key repair

TEST_F(HostedRefresh, ATunnelOnASupersededKeyIsRebuiltWithItsMembers) {
    for (const bool slowStop : {false, true}) {
        SCOPED_TRACE(slowStop ? "the old tunnel slow to go down" : "the old tunnel down at once");
        TearDown();
        SetUp();
        const VPNProfile a = addNode(1), b = addNode(2);
        // Taken before the key is rotated, so the text holds the old private key. Built after the
        // rotation it would match the current key and there would be nothing to repair.
        const QString oldText = hostedProfileConfig({a, b});
        ASSERT_TRUE(rotateHostedDeviceKey(deviceKey));
        // The fixture's copy has to follow the rotation, since its helpers use deviceKey as the
        // current key.
        deviceKey = *hostedDevicePublicKey();
        api->listAnswer = [this] { return QList<HostedNode>{node(1), node(2)}; };
        const QString oldId = storeShared({a, b}, VpnStatus::connected, {}, oldText);
        if (slowStop)
            fake->setStopMode(FakeVpnPreferences::StopMode::stayDisconnecting);
        // The service brings a stopped tunnel with On-Demand on back up.
        QList<VpnStatus> oldStatuses{VpnStatus::connected};
        // Context object for the connection. The slot refers to locals of this iteration, and
        // destroying watch at the end of the iteration disconnects it.
        QObject watch;
        QObject::connect(fake, &VpnPreferences::statusDidChange, &watch, [&] {
            // Records changes only. The signal can also come for another tunnel, or again with the
            // same status, and comparing with the last entry leaves those out.
            if (const VpnStatus s = fake->status(oldId); s != oldStatuses.last())
                oldStatuses << s;
        });
        loaded();
        EXPECT_EQ(logCount("Hosted shared tunnel runs a superseded device key; reconnecting 2 member(s) with the current key"),
                  1);
        if (slowStop) {
            // Its interface still holds the members' addresses: nothing new
            // starts until it is down.
            ASSERT_TRUE(runUntil([&] { return !fake->callsOf("stop").isEmpty(); }, 5));
            advance(2);
            settle();
            EXPECT_TRUE(fake->callsOf("remove").isEmpty());
            EXPECT_TRUE(api->peerCalls.isEmpty());
            // Set back before the tunnel is reported down, so that later stops complete normally
            // instead of hanging in disconnecting.
            fake->setStopMode(FakeVpnPreferences::StopMode::disconnect);
            fake->setStatus(oldId, VpnStatus::disconnected);
        }
        ASSERT_TRUE(runUntil([&] { return !mgr().hostedStaleKeyRepairInFlight; }, 120));
        settle();
        // The old tunnel stopped and its configuration gone before anyone rejoined.
        // On-Demand went off first, so nothing started it again meanwhile.
        QStringList oldOps;
        // Reduces the fake's calls to the three that matter for the old tunnel. Other tunnels are
        // skipped by id, because the rebuilt one is saved in the same period.
        for (const FakeVpnPreferences::Call &c : fake->calls()) {
            if (c.id == oldId && (c.op == "stop" || c.op == "remove"))
                oldOps << c.op;
            if (c.id == oldId && c.op == "save")
                oldOps << (c.config.onDemandEnabled ? "save with On-Demand" : "save without On-Demand");
        }
        EXPECT_EQ(oldOps.join(", ").toStdString(), "save without On-Demand, stop, remove");
        EXPECT_FALSE(oldStatuses.contains(VpnStatus::connecting)) << "the old tunnel came back up";
        EXPECT_FALSE(fake->stored(oldId));
        for (const VPNProfile &p : {a, b})
            EXPECT_EQ(statusOf(p.id), VPNConnStatus::connected);
        // The point of the repair: the rebuilt tunnel runs with a different private key from the
        // old text.
        EXPECT_NE(interfacePrivateKey(sharedText("wgConfig")), interfacePrivateKey(oldText));
        // One at a time, in the order of the stored member list.
        const bool aFirst = uuidText(a.id) < uuidText(b.id);
        ASSERT_EQ(api->peerCalls.size(), 2);
        EXPECT_EQ(api->peerCalls.at(0).nodeId, aFirst ? 1 : 2);
        EXPECT_EQ(api->peerCalls.at(1).nodeId, aFirst ? 2 : 1);
    }
}

TEST_F(HostedRefresh, ARepairRunsOnceAndStopsAtSignOut) {
    loaded();
    const VPNProfile a = addNode(1), b = addNode(2);
    // Set by hand to look like a repair under way. The call after it must return without even
    // logging its start.
    mgr().hostedStaleKeyRepairInFlight = true;
    mgr().repairStaleHostedKey({a, b});
    EXPECT_EQ(logCount("Hosted shared tunnel runs a superseded device key"), 0) << "one at a time";
    mgr().hostedStaleKeyRepairInFlight = false;

    // Its turn in the queue comes after a sign-out.
    HostedSharedCoordinator::Operation hold = [this]() -> QCoro::Task<void> {
        // Keeps the queue busy for one second of clock time. The repair is queued behind it, so
        // the sign-out below comes before the repair's turn.
        co_await Clock::shared().sleep(1);
    };
    launch(HostedSharedCoordinator::shared().enqueue(hold));
    mgr().repairStaleHostedKey({a, b});
    app().logout();
    ASSERT_TRUE(runUntil([&] { return !mgr().hostedStaleKeyRepairInFlight; }, 20));
    // The repair notices the sign-out when its turn comes, gives up before asking any node, and
    // clears its in-flight flag.
    EXPECT_EQ(logCount("Hosted stale-key repair cancelled: "), 1);
    EXPECT_TRUE(api->peerCalls.isEmpty());
}

// The shared view model, signing out once its first quick connect returned.
class SignOutAfterFirstConnect : public HostedVM {
public:
    int calls = 0;
    QCoro::Task<bool> prepareHostedProfileConnect(VPNProfile profile) override {
        // The base class finishes first, so the sign-out falls between the end of the first
        // connect and its caller receiving the result. calls goes on counting, which shows whether
        // a second connect was tried.
        const bool result = co_await HostedVM::prepareHostedProfileConnect(std::move(profile));
        if (++calls == 1)
            AppState::shared().logout();
        co_return result;
    }
};

// Wherever the sign-out falls among the reconnects, nobody is connected
// under the old session, nobody is left connecting, and the rest are skipped.
TEST_F(HostedRefresh, ASignOutDuringTheReconnectsSkipsTheRest) {
    enum class When { firstRegistering, firstReconnected, firstConnected };
    struct Case {
        const char *name;
        When when;
        // Requests made to the node service by the end. 1 means the second member was skipped
        // before it registered; 2 means it had already asked when the sign-out came.
        qsizetype registrations;
    };
    const QList<Case> cases{
        {"while the first member registers", When::firstRegistering, 1},
        {"once the first reconnect returned", When::firstReconnected, 1},
        // The first reconnect returns with its tunnel still starting, so the
        // second member is registering when the first one comes up.
        {"when the first member is up, the second registering", When::firstConnected, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        SignOutAfterFirstConnect *vm = nullptr;
        // Installed before the load so that the repair goes through this view model. The shared
        // instances own it; vm is a plain pointer for reading the count, and stays null in the
        // other rows.
        if (c.when == When::firstReconnected)
            vm = &static_cast<SignOutAfterFirstConnect &>(
                SharedInstances::install<HostedVM>(std::make_unique<SignOutAfterFirstConnect>()));
        const VPNProfile a = addNode(1), b = addNode(2);
        const QString oldText = hostedProfileConfig({a, b});
        ASSERT_TRUE(rotateHostedDeviceKey(deviceKey));
        deviceKey = *hostedDevicePublicKey();
        api->listAnswer = [this] { return QList<HostedNode>{node(1), node(2)}; };
        if (c.when == When::firstRegistering) {
            const auto answer = api->peerAnswer;
            api->peerAnswer = [this, answer](qint64 n, const ToviAPI::Body &body) {
                // Signs out while the request is being answered, and the answer is still given, so
                // the repair has to discard a registration that succeeded. The check keeps a
                // further request from signing out twice.
                if (app().isLoggedIn())
                    app().logout();
                return answer(n, body);
            };
        }
        int connectedAtSignOut = 0;
        QObject hook; // ends the observer with this case
        if (c.when == When::firstConnected) {
            // One second per registration gives the first tunnel time to come up while the second
            // member is still waiting for its answer.
            api->peerDelay = 1;
            // As the user would: from the event loop, not inside the update.
            QObject::connect(&app(), &AppState::connsChanged, &hook, [&] {
                // Stops after the first sign-out. Both members are counted below, so the value 1
                // expected later also proves that the second one was not up yet.
                if (!app().isLoggedIn() || connectedAtSignOut)
                    return;
                for (const VPNProfile &p : {a, b})
                    if (recordOf(p.id) == VPNStatus::Kind::connected)
                        ++connectedAtSignOut;
                if (connectedAtSignOut)
                    app().logout();
            }, Qt::QueuedConnection);
        }
        storeShared({a, b}, VpnStatus::connected, {}, oldText);
        loaded();
        ASSERT_TRUE(runUntil([&] { return !mgr().hostedStaleKeyRepairInFlight; }, 120));
        // Signing out goes on after logout() returns. The checks below are about the state once it
        // has finished.
        ASSERT_TRUE(runUntil([&] { return !app().logoutBarrier().isRunning(); }, 60));
        settle();
        advance(60); // a connect timeout or a late join would show by now
        settle();
        EXPECT_FALSE(app().isLoggedIn());
        EXPECT_EQ(api->peerCalls.size(), c.registrations);
        if (vm) {
            EXPECT_EQ(vm->calls, 1);
        }
        if (c.when == When::firstConnected) {
            EXPECT_EQ(connectedAtSignOut, 1);
        }
        for (const VPNProfile &p : {a, b}) {
            EXPECT_EQ(statusOf(p.id), VPNConnStatus::disconnected) << p.name.toStdString();
            EXPECT_FALSE(app().conn(p.id)) << p.name.toStdString();
        }
        // Looks at the service rather than the manager: a configuration may remain stored, but
        // none may be running or starting.
        for (const TunnelConfiguration &t : fake->stored())
            EXPECT_TRUE(fake->status(t.id) == VpnStatus::disconnected || fake->status(t.id) == VpnStatus::invalid)
                << t.localizedDescription.toStdString();
        // That message belongs to a repair whose turn comes after the sign-out. Here the repair
        // had already begun, so the remaining members are skipped without it.
        EXPECT_EQ(logCount("Hosted stale-key repair cancelled: "), 0);
    }
}

// ---- clean-up at load

TEST_F(HostedRefresh, PlaintextPrivateKeysAreStrippedOnce) {
    VPNProfile hosted = addNode(3);
    // A key line the profile store did not take into the secret bundle.
    hosted.rawConfig = QStringLiteral("privatekey:") + kPrivateKey + QStringLiteral("\n") + hosted.rawConfig;
    ASSERT_TRUE(ProfileStorage::shared().update(hosted));
    // Guards the setup: the key line must really be in the stored text, or the load would have
    // nothing to strip.
    ASSERT_TRUE(ProfileStorage::shared().profile(hosted.id)->rawConfig.contains("privatekey"));
    const VPNProfile ordinary = addProfile(QStringLiteral("Plain"));
    loaded();
    EXPECT_EQ(logCount("Removed plaintext PrivateKey from hosted profile: Node 3"), 1);
    EXPECT_FALSE(ProfileStorage::shared().profile(hosted.id)->rawConfig.contains("privatekey"));
    EXPECT_EQ(ProfileStorage::shared().profile(ordinary.id)->rawConfig, ordinary.rawConfig);
    // A second load finds the text already stripped. The message is counted without a node name,
    // so this also shows that the ordinary profile was not touched.
    runTask(mgr().loadConfigurations(), clock());
    EXPECT_EQ(logCount("Removed plaintext PrivateKey from hosted profile: "), 1) << "stripped once";
}

// Hosted profiles run in the shared tunnel, so a tunnel configuration of their own is removed at
// load, even when connected. The ordinary profile beside it shows that the clean-up picks by kind
// of profile.
TEST_F(HostedRefresh, ALegacyPerProfileConfigurationOfAHostedProfileIsRemoved) {
    const VPNProfile hosted = addNode(4), ordinary = addProfile(QStringLiteral("Plain"));
    const QString legacyId = addStored(hosted, VpnStatus::connected);
    const QString ordinaryId = addStored(ordinary);
    // Gives the hosted profile a connection record, so that the last check can show the clean-up
    // ends it along with the configuration.
    app().startConn(hosted);
    loaded();
    EXPECT_EQ(logCount("Cleaning up legacy hosted WireGuard manager: Node 4"), 1);
    EXPECT_FALSE(fake->stored(legacyId));
    EXPECT_TRUE(fake->stored(ordinaryId));
    EXPECT_FALSE(mgr().managers.contains(hosted.id));
    EXPECT_FALSE(app().conn(hosted.id));
}

} // namespace
