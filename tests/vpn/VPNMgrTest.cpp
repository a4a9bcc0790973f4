/*
 * Runs VPNMgr with scripted WireGuard and OpenVPN managers that record the calls they receive,
 * while AppState holds the connection records. A connect passes the admission checks, takes a
 * token, stops tunnels it cannot coexist with, waits up to three seconds for them to go, and then
 * hands over to the manager of its protocol. A later connect or disconnect takes a newer token,
 * which ends an older waiting attempt. In the other direction, status and errors of the two
 * managers are merged into one shown state, one event-loop turn after they change.
 */
#include "support/ToviTest.h"

#include "fakes/ScriptedTunnelMgrs.h"
#include "app/AppState.h"
#include "companion/CryptoMgr.h"
#include "fakes/FakeToviAPI.h"
#include "fakes/RecordingConnectSeams.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "platform/TerminationHold.h"
#include "platform/UserDefaults.h"
#include "platform/secrets/SecretBackend.h"
#include "platform/tunnel/TunnelProtocol.h"
#include "platform/vpn/FakeVpnPreferences.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/VPNMgr.h"

namespace tovi {
namespace {

using test::ScriptedTunnelMgrs;

const QString redirectConfig = QStringLiteral("client\nremote vpn.example 1194\nredirect-gateway def1\n");
const QString splitConfig = QStringLiteral("client\nremote vpn.example 1194\nroute 10.0.0.0 255.0.0.0\n");

VPNProfile wg(const QString &name, std::optional<qint64> node = std::nullopt) {
    VPNProfile p;
    p.id = QUuid::createUuid();
    p.name = name;
    p.protocolType = VPNProtocol::wireGuard;
    // A node id is what makes a WireGuard profile a hosted one for admission and coexistence.
    p.hostedNodeId = node;
    return p;
}

VPNProfile ovpn(const QString &name, const QString &config = splitConfig) {
    VPNProfile p;
    p.id = QUuid::createUuid();
    p.name = name;
    p.protocolType = VPNProtocol::openVPN;
    p.rawConfig = config;
    return p;
}

class VPNMgrTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        SharedInstances::install<SecretBackend>(std::make_unique<MemorySecretBackend>());
        SharedInstances::install<ToviAPI>(std::make_unique<test::FakeToviAPI>());
        SharedInstances::install<TerminationHold>(std::make_unique<MemoryTerminationHold>());
        app = &AppState::shared();
        // The manager goes in after the stores and the API, so it does not meet the real ones when
        // it starts.
        mgr = &SharedInstances::install<VPNMgr>(std::make_unique<VPNMgr>(tunnels.managers()));
        mgr->start();
        // Subscriptions to the tunnel managers take effect one turn after start, so the turn has
        // to pass before a test changes them.
        settle();
    }
    void logIn() {
        // A failed ASSERT leaves just this helper; the calling test goes on.
        ASSERT_TRUE(test::logInForTest());
    }
    // A record in AppState with the given status.
    void active(const VPNProfile &p, VPNStatus s = VPNStatus::connected("s")) {
        // The record lives in AppState alone and no scripted manager hears of it, so the call list
        // stays empty. Connect takes the tunnels to stop from such records.
        app->startConn(p);
        app->updateStatus(s, p.id);
    }
    void connect(const VPNProfile &p, std::optional<VPNCreds> creds = std::nullopt) {
        // Runs the connect to its end, including the wait for other tunnels, on the manual clock.
        test::runTask(mgr->connect(p, std::move(creds)), clock());
    }
    QStringList infoLines() { return appMessages(); }

    ScriptedTunnelMgrs tunnels;
    AppState *app = nullptr;
    VPNMgr *mgr = nullptr;
};

// ------------------------------------------------------------------ admission

