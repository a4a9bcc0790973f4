// Connecting a node, and the waiting until the node has applied the peer.
#include "HostedVMTestSupport.h"

#include "nodes/HostedNodeDefaults.h"
#include "nodes/manage/HostedStoredRegistration.h"
#include "platform/vpn/FakeVpnPreferences.h"
#include "vpn/WireGuardMgr.h"

using namespace tovi;
using namespace tovi::test;

namespace {

// Puts a profile straight into AppState as connected without any tunnel call. The allowed IPs
// decide whether a WireGuard profile counts as a full tunnel, and the node id whether it counts as
// hosted. For OpenVPN the allowed IPs are ignored.
VPNProfile connectedProfile(const QString &name, std::optional<qint64> node, const QString &allowedIPs,
                            VPNProtocol protocol = VPNProtocol::wireGuard) {
    VPNProfile p;
    p.id = QUuid::createUuid();
    p.name = name;
    p.protocolType = protocol;
    p.hostedNodeId = node;
    p.rawConfig = protocol == VPNProtocol::wireGuard
                      ? QStringLiteral("[Interface]\nAddress = 10.9.0.2/32\n[Peer]\nAllowedIPs = ") + allowedIPs + "\n"
                      : QStringLiteral("client\nremote vpn.example.net 1194\nredirect-gateway def1\n");
    AppState::shared().startConn(p);
    AppState::shared().updateStatus(VPNStatus::connected(name), p.id);
    return p;
}

} // namespace

class HostedVMConnectTest : public HostedVMTest {
protected:
    // Returns the profile names of the recorded WireGuard connects in call order. The prefix "wg
    // connect " is 11 characters long, so mid(11) leaves the bare name.
    QStringList wgConnects() const {
        QStringList out;
        for (const QString &c : tunnels.calls)
            if (c.startsWith("wg connect "))
                out << c.mid(11);
        return out;
    }
};

TEST_F(HostedVMConnectTest, ASyncedRegistrationBuildsTheProfileAndConnectsIt) {
    HostedVM &vm = shownWith({makeNode(7, "Home & <b>Lab</b>")});
    synced[7] = true;
    // The delay keeps the registration open long enough to see the loading state and the preparing
    // set before the answer.
    api->peerDelay = 0.5;
    vm.connectNode(vm.nodes().first());
    EXPECT_TRUE(vm.isLoading());
    EXPECT_EQ(vm.preparingConnectNodeIds(), QSet<qint64>{7});
    pass(1);
    EXPECT_EQ(peerAsks(), QList<qint64>{7});
    EXPECT_EQ(wgConnects(), QStringList{"Home & <b>Lab</b>"});
    EXPECT_FALSE(vm.isLoading());
    EXPECT_TRUE(vm.preparingConnectNodeIds().isEmpty());
    EXPECT_FALSE(vm.errorMsg()) << vm.errorMsg().value_or(QString()).toStdString();
    ASSERT_EQ(WireGuardMgr::shared().preparedHostedProfiles.size(), 1);
    const HostedKeyBoundProfile prepared = WireGuardMgr::shared().preparedHostedProfiles.values().first();
    // The prepared profile is tied to the device key it was registered with. The two stored fields
    // stay empty because this configuration comes from a new registration, not from a saved one.
    EXPECT_EQ(prepared.clientPk, hostedDevicePublicKey());
    EXPECT_FALSE(prepared.storedScope);
    EXPECT_FALSE(prepared.storedConf);
    EXPECT_EQ(prepared.profile.hostedNodeId, 7);
    EXPECT_EQ(prepared.profile.serverAddress, "192.0.2.7");
    EXPECT_EQ(prepared.profile.protocolType, VPNProtocol::wireGuard);
    EXPECT_TRUE(prepared.profile.hasExplicitLegacyCrypto);
    // The private key must not travel inside the configuration text.
    EXPECT_FALSE(prepared.profile.rawConfig.contains("PrivateKey", Qt::CaseInsensitive));
    EXPECT_TRUE(prepared.profile.rawConfig.contains("0.0.0.0/0")) << "full tunnel by default";
    EXPECT_TRUE(defaults().contains("tovi.nodeActivity.7"));
}