TEST_F(VPNMgrTest, admissionRefusesInOrderAndLeavesTheTokenAlone) {
    const VPNProfile hosted = wg("hosted", 5);
    const VPNProfile builtIn = [] { auto p = wg("builtin"); p.isBuiltIn = true; return p; }();
    const VPNProfile imported = ovpn("imported");
    NEPreferenceGate &gate = NEPreferenceGate::shared();

    // Logout block wins over a profile block.
    gate.connectsBlocked = true;
    // Both blocks are set at once to show which one is reported. Clearing the logout block then
    // uncovers the profile block.
    gate.blockConnects(imported.id);
    EXPECT_EQ(mgr->admission(imported), VPNConnectAdmission::logoutInProgress);
    gate.connectsBlocked = false;
    EXPECT_EQ(mgr->admission(imported), VPNConnectAdmission::profileCleanupInProgress);
    gate.unblockConnects(imported.id);

    // Signed out: built-in and hosted need an account, an imported one does not.
    EXPECT_EQ(mgr->admission(builtIn), VPNConnectAdmission::loginRequired);
    EXPECT_EQ(mgr->admission(hosted), VPNConnectAdmission::loginRequired);
    EXPECT_EQ(mgr->admission(imported), std::nullopt);

    logIn();
    // The hosted check asks the tunnel manager and not AppState, which has no record of this
    // profile.
    tunnels.activeHosted.insert(hosted.id);
    EXPECT_EQ(mgr->admission(hosted), VPNConnectAdmission::hostedDuplicate);
    tunnels.activeHosted.clear();
    EXPECT_EQ(mgr->admission(hosted), std::nullopt);

    app->logout();
    settle();
    // The logout's own stops are not the refused connect's.
    tunnels.calls.clear();
    // A refused connect must not take a token, as a new token would cancel an attempt that is
    // already waiting.
    const qint64 before = mgr->connectTokens().current;
    connect(builtIn);
    EXPECT_EQ(mgr->connectTokens().current, before);
    EXPECT_TRUE(tunnels.calls.isEmpty());
    EXPECT_TRUE(appMessages().contains("Ignoring VPN connection (loginRequired): builtin"));
}

TEST_F(VPNMgrTest, admittedConnectTakesTokenAndLeaseAndHandsOff) {
    const VPNProfile a = ovpn("office");
    const quint64 genBefore = NEPreferenceGate::shared().profileGen(a.id);
    VPNCreds creds;
    creds.username = "u";
    connect(a, creds);
    // The manager is new, so the first admitted connect moves the token from 0 to 1.
    EXPECT_EQ(mgr->connectTokens().current, 1);
    // The profile's generation goes up by one along with the token.
    EXPECT_EQ(NEPreferenceGate::shared().profileGen(a.id), genBefore + 1);
    // Nothing else is running, so the handover comes without a stop before it.
    EXPECT_EQ(tunnels.calls, QStringList{"ovpn connect office"});
    ASSERT_TRUE(tunnels.lastCreds);
    EXPECT_EQ(tunnels.lastCreds->username, "u");
    EXPECT_TRUE(appMessages().contains("Connecting VPN: office (OpenVPN)"));
}

// ---------------------------------------------------------------- coexistence

TEST_F(VPNMgrTest, coexistenceRules) {
    struct Case {
        const char *name;
        VPNProfile a, b;
        bool together;
    };
    const Case cases[] = {
        {"two OpenVPN", ovpn("a"), ovpn("b"), false},
        {"two ordinary WireGuard", wg("a"), wg("b"), false},
        {"hosted and ordinary WireGuard", wg("a", 1), wg("b"), false},
        {"two hosted WireGuard", wg("a", 1), wg("b", 2), true},
        {"split OpenVPN beside WireGuard", ovpn("a"), wg("b"), true},
        {"split OpenVPN beside hosted WireGuard", ovpn("a"), wg("b", 3), true},
        {"redirecting OpenVPN beside WireGuard", ovpn("a", redirectConfig), wg("b"), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.a.canCoexist(c.b), c.together) << c.name;
        // The answer must not depend on which of the two is already running.
        EXPECT_EQ(c.b.canCoexist(c.a), c.together) << c.name << " (reversed)";
    }
    // A profile does not coexist with itself, so a leftover attempt of the same profile counts as
    // something to stop first.
    const VPNProfile self = wg("self");
    EXPECT_FALSE(self.canCoexist(self));
}

TEST_F(VPNMgrTest, secondOrdinaryWireGuardStopsTheFirstThenConnects) {
    const VPNProfile a = wg("a"), b = wg("b");
    active(a);
    // The old tunnel takes 0.3 s to go after its stop, so the connect has to wait for it and not
    // just send both calls.
    tunnels.stopDelay = 0.3;
    connect(b);
    EXPECT_EQ(tunnels.calls, (QStringList{"wg stop a manual", "wg connect b"}));
    EXPECT_TRUE(appMessages().contains("Disconnecting incompatible VPN tunnels before connecting: b"));
}

TEST_F(VPNMgrTest, whatIsStoppedDependsOnTheNewProfile) {
    struct Case {
        const char *name;
        QList<VPNProfile> running;
        VPNProfile next;
        QStringList calls;
    };
    const VPNProfile w = wg("w"), h1 = wg("h1", 1), h2 = wg("h2", 2), o1 = ovpn("o1"), o2 = ovpn("o2");
    const VPNProfile full = ovpn("full", redirectConfig);
    // The stop for WireGuard names the profile, while the one for OpenVPN does not and covers
    // whatever runs there. Two OpenVPN records therefore lead to a single stop.
    const Case cases[] = {
        {"split OpenVPN beside WireGuard", {w}, o1, {"ovpn connect o1"}},
        {"redirecting OpenVPN stops WireGuard", {w}, full, {"wg stop w manual", "ovpn connect full"}},
        {"second hosted beside hosted", {h1}, h2, {"wg connect h2"}},
        {"two OpenVPN records, one stop", {o1, o2}, ovpn("o3"), {"ovpn stop manual", "ovpn connect o3"}},
    };
    for (const Case &c : cases) {
        // The hosted rows would be refused without an account.
        logIn();
        for (const VPNProfile &p : c.running)
            active(p);
        // Signing in and setting up records may leave calls behind; only those of the connect
        // under test should be compared.
        tunnels.calls.clear();
        connect(c.next);
        EXPECT_EQ(tunnels.calls, c.calls) << c.name;
        // Left in place, these records would be stopped by the connect of the next case.
        for (const VPNProfile &p : c.running)
            app->removeConn(p.id);
        settle();
        advance(1);
    }
}

TEST_F(VPNMgrTest, reconnectingTheSameProfileStopsItsAttemptAsNotManual) {
    // Still going down from an earlier attempt (one connecting or connected
    // is left alone, see below).
    const VPNProfile o = ovpn("o");
    active(o, VPNStatus::disconnecting());
    connect(o);
    // The stop lacks the "manual" that stops of other profiles carry here.
    EXPECT_EQ(tunnels.calls, (QStringList{"ovpn stop", "ovpn connect o"}));
}

TEST_F(VPNMgrTest, threeSecondWait) {
    // Gone after 2.95 s: started. Still there at 3.0 s: not started, error shown.
    for (const double gone : {2.95, -1.0}) {
        tunnels.calls.clear();
        const VPNProfile a = wg("a"), b = wg("b");
        active(a);
        // A negative delay stands for a tunnel that does not go away.
        tunnels.stopDelay = gone;
        bool finished = false;
        double endedAt = 0;
        const double started = clock().monotonicSeconds();
        // Started with a callback rather than run to its end, so that the exact clock time of the
        // finish can be noted.
        QCoro::connect(mgr->connect(b), mgr, [&] {
            finished = true;
            endedAt = clock().monotonicSeconds();
        });
        settle();
        // Small steps keep the measured end close to the real one.
        while (!finished)
            advance(0.01);
        if (gone > 0) {
            EXPECT_EQ(tunnels.calls.last(), "wg connect b");
            // The record is gone at 2.95 s but is noticed at the next poll, so the end lies near
            // 3.0 s and not exactly at 2.95 s.
            EXPECT_NEAR(endedAt - started, 3.0, 0.06);
        } else {
            // After the timeout the new tunnel must not start, since the old one may still hold
            // its routes.
            EXPECT_EQ(tunnels.calls, QStringList{"wg stop a manual"});
            // The wait ends on the deadline itself, hence the much tighter tolerance.
            EXPECT_NEAR(endedAt - started, 3.0, 1e-6);
            EXPECT_EQ(mgr->errorMsg(), "Previous VPN is still disconnecting. Please try again.");
            // VPNMgr raised this error itself, so it also counts as a direct one.
            EXPECT_EQ(mgr->directErrorMsg(), "Previous VPN is still disconnecting. Please try again.");
            EXPECT_TRUE(appMessages().contains(
                "Timed out waiting for previous VPN tunnel to stop; cancelling start: b"));
            app->removeConn(a.id);
        }
    }
}