TEST_F(HostedVMConnectTest, AnExistingProfileIsUpdatedAndAConfigurationWithoutEndpointLeavesTheAddressEmpty) {
    HostedVM &vm = shownWith({makeNode(7, "New name")});
    const VPNProfile saved = saveHostedProfile(7, "Old name");
    synced[7] = true;
    // The answer has no Endpoint line. The server address is then empty, and the connect still
    // goes ahead.
    api->peerAnswer = [](qint64, const ToviAPI::Body &) {
        return ToviAPI::PeerAddResp{"ok", "p", "[Interface]\nAddress = 10.0.7.2/32\n[Peer]\n"
                                               "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n",
                                    true};
    };
    vm.connectNode(vm.nodes().first());
    pass(1);
    // Looking it up under the saved id shows that the existing profile was reused, with the node's
    // present name in place of the old one.
    const HostedKeyBoundProfile prepared = WireGuardMgr::shared().preparedHostedProfiles.value(saved.id);
    EXPECT_EQ(prepared.profile.id, saved.id);
    EXPECT_EQ(prepared.profile.name, "New name");
    EXPECT_EQ(prepared.profile.serverAddress, "");
    EXPECT_EQ(wgConnects(), QStringList{"New name"});
}

TEST_F(HostedVMConnectTest, AUsableStoredRegistrationConnectsAtOnceUnderTheCurrentName) {
    HostedVM &vm = shownWith({makeNode(7, "Current")});
    saveHostedProfile(7, "Stored");
    // The record matches the present environment and device key and the node is not waiting for a
    // sync, which is what makes it usable without asking the service.
    saveStoredRegistration({hostedRegistrationEnv(), *hostedDevicePublicKey(), nodeConf(7), false},
                           hostedRegistrationKey(7), defaults());
    // Collects the loading changes, since a short flicker would be missed by reading the flag at
    // the end.
    QList<bool> loading;
    QObject::connect(&vm, &HostedVM::isLoadingChanged, [&] { loading << vm.isLoading(); });
    vm.connectNode(vm.nodes().first());
    pass(1);
    EXPECT_TRUE(api->peerCalls.isEmpty());
    EXPECT_EQ(wgConnects(), QStringList{"Current"});
    EXPECT_TRUE(loading.isEmpty());
    // The connect took no generation of its own, so this path does not start a request that could
    // replace or clear a banner.
    EXPECT_EQ(vm.bannerError.lastIssuedGen, 1) << "only the list load took a generation";
}

TEST_F(HostedVMConnectTest, AStoredRegistrationIsNotUsedWhileTheNodeWaitsForItsSyncOrForAnotherKey) {
    struct Case {
        const char *name;
        bool waiting;
        bool otherKey;
    };
    // Either condition alone rules out the stored registration: a node marked as needing its sync,
    // or a record made with another public key. The proof is that the service is asked again.
    for (const Case &c : {Case{"waiting", true, false}, Case{"other key", false, true}}) {
        SharedInstances::resetAll();
        TearDown();
        SetUp();
        HostedVM &vm = shownWith({makeNode(7, "Home")});
        saveHostedProfile(7, "Home");
        saveStoredRegistration({hostedRegistrationEnv(), c.otherKey ? QString("other") : *hostedDevicePublicKey(),
                                nodeConf(7), false},
                               hostedRegistrationKey(7), defaults());
        // Sets the stored mark directly, without opening an intent, so the mark itself is what
        // gets tested.
        if (c.waiting)
            HostedNodeDefaults::shared().setPeerSyncNeeded(true, 7);
        vm.connectNode(vm.nodes().first());
        pass(1);
        EXPECT_EQ(peerAsks(), QList<qint64>{7}) << c.name;
    }
}

TEST_F(HostedVMConnectTest, ASecondPressWhileRegisteringStartsNothing) {
    HostedVM &vm = shownWith({makeNode(7, "Home")});
    api->peerDelay = 5;
    vm.connectNode(vm.nodes().first());
    // The time of the first press is kept to show that the ignored second press does not renew the
    // activity entry.
    const double first = defaults().value("tovi.nodeActivity.7").toDouble();
    // The second press comes at 2 seconds, while the 5-second registration is still running.
    pass(2);
    vm.connectNode(vm.nodes().first());
    EXPECT_EQ(defaults().value("tovi.nodeActivity.7").toDouble(), first);
    pass(5);
    EXPECT_EQ(api->peerCalls.size(), 1);
}

TEST_F(HostedVMConnectTest, LoadingStaysOnUntilTheLastPreparingNodeEnds) {
    HostedVM &vm = shownWith({makeNode(3, "A"), makeNode(7, "B")});
    synced[3] = synced[7] = true;
    api->peerDelay = 5;
    vm.connectNode(vm.nodes()[0]);
    pass(2);
    vm.connectNode(vm.nodes()[1]);
    // Node 3 runs from 0 to 5 seconds and node 7 from 2 to 7. At 5.5 seconds only node 7 is left
    // and loading must stay on; at 7.5 both are done.
    pass(3.5);
    EXPECT_EQ(vm.preparingConnectNodeIds(), QSet<qint64>{7});
    EXPECT_TRUE(vm.isLoading());
    pass(2);
    EXPECT_FALSE(vm.isLoading());
}

TEST_F(HostedVMConnectTest, ANodeNotYetSyncedWaitsWithoutABanner) {
    HostedVM &vm = shownWith({makeNode(7, "Home")});
    // The fake was not told that node 7 is synced, so the registration succeeds but the node has
    // not applied the peer. That is a wait, not an error: no banner, no connect, and polling
    // starts.
    vm.connectNode(vm.nodes().first());
    pass(1);
    EXPECT_EQ(vm.peerSyncNeededNodeIds(), QSet<qint64>{7});
    EXPECT_EQ(vm.peerSyncStates(), (QHash<qint64, bool>{{7, false}}));
    EXPECT_FALSE(vm.errorMsg()) << vm.errorMsg().value_or(QString()).toStdString();
    EXPECT_FALSE(vm.isLoading());
    EXPECT_TRUE(wgConnects().isEmpty());
    EXPECT_TRUE(vm.isSyncPolling());
}

TEST_F(HostedVMConnectTest, AnotherHostedFullTunnelBlocksOnlyAFullTunnelNode) {
    struct Case {
        const char *name;
        std::optional<qint64> otherNode;
        QString routes;
        VPNProtocol protocol;
        bool sshOnly;
        bool blocked;
    };
    const QList<Case> cases{
        {"hosted full tunnel", 9, "0.0.0.0/0, ::/0", VPNProtocol::wireGuard, false, true},
        {"hosted IPv4 full tunnel", 9, "0.0.0.0/0", VPNProtocol::wireGuard, false, true},
        {"ssh only node", 9, "0.0.0.0/0, ::/0", VPNProtocol::wireGuard, true, false},
        {"hosted split", 9, "10.0.9.1/32", VPNProtocol::wireGuard, false, false},
        {"plain WireGuard full tunnel", std::nullopt, "0.0.0.0/0, ::/0", VPNProtocol::wireGuard, false, false},
        {"OpenVPN full tunnel", std::nullopt, {}, VPNProtocol::openVPN, false, false},
        {"the node itself", 7, "0.0.0.0/0, ::/0", VPNProtocol::wireGuard, false, false},
    };
    for (const Case &c : cases) {
        SharedInstances::resetAll();
        TearDown();
        SetUp();
        HostedVM &vm = shownWith({makeNode(7, "Home")});
        // The other connection is in place before the press, because the check runs before the
        // service is asked.
        connectedProfile("other", c.otherNode, c.routes, c.protocol);
        if (c.sshOnly)
            defaults().setValue("tovi.hostedRouteMode.7", "ssh_only");
        vm.connectNode(vm.nodes().first());
        pass(1);
        EXPECT_EQ(vm.errorMsg(), c.blocked ? std::optional<QString>("Another full tunnel VPN is already connected. "
                                                                    "Please disconnect it first.")
                                           : std::nullopt)
            << c.name;
        // A blocked press must not register the device at the node, so no peer call may be
        // recorded.
        EXPECT_EQ(api->peerCalls.isEmpty(), c.blocked) << c.name;
        // The activity time is written before the check and is therefore present in the blocked
        // rows too.
        EXPECT_TRUE(defaults().contains("tovi.nodeActivity.7")) << c.name;
    }
}