TEST_F(VPNMgrTest, aDisconnectOrANewerConnectMakesAWaitingConnectEndQuietly) {
    const VPNProfile a = wg("a"), b = wg("b"), c = wg("c");
    active(a);
    tunnels.stopDelay = -1;
    bool firstDone = false;
    QCoro::connect(mgr->connect(b), mgr, [&] { firstDone = true; });
    settle();
    advance(0.5);
    // Disconnecting a different profile still takes a new token. The attempt for b, which would
    // otherwise wait until 3 s, sees at its next check that it is outdated and ends by 0.7 s.
    mgr->disconnect(a);
    advance(0.2);
    EXPECT_TRUE(firstDone);
    EXPECT_FALSE(tunnels.calls.contains("wg connect b"));

    // A second request of the same profile: only it reaches a manager.
    tunnels.stopDelay = 1;
    tunnels.calls.clear();
    bool done1 = false, done2 = false;
    QCoro::connect(mgr->connect(c), mgr, [&] { done1 = true; });
    settle();
    advance(0.3);
    // Takes a newer token 0.3 s into the first wait. Both calls finish, but the first one ends
    // without handing over.
    QCoro::connect(mgr->connect(c), mgr, [&] { done2 = true; });
    while (!done1 || !done2)
        advance(0.05);
    EXPECT_EQ(tunnels.calls.filter("connect"), QStringList{"wg connect c"});
    // Being replaced by a repeat of the same request is normal, so it gives neither this line nor
    // an error.
    EXPECT_FALSE(appMessages().join('\n').contains("Cancelling stale VPN connection request: c"));
    EXPECT_FALSE(mgr->errorMsg());
}

TEST_F(VPNMgrTest, signOutWhileWaitingCancelsAHostedConnect) {
    logIn();
    const VPNProfile h = wg("h", 4), o = ovpn("full", redirectConfig);
    // The redirecting OpenVPN tunnel has to be stopped for the hosted one, which opens a 0.5 s
    // window in which the sign-out can fall.
    active(o);
    tunnels.stopDelay = 0.5;
    bool done = false;
    QCoro::connect(mgr->connect(h), mgr, [&] { done = true; });
    settle();
    app->logout();
    while (!done)
        advance(0.05);
    // Admission held when the connect began, but a hosted profile needs the account again after
    // the wait.
    EXPECT_FALSE(tunnels.calls.contains("wg connect h"));
    EXPECT_TRUE(tunnels.calls.contains("wg stop all"));
}

// ------------------------------------------------------------------ aggregate