TEST_F(HostedVMConnectTest, InvitationsAndSignedOutPressesDoNothing) {
    HostedVM &vm = shownWith({makeNode(7, "Home")});
    HostedNode invite = makeNode(8, "Invite");
    invite.isInvite = true;
    // Shows a banner first. A press on an invitation must leave it alone, which proves that the
    // guard comes before the connect clears anything.
    vm.bannerError.record("shown", HostedErrorSource::other());
    vm.syncErrorMsg();
    vm.connectNode(invite);
    pass(1);
    EXPECT_FALSE(defaults().contains("tovi.nodeActivity.8"));
    EXPECT_EQ(vm.errorMsg(), "shown");
    EXPECT_TRUE(api->peerCalls.isEmpty());

    signOut();
    vm.connectNode(makeNode(7, "Home"));
    // Without a session the press is logged and dropped before the activity time is written.
    EXPECT_EQ(logged("[HostedVM] Not logged in; ignoring hosted node connection: Home"), 1);
    EXPECT_FALSE(defaults().contains("tovi.nodeActivity.7"));
}

TEST_F(HostedVMConnectTest, ARegistrationFailureShowsItsTextUnderTheConnectSource) {
    HostedVM &vm = shownWith({makeNode(7, "Home")});
    // Throws in place of an answer, as the service does when it refuses the registration.
    api->peerAnswer = [](qint64, const ToviAPI::Body &) -> ToviAPI::PeerAddResp {
        throw ToviAPI::ToviAPIError::reqFailed(403, QString("node_locked"));
    };
    vm.connectNode(vm.nodes().first());
    pass(1);
    EXPECT_EQ(vm.errorMsg(), "Node is locked");
    // The source names the node, so the banner can be told apart from one raised for another
    // node's connect.
    EXPECT_EQ(vm.bannerError.source, HostedErrorSource::connectTo(7));
    // The preparing state has to end on the failing path as well, or loading would stay on.
    EXPECT_FALSE(vm.isLoading());
    EXPECT_EQ(logged("[HostedVM] type="), 1);
}

TEST_F(HostedVMConnectTest, ANodeIdOutsideTheRangeIsShownAsAConfigurationError) {
    // The service reports the node as synced, but 70000 is above 65535 and has no node address.
    // The error must reach the banner, and no tunnel may be started.
    HostedVM &vm = shownWith({makeNode(70000, "Far")});
    synced[70000] = true;
    vm.connectNode(vm.nodes().first());
    pass(1);
    EXPECT_TRUE(vm.errorMsg());
    EXPECT_TRUE(wgConnects().isEmpty());
}

TEST_F(HostedVMConnectTest, ALogoutDuringTheRegistrationBuildsNoProfile) {
    HostedVM &vm = shownWith({makeNode(7, "Home")});
    synced[7] = true;
    api->peerDelay = 5;
    vm.connectNode(vm.nodes().first());
    // The logout comes at 1 second and the answer at 5. The answer belongs to the ended session,
    // so it must not prepare a profile, connect or raise a banner.
    pass(1);
    signOut();
    pass(6);
    EXPECT_TRUE(wgConnects().isEmpty());
    EXPECT_TRUE(WireGuardMgr::shared().preparedHostedProfiles.isEmpty());
    // The preparing mark is cleared even though the answer was dropped.
    EXPECT_TRUE(vm.preparingConnectNodeIds().isEmpty());
    EXPECT_FALSE(vm.errorMsg()) << vm.errorMsg().value_or(QString()).toStdString();
}

// ---- peer-sync polling

class HostedVMPeerSyncTest : public HostedVMConnectTest {
protected:
    // Nodes wait for their sync after unsynced connects.
    HostedVM &waiting(const QList<HostedNode> &nodes) {
        HostedVM &vm = shownWith(nodes);
        for (const HostedNode &n : nodes)
            vm.connectNode(n);
        pass(1);
        // Forgets the registrations made by the connects, so the calls counted afterwards come
        // from polling.
        api->peerCalls.clear();
        return vm;
    }
};