TEST_F(VPNMgrTest, aggregateRows) {
    using S = VPNConnStatus;
    const VPNProfile w = wg("w"), o = ovpn("o");
    const QDateTime wAt = QDateTime::fromSecsSinceEpoch(1000), oAt = QDateTime::fromSecsSinceEpoch(2000);
    struct Case {
        const char *name;
        S ws, os;
        S status;
        std::optional<QUuid> profile;
        std::optional<QDateTime> at;
    };
    // Connected wins over connecting and connecting over disconnecting; with both connected,
    // WireGuard is shown. Reasserting appears as connecting and invalid as disconnected. The
    // connected time is dropped while connecting, even though the manager supplies one here.
    const Case cases[] = {
        {"W connected wins", S::connected, S::connected, S::connected, w.id, wAt},
        {"W connecting, O connected", S::connecting, S::connected, S::connected, o.id, oAt},
        {"W disconnecting, O connecting", S::disconnecting, S::connecting, S::connecting, o.id, std::nullopt},
        {"W reasserting", S::reasserting, S::disconnected, S::connecting, w.id, std::nullopt},
        {"O disconnecting", S::invalid, S::disconnecting, S::disconnecting, o.id, oAt /*kept*/},
        {"both invalid", S::invalid, S::invalid, S::disconnected, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        // Start from O connected so that "kept" has a value to keep.
        tunnels.openVPN.set(S::connected, o, oAt);
        tunnels.wireGuard.set(S::disconnected);
        settle();
        // Both managers are set within one turn, so the check sees the result for the pair and not
        // for a half-changed state.
        tunnels.wireGuard.set(c.ws, w, wAt);
        tunnels.openVPN.set(c.os, o, oAt);
        settle(); // the aggregate follows one turn later
        EXPECT_EQ(mgr->status(), c.status) << c.name;
        EXPECT_EQ(mgr->currProfile() ? std::optional(mgr->currProfile()->id) : std::nullopt, c.profile) << c.name;
        EXPECT_EQ(mgr->connectedAt(), c.at) << c.name;
    }
}

TEST_F(VPNMgrTest, disconnectingKeepsTheConnectedTime) {
    const VPNProfile w = wg("w");
    const QDateTime at = QDateTime::fromSecsSinceEpoch(500);
    tunnels.wireGuard.set(VPNConnStatus::connected, w, at);
    settle();
    // The manager reports no time any more, yet the shown time must stay until the tunnel is down.
    tunnels.wireGuard.set(VPNConnStatus::disconnecting, w, std::nullopt);
    settle();
    EXPECT_EQ(mgr->status(), VPNConnStatus::disconnecting);
    EXPECT_EQ(mgr->connectedAt(), at);
}

TEST_F(VPNMgrTest, openVPNConnectedIsNotedOnceNotOnEveryRecomputation) {
    UserDefaults &d = UserDefaults::shared();
    const VPNProfile w = wg("w"), o = ovpn("o");
    tunnels.openVPN.set(VPNConnStatus::connected, o, QDateTime::fromSecsSinceEpoch(1));
    settle();
    // Noting a connection stores its profile as the last one; the end of this test shows that it
    // also removes the manual-disconnect key.
    EXPECT_EQ(d.string(AppState::lastConnProfileIdKey), uuidText(o.id));

    // "Disconnect All" with WireGuard up beside it: the WireGuard stop must
    // not clear the user's manual disconnect again.
    tunnels.wireGuard.set(VPNConnStatus::connected, w, QDateTime::fromSecsSinceEpoch(2));
    settle();
    mgr->disconnectAll();
    // The two WireGuard changes force the merged state to be computed again while the scripted
    // OpenVPN still reports connected. Treating that as a new connection would wipe the key set by
    // disconnectAll.
    tunnels.wireGuard.set(VPNConnStatus::disconnecting, w);
    settle();
    tunnels.wireGuard.set(VPNConnStatus::disconnected);
    settle();
    EXPECT_EQ(mgr->currProfile()->id, o.id);
    EXPECT_TRUE(d.boolValue(AppState::manualDisconnectKey));

    // A new OpenVPN connection is noted again.
    tunnels.openVPN.set(VPNConnStatus::disconnected);
    settle();
    tunnels.openVPN.set(VPNConnStatus::connected, o, QDateTime::fromSecsSinceEpoch(3));
    settle();
    EXPECT_FALSE(d.contains(AppState::manualDisconnectKey));
}

// --------------------------------------------------------------------- errors

TEST_F(VPNMgrTest, mirroredAndDirectErrors) {
    // Collects the direct-error events, which are meant for errors set on VPNMgr itself and not
    // for those copied from a tunnel manager.
    QList<std::optional<QString>> events;
    QObject::connect(mgr, &VPNMgr::directErrorEvents, mgr, [&](std::optional<QString> m) { events << m; });

    mgr->setErrorMsg("direct");
    EXPECT_EQ(events, (QList<std::optional<QString>>{QString("direct")}));
    EXPECT_EQ(mgr->directErrorMsg(), "direct");

    tunnels.wireGuard.setErrorMsg("tunnel failed");
    EXPECT_EQ(mgr->errorMsg(), "direct"); // mirrored one turn later
    settle();
    EXPECT_EQ(mgr->errorMsg(), "tunnel failed");
    // A copied error takes the place of the direct one, so the direct one is cleared, and this
    // happens without an event.
    EXPECT_FALSE(mgr->directErrorMsg());
    EXPECT_EQ(events.size(), 1);

    // A manager clearing its error clears the shown one, still no event.
    tunnels.wireGuard.setErrorMsg(std::nullopt);
    settle();
    EXPECT_FALSE(mgr->errorMsg());
    EXPECT_EQ(events.size(), 1);

    // Clearing through the setter is reported too, as an event without a value.
    mgr->setErrorMsg(std::nullopt);
    ASSERT_EQ(events.size(), 2);
    EXPECT_FALSE(events.last());
}

TEST_F(VPNMgrTest, subscriptionsRunOnceAfterStart) {
    ScriptedTunnelMgrs other;
    const VPNProfile w = wg("w");
    // State set before start has to be picked up as well, since no change signal will follow for
    // it.
    other.wireGuard.set(VPNConnStatus::connected, w, QDateTime::fromSecsSinceEpoch(9));
    other.openVPN.setErrorMsg("already failed");
    VPNMgr fresh(other.managers());
    fresh.start();
    // start returns before the managers' state is taken over; the next turn brings it.
    EXPECT_EQ(fresh.status(), VPNConnStatus::disconnected);
    settle();
    EXPECT_EQ(fresh.status(), VPNConnStatus::connected);
    EXPECT_EQ(fresh.currProfile()->id, w.id);
    EXPECT_EQ(fresh.errorMsg(), "already failed");
    EXPECT_FALSE(fresh.directErrorMsg());
}

// ---------------------------------------------------------------- disconnects

TEST_F(VPNMgrTest, disconnectsAndTheManualKey) {
    UserDefaults &d = UserDefaults::shared();
    const VPNProfile o = ovpn("o"), other = ovpn("other"), w = wg("w");
    // The manual-disconnect key is set by a disconnect only if it concerns this last connected
    // profile, so disconnecting "other" leaves it alone.
    d.setValue(AppState::lastConnProfileIdKey, uuidText(o.id));

    mgr->disconnect(other);
    EXPECT_FALSE(d.contains(AppState::manualDisconnectKey));
    mgr->disconnect(o);
    EXPECT_TRUE(d.boolValue(AppState::manualDisconnectKey));
    active(w);
    mgr->disconnect(w);
    EXPECT_TRUE(tunnels.calls.isEmpty()); // each stop runs after this turn
    settle();
    // Both OpenVPN disconnects reach the same manager, whose stop names no profile, so the line
    // appears twice.
    EXPECT_EQ(tunnels.calls, (QStringList{"ovpn stop manual", "ovpn stop manual", "wg stop w manual"}));
    // Three disconnects took three tokens, although two of the profiles had no record.
    EXPECT_EQ(mgr->connectTokens().current, 3);

    d.remove(AppState::manualDisconnectKey);
    tunnels.calls.clear();
    test::runTask(mgr->disconnectAllAsync(), clock());
    // The awaitable form leaves the key alone, so it does not count as the user's own disconnect,
    // unlike disconnectAll below.
    EXPECT_FALSE(d.contains(AppState::manualDisconnectKey));
    EXPECT_EQ(tunnels.calls, (QStringList{"wg stop all", "ovpn stop manual"}));
    EXPECT_TRUE(appMessages().contains("Disconnecting all VPN connections (async)"));

    tunnels.calls.clear();
    mgr->disconnectAll();
    EXPECT_TRUE(d.boolValue(AppState::manualDisconnectKey));
    EXPECT_TRUE(tunnels.calls.isEmpty()); // the stops run after this turn
    settle();
    EXPECT_EQ(tunnels.calls, (QStringList{"wg stop all", "ovpn stop manual"}));
    // The three earlier tokens plus one for each form of disconnecting everything.
    EXPECT_EQ(mgr->connectTokens().current, 5);
}

TEST_F(VPNMgrTest, connectOfAProfileAlreadyUpOrComingUpShowsItsStateAndStartsNothing) {
    struct Case {
        const char *name;
        VPNStatus status;
        bool starts;
    };
    for (const Case &c : {Case{"connected", VPNStatus::connected("s"), false},
                          Case{"connecting", VPNStatus::connecting(), false},
                          Case{"failed", VPNStatus::error("x"), true}}) {
        const VPNProfile p = wg(c.name);
        active(p, c.status);
        tunnels.calls.clear();
        const qint64 tokens = mgr->connectTokens().current;
        connect(p);
        EXPECT_EQ(tunnels.calls.contains(QStringLiteral("wg connect ") + c.name), c.starts) << c.name;
        // Returning early for a profile that is up or coming up must not take a token, or it would
        // cancel the attempt that it reports. A failed profile starts afresh and takes one.
        EXPECT_EQ(mgr->connectTokens().current, tokens + (c.starts ? 1 : 0)) << c.name;
        if (!c.starts)
            EXPECT_EQ(app->conn(p.id)->status, c.status) << c.name;
        // Ordinary WireGuard profiles exclude each other, so a leftover record would make the next
        // connect stop it first.
        app->removeConn(p.id);
    }
    EXPECT_TRUE(appMessages().contains("VPN already connected: connected"));
    EXPECT_TRUE(appMessages().contains("VPN already connecting: connecting"));
}

// ------------------------------------------------------- the tunnel service

TEST_F(VPNMgrTest, aServiceThatGoesAwayShowsTheServiceBannerUntilItIsBack) {
    auto &prefs = static_cast<FakeVpnPreferences &>(VpnPreferences::shared());
    test::ScriptedTunnelMgrs other;
    VPNMgr::Managers managers = other.managers();
    // Without this the scripted set would not follow the service state of the fake.
    managers.preferences = &prefs;
    VPNMgr vpn(managers);
    vpn.start();
    settle();
    EXPECT_FALSE(vpn.errorMsg());

    prefs.setServiceRunning(false);
    // The service state is passed on directly, so no turn has to pass here, unlike for errors
    // copied from a tunnel manager.
    EXPECT_EQ(vpn.errorMsg(), VPNMgr::serviceNotRespondingText());
    EXPECT_EQ(vpn.directErrorMsg(), VPNMgr::serviceNotRespondingText());
    prefs.setServiceRunning(true);
    EXPECT_FALSE(vpn.errorMsg());

    // Another error stays when the service returns.
    prefs.setServiceRunning(false);
    // The return of the service clears the banner only while the shown text is a service text;
    // this one replaced it and therefore stays.
    vpn.setErrorMsg(QStringLiteral("Connection timeout"));
    prefs.setServiceRunning(true);
    EXPECT_EQ(vpn.errorMsg(), QStringLiteral("Connection timeout"));

    // Gone before the subscription: said at once.
    prefs.setServiceRunning(false);
    // There is no change to be told about, so start itself has to look at the current state, and
    // it does so before returning.
    VPNMgr late(managers);
    late.start();
    EXPECT_EQ(late.errorMsg(), VPNMgr::serviceNotRespondingText());
}

TEST_F(VPNMgrTest, theServiceErrorsShareOneBannerTextFamily) {
    struct Case {
        Error error;
        std::optional<QString> text;
        // Tells whether the returning service may remove the text. A permission question that
        // timed out has a text of its own, but it describes one failed attempt, so it must remain.
        bool serviceBanner = true; // gone once the service is back
    };
    for (const Case &c : {Case{vpnerr::make(vpnerr::serviceUnavailable, "The tunnel service is not running"),
                               VPNMgr::serviceNotRespondingText()},
                          Case{vpnerr::make(vpnerr::serviceUnavailable, "The tunnel service did not answer"),
                               VPNMgr::serviceNotRespondingText()},
                          Case{vpnerr::make(vpnerr::permissionDenied, "Not permitted"), VPNMgr::serviceNotPermittedText()},
                          // A failed attempt of a service that answers: its text stays.
                          Case{vpnerr::make(vpnerr::permissionTimedOut, "The permission answer did not come in time"),
                               VPNMgr::permissionTimedOutText(), false},
                          Case{vpnerr::make(vpnerr::configurationInvalid, "gone"), std::nullopt},
                          Case{Error(QStringLiteral("app.tovi.openvpn"), 7, "x"), std::nullopt},
                          Case{Error(QStringLiteral("app.tovi.openvpn"), 12, "x"), std::nullopt}}) {
        // The error code picks the text: two unavailable errors with different messages give the
        // same one. Errors that do not concern access to the service give no text, which leaves
        // the wording to the caller.
        EXPECT_EQ(VPNMgr::serviceProblemText(c.error), c.text) << c.error.message().toStdString();
        if (c.text)
            EXPECT_EQ(VPNMgr::isServiceProblemText(*c.text), c.serviceBanner) << c.error.message().toStdString();
    }
    EXPECT_NE(VPNMgr::permissionTimedOutText(), VPNMgr::serviceNotRespondingText());
    EXPECT_FALSE(VPNMgr::isServiceProblemText(QStringLiteral("Connection failed")));
    // Each says what to do.
    EXPECT_TRUE(VPNMgr::serviceNotRespondingText().contains("start tovi-tunneld.service"));
    EXPECT_TRUE(VPNMgr::serviceNotPermittedText().contains("app.tovi.tunneld.manage"));
}

} // namespace
} // namespace tovi