TEST_F(HostedVMPeerSyncTest, WaitingNodesTakeTurnsInIdOrder) {
    HostedVM &vm = waiting({makeNode(7, "B"), makeNode(3, "A")});
    // A round runs every 10 seconds and asks one node, so 40 seconds give four calls. The order
    // follows the ids, not the list, where node 7 comes first.
    pass(40, 1);
    EXPECT_EQ(peerAsks(), (QList<qint64>{3, 7, 3, 7}));
    // The next three rounds ask 3, 7 and 7: node 3 is found synced in the first of them, connects
    // and leaves the rotation.
    synced[3] = true;
    pass(30, 1);
    EXPECT_EQ(peerAsks(), (QList<qint64>{3, 7, 3, 7, 3, 7, 7}));
    EXPECT_EQ(wgConnects(), QStringList{"A"});
    EXPECT_EQ(vm.peerSyncStates(), (QHash<qint64, bool>{{7, false}}));
    EXPECT_EQ(vm.peerSyncNeededNodeIds(), QSet<qint64>{7});
    EXPECT_EQ(logged("[HostedVM] Node#3 peer synced"), 1);
}

TEST_F(HostedVMPeerSyncTest, AnOfflineNodeIsNeverAskedButUsesUpTheRounds) {
    HostedVM &vm = waiting({makeNode(7, "Home")});
    // Both the fake's list and the one on screen are changed, so a reload of the list cannot bring
    // the node back online.
    api->nodes = {makeNode(7, "Home", false)};
    vm.setNodes(api->nodes);
    // Sixty rounds of 10 seconds take 600 seconds. Rounds count even when no node can be asked, so
    // an offline node cannot keep polling alive without end.
    pass(601, 1);
    EXPECT_TRUE(api->peerCalls.isEmpty());
    // The cursor moves on only when a node is asked.
    EXPECT_EQ(vm.syncCheckCursor, 0);
    EXPECT_EQ(vm.errorMsg(), "Sync timeout, please retry");
    EXPECT_EQ(logged("[HostedVM] Sync check timed out; stopping polling"), 1);
    EXPECT_TRUE(vm.peerSyncStates().isEmpty());
    EXPECT_EQ(vm.peerSyncNeededNodeIds(), QSet<qint64>{7}) << "the stored set keeps timed-out nodes";
    EXPECT_FALSE(vm.isSyncPolling());
}

TEST_F(HostedVMPeerSyncTest, TheRoundsAreSharedSoALateNodeGetsOnlyWhatIsLeft) {
    HostedVM &vm = waiting({makeNode(3, "A"), makeNode(7, "B")});
    // Node 7 leaves the wait while node 3 stays, so the table does not become empty and the
    // counter keeps running.
    vm.clearPeerSync(7);
    pass(500, 1);
    // 500 seconds at one round per 10 seconds.
    EXPECT_EQ(vm.syncState.rounds, 50);
    // Joining a wait in progress does not restart the counter, so node 7 gets the 10 rounds that
    // are left of 60.
    vm.connectNode(vm.nodes()[1]);
    pass(1);
    api->peerCalls.clear();
    pass(101, 1);
    EXPECT_EQ(vm.syncState.rounds, 0) << "timed out, nothing left";
    // The ten remaining rounds make ten calls, shared between the two nodes.
    EXPECT_EQ(api->peerCalls.size(), 10);
    EXPECT_EQ(logged("[HostedVM] Sync check timed out; stopping polling"), 1);
}

TEST_F(HostedVMPeerSyncTest, HidingTheWindowPausesTheWaitingAndShowingItResumesTheCount) {
    HostedVM &vm = waiting({makeNode(7, "Home")});
    pass(30, 1);
    EXPECT_EQ(vm.syncState.rounds, 3);
    // Hiding stops the polling but keeps the intents, and so the round count too.
    vm.setWindowVisible(false);
    EXPECT_FALSE(vm.isSyncPolling());
    pass(100, 1);
    EXPECT_EQ(vm.syncState.rounds, 3);
    EXPECT_EQ(api->peerCalls.size(), 3);
    // After 3 rounds before the pause, 20 visible seconds add 2 more. The 100 hidden seconds cost
    // nothing.
    vm.setWindowVisible(true);
    pass(20, 1);
    EXPECT_EQ(vm.syncState.rounds, 5);
    EXPECT_EQ(vm.peerSyncStates(), (QHash<qint64, bool>{{7, false}}));
}

TEST_F(HostedVMPeerSyncTest, ATunnelThatCameUpWhileWaitingKeepsTheNodeFromConnecting) {
    HostedVM &vm = waiting({makeNode(7, "Home")});
    // This connection came up after the intent was opened, so it is not in the baseline. Its
    // routes are split, which shows that any new connection holds back the automatic connect, not
    // just a full tunnel.
    connectedProfile("Office VPN", std::nullopt, "10.1.0.0/16");
    synced[7] = true;
    // Eleven seconds cover one round.
    pass(11, 1);
    EXPECT_TRUE(wgConnects().isEmpty());
    EXPECT_EQ(logged("[HostedVM] Node#7 synced, but another tunnel became active while waiting; skipping "
                     "automatic connection"),
              1);
    EXPECT_EQ(logged("[HostedVM] Node#7 peer synced"), 1);
    // The wait still ends: the node is synced, and the user can connect it by hand.
    EXPECT_TRUE(vm.peerSyncStates().isEmpty());
    EXPECT_TRUE(vm.syncState.intents.isEmpty());
}

TEST_F(HostedVMPeerSyncTest, ATunnelActiveBeforeTheConnectIsPartOfTheBaseline) {
    shownWith({makeNode(7, "Home")});
    // The same connection as in the test before, but up before the press. The baseline taken at
    // the connect contains it, so it does not count as new.
    connectedProfile("Office VPN", std::nullopt, "10.1.0.0/16");
    HostedVM &vm = HostedVM::shared();
    vm.connectNode(vm.nodes().first());
    pass(1);
    synced[7] = true;
    pass(11, 1);
    EXPECT_EQ(wgConnects(), QStringList{"Home"});
}

TEST_F(HostedVMPeerSyncTest, AnIntentWithoutBaselineConnectsOnlyWhenNothingIsActive) {
    struct Case {
        const char *name;
        bool otherActive;
        bool connects;
    };
    for (const Case &c : {Case{"idle", false, true}, Case{"busy", true, false}}) {
        SharedInstances::resetAll();
        TearDown();
        SetUp();
        HostedVM &vm = shownWith({makeNode(7, "Home")});
        if (c.otherActive)
            connectedProfile("Office VPN", std::nullopt, "10.1.0.0/16");
        // Opens the intent without a connect, so no baseline is recorded. A missing baseline reads
        // as an empty set, and any active connection then counts as new.
        vm.beginPeerSync(7, std::nullopt);
        // beginPeerSync only records the wait; the polling has to be started separately.
        vm.startSyncPollingIfNeeded();
        synced[7] = true;
        pass(11, 1);
        EXPECT_EQ(wgConnects().size(), c.connects ? 1 : 0) << c.name;
    }
}

TEST_F(HostedVMPeerSyncTest, TheTimeOutBannerNeedsAnOpenIntent) {
    HostedVM &vm = waiting({makeNode(7, "Home")});
    pass(300, 1);
    // Clearing the node does not stop the polling by itself, hence the second call.
    vm.clearPeerSync(7);
    vm.stopSyncPollingIfIdle();
    EXPECT_FALSE(vm.isSyncPolling());
    // Together with the first 300 seconds this goes past the 600-second limit, so a poller left
    // running would have shown the banner by now.
    pass(400, 1);
    EXPECT_FALSE(vm.errorMsg()) << vm.errorMsg().value_or(QString()).toStdString();
    EXPECT_EQ(logged("[HostedVM] Sync check timed out; stopping polling"), 0);
}

TEST_F(HostedVMPeerSyncTest, ClearingWithAReplacedIntentChangesNothingAndStoppingWaitsForTheLastNode) {
    HostedVM &vm = waiting({makeNode(3, "A"), makeNode(7, "B")});
    // The id given is not that of the open intent, so the call is ignored. This protects a newer
    // wait from the late end of an older one.
    vm.clearPeerSync(7, QUuid::createUuid());
    EXPECT_EQ(vm.peerSyncStates().size(), 2);
    vm.clearPeerSync(3);
    // Stops the polling only when no node is left, so it may be called after any single removal.
    vm.stopSyncPollingIfIdle();
    EXPECT_TRUE(vm.isSyncPolling()) << "node 7 still waits";
}

TEST_F(HostedVMPeerSyncTest, ARejectedSyncedConfigurationEndsTheWaitWithABanner) {
    HostedVM &vm = waiting({makeNode(7, "Home")});
    synced[7] = true;
    // The answer says synced, but its configuration cannot be parsed.
    api->peerAnswer = [](qint64, const ToviAPI::Body &) {
        return ToviAPI::PeerAddResp{"ok", "p", "not a configuration", true};
    };
    pass(11, 1);
    EXPECT_EQ(logged("[HostedVM] Node#7 synced config rejected: "), 1);
    EXPECT_TRUE(vm.errorMsg());
    EXPECT_EQ(vm.bannerError.source, HostedErrorSource::other());
    // Asking again would not help a node that is already synced, so the wait ends and polling does
    // not repeat the error.
    EXPECT_TRUE(vm.peerSyncStates().isEmpty());
    EXPECT_TRUE(wgConnects().isEmpty());
}

TEST_F(HostedVMPeerSyncTest, AFailedCheckIsLoggedAndTheNodeIsAskedAgain) {
    HostedVM &vm = waiting({makeNode(7, "Home")});
    api->peerAnswer = [](qint64, const ToviAPI::Body &) -> ToviAPI::PeerAddResp {
        throw ToviAPI::ToviAPIError::reqFailed(500, std::nullopt);
    };
    // Two rounds fit into 21 seconds and both fail. A failed check is only logged, because the
    // next round tries again, and the node keeps waiting.
    pass(21, 1);
    EXPECT_EQ(logged("[HostedVM] Sync status check failed for node#7: "), 2);
    EXPECT_FALSE(vm.errorMsg()) << vm.errorMsg().value_or(QString()).toStdString();
    EXPECT_EQ(vm.peerSyncStates(), (QHash<qint64, bool>{{7, false}}));
}

TEST_F(HostedVMPeerSyncTest, ASignOutDuringACheckLeavesNothingPendingAndTheNextSessionStillTimesOut) {
    HostedVM &vm = waiting({makeNode(7, "Home")});
    api->peerDelay = 5;
    // The check starts about 10 seconds into the wait and is answered 5 seconds later, so this
    // point falls between the two.
    pass(12, 1);
    ASSERT_TRUE(vm.syncState.hasPending());
    signOut();
    pass(10, 1);
    // A request left pending would make the next session's rounds be refused, and its wait would
    // then never time out.
    EXPECT_FALSE(vm.syncState.hasPending());
    EXPECT_TRUE(vm.peerSyncStates().isEmpty());
    EXPECT_EQ(logged("[HostedVM] Sync status check failed"), 0);

    api->peerDelay = 0;
    signIn();
    settle();
    vm.setNodes({makeNode(7, "Home")});
    vm.connectNode(vm.nodes().first());
    pass(1);
    // The new session gets the full 60 rounds; the round used before the sign-out does not count
    // against it.
    api->peerCalls.clear();
    pass(601, 1);
    EXPECT_EQ(api->peerCalls.size(), 60);
    EXPECT_EQ(vm.errorMsg(), "Sync timeout, please retry");
}

// The two below need the shared hosted tunnel of WireGuardMgr (its member
// connect) on the fake VPN preferences.
class HostedVMSharedTunnelTest : public HostedVMTest {
protected:
    // The base set-up must run first, as it installs the shared instances. The cast relies on the
    // installed preferences being the fake.
    void SetUp() override {
        HostedVMTest::SetUp();
        prefs = &static_cast<FakeVpnPreferences &>(SharedInstances::get<VpnPreferences>({}));
        // The tunnel service takes every live update of the members.
        prefs->setMessageHandler([](const QString &, const QByteArray &m) -> std::optional<QByteArray> {
            return m.startsWith('\x03') ? std::optional<QByteArray>(QByteArray(1, '\x01')) : std::nullopt;
        });
        // Puts a real VPNMgr in place, so a connect runs through to the fake preferences and ends
        // in a real status in AppState.
        SharedInstances::install<VPNMgr>(std::make_unique<VPNMgr>());
        VPNMgr::shared().start();
    }
    // Gives no value when the node has no connection at all, which is different from a connection
    // with a disconnected status.
    std::optional<VPNStatus> statusOf(qint64 node) {
        const std::optional<VPNConn> c = AppState::shared().conn(node);
        return c ? std::optional<VPNStatus>(c->status) : std::nullopt;
    }
    FakeVpnPreferences *prefs = nullptr;
};

TEST_F(HostedVMSharedTunnelTest, ANodeUnsyncedAtConnectAndInTwoRoundsJoinsAfterTheThirdRound) {
    int asks = 0;
    // Call 1 is the registration, calls 2 and 3 are the rounds at about 10 and 20 seconds, and
    // call 4 at about 30 seconds reports the node as synced.
    api->peerAnswer = [&asks](qint64 nodeId, const ToviAPI::Body &) {
        ++asks; // the connect's registration, two unsynced rounds, then synced
        return ToviAPI::PeerAddResp{"ok", "peer", nodeConf(nodeId), asks >= 4};
    };
    HostedVM &vm = shownWith({makeNode(7, "Home")});
    vm.connectNode(vm.nodes().first());
    pass(25, 0.5);
    EXPECT_EQ(asks, 3);
    // Until the sync is confirmed there must be no connection entry, not even a connecting one.
    EXPECT_FALSE(statusOf(7));
    pass(10, 0.5);
    EXPECT_EQ(asks, 4);
    pass(5, 0.5);
    ASSERT_TRUE(statusOf(7));
    EXPECT_TRUE(statusOf(7)->is(VPNStatus::Kind::connected));
    EXPECT_TRUE(vm.peerSyncStates().isEmpty());
    EXPECT_FALSE(vm.isSyncPolling());
    EXPECT_FALSE(vm.errorMsg()) << vm.errorMsg().value_or(QString()).toStdString();
}

TEST_F(HostedVMSharedTunnelTest, ConnectWhileAnotherNodeIsConnectedAddsTheMemberLive) {
    // Both nodes are SSH only, because a second full tunnel node would be blocked by the first.
    defaults().setValue("tovi.hostedRouteMode.3", "ssh_only");
    defaults().setValue("tovi.hostedRouteMode.7", "ssh_only");
    synced[3] = synced[7] = true;
    HostedVM &vm = shownWith({makeNode(3, "A"), makeNode(7, "B")});
    vm.connectNode(vm.nodes()[0]);
    pass(5, 0.5);
    ASSERT_TRUE(statusOf(3));
    ASSERT_TRUE(statusOf(3)->is(VPNStatus::Kind::connected));
    // Counted once the first node is up, so a restart caused by the second connect would show as a
    // larger number.
    const qsizetype starts = prefs->callsOf("start").size();
    vm.connectNode(vm.nodes()[1]);
    pass(5, 0.5);
    ASSERT_TRUE(statusOf(7));
    EXPECT_TRUE(statusOf(7)->is(VPNStatus::Kind::connected));
    EXPECT_TRUE(statusOf(3)->is(VPNStatus::Kind::connected)) << "the first member stays up";
    EXPECT_EQ(prefs->callsOf("start").size(), starts) << "no restart";
    // An unchanged start count alone could also mean that nothing was sent. The recorded message
    // shows that the new member reached the running tunnel.
    const QList<FakeVpnPreferences::Call> messages = prefs->callsOf("message");
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [](const FakeVpnPreferences::Call &c) { return c.message.startsWith('\x03'); }));
}
