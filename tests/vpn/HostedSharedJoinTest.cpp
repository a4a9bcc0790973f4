// Hosted members joining and leaving the one shared tunnel, on the manual
// clock against the faked tunnel service.
#include "HostedSharedTestSupport.h"

#include "nodes/HostedNodeDefaults.h"
#include "nodes/manage/HostedStoredRegistration.h"
#include "vpn/ProviderReplyDiagnostics.h"
#include "vpn/VPNMgr.h"

using namespace tovi;
using namespace tovi::test;

namespace {

using HostedShared = HostedSharedTest;

TEST_F(HostedShared, TheRecordCarriesSortedUpperCaseIdsAndOnDemandAsAsked) {
    loaded();
    // The save is called directly here, outside a join, with an empty manager already registered
    // under the shared id.
    mgr().managers.insert(WireGuardMgr::hostedSharedProfileId(), std::make_shared<TunnelProviderManager>());
    VPNProfile a = addNode(1), b = addNode(2);
    // The ids are chosen so that the input order, a then b, is the reverse of the sorted one, and
    // both hold hex letters so that a missing upper-casing would show.
    a.id = QUuid::fromString(QStringLiteral("b1000000-0000-4000-8000-000000000000"));
    b.id = QUuid::fromString(QStringLiteral("0f000000-0000-4000-8000-00000000000a"));
    runTask(mgr().saveHostedSharedConfiguration(QStringLiteral("TEXT"), QList<VPNProfile>{a, b}, false), clock());
    EXPECT_EQ(sharedText("hostedProfileIds"),
              QStringLiteral("0F000000-0000-4000-8000-00000000000A,B1000000-0000-4000-8000-000000000000"));
    EXPECT_EQ(sharedText("wgConfig"), QStringLiteral("TEXT"));
    EXPECT_EQ(sharedText("profileId"), QStringLiteral("00000000-0000-4000-8000-000000000001"));
    const TunnelConfiguration c = shared();
    EXPECT_EQ(c.protocol->providerBool("hostedShared"), true);
    EXPECT_EQ(c.protocol->serverAddress, QStringLiteral("Tovi Hosted"));
    // The entries read above, hostedProfileIds, wgConfig, profileId and hostedShared, are the
    // whole provider configuration; one more or less fails here.
    EXPECT_EQ(c.protocol->providerConfiguration.size(), 4);
    EXPECT_EQ(c.localizedDescription, QStringLiteral("WireGuard - Tovi Hosted"));
    EXPECT_TRUE(c.onDemandEnabled);
    EXPECT_EQ(c.onDemandRules.size(), 1);

    // An empty member list is stored as an empty text, and the last argument switches On-Demand
    // off, which also takes its rule out of the record.
    runTask(mgr().saveHostedSharedConfiguration(QStringLiteral("T2"), QList<VPNProfile>{}, false, std::nullopt, false),
            clock());
    EXPECT_EQ(sharedText("hostedProfileIds"), QString());
    EXPECT_FALSE(shared().onDemandEnabled);
    EXPECT_TRUE(shared().onDemandRules.isEmpty());

    // Read back: any letter case, empty and malformed pieces skipped.
    TunnelProviderProtocol p = *mgr().managers.value(WireGuardMgr::hostedSharedProfileId())->protocolConfiguration();
    // Split at the commas this gives five pieces, of which only the third is an id. The edit is
    // made on a copy, so it counts only once it is set on the manager again.
    p.providerConfiguration.insert("hostedProfileIds", QStringLiteral(",nonsense,") + uuidText(a.id).toLower() + ",,");
    mgr().managers.value(WireGuardMgr::hostedSharedProfileId())->setProtocolConfiguration(p);
    EXPECT_TRUE(mgr().hostedSharedContains(a.id));
    EXPECT_FALSE(mgr().hostedSharedContains(b.id));
    EXPECT_EQ(mgr().storedHostedMemberIds(), QList<QUuid>{a.id});
    // With no shared manager the queries answer with false or nothing instead of failing.
    mgr().managers.remove(WireGuardMgr::hostedSharedProfileId());
    EXPECT_FALSE(mgr().hostedSharedContains(a.id));
    EXPECT_FALSE(mgr().hostedSharedStoredConfig());
    EXPECT_FALSE(mgr().hostedSharedRoutesFullTunnel());
}

// All four profiles start out connected and admitted with the current key. Then b, c and d each
// lose one condition, so that each condition is seen to exclude a profile by itself.
TEST_F(HostedShared, TheMemberSetCountsAdmittedLiveMembersUnderTheCurrentKey) {
    loaded();
    const VPNProfile a = addNode(1), b = addNode(2), c = addNode(3), d = addNode(4);
    for (const VPNProfile &p : {a, b, c, d}) {
        mgr().profiles.insert(p.id, p);
        mgr().statuses.insert(p.id, VPNConnStatus::connected);
        mgr().hostedMembership.admittedKeys.insert(p.id, deviceKey);
    }
    mgr().statuses.insert(b.id, VPNConnStatus::disconnecting);
    HostedSharedCoordinator::shared().markDeleted(c.id);
    // Replaces the entry made in the loop. A profile admitted under an older key is not counted,
    // even though it reads connected.
    mgr().hostedMembership.admittedKeys.insert(d.id, QStringLiteral("older"));
    QList<QUuid> ids;
    for (const VPNProfile &p : mgr().hostedSharedMembers())
        ids << p.id;
    EXPECT_EQ(ids, QList<QUuid>{a.id});
    // The id passed in is left out of the result, which gives the members that would remain
    // without it.
    EXPECT_TRUE(mgr().hostedSharedMembers(a.id).isEmpty());
    EXPECT_TRUE(mgr().hostedMembersAllConnected());
    mgr().manualDisconnects.insert(b.id); // in use, though no member
    EXPECT_FALSE(mgr().hostedMembersAllConnected());
}

// In the operation lists save+od is a save with On-Demand on and save-od one with it off. A first
// join has no running tunnel to update, so it saves, loads the saved record and starts.
TEST_F(HostedShared, FirstMemberSavesAndStartsTheSharedTunnelWithItsTimeoutOnTheSharedId) {
    loaded();
    const VPNProfile a = addNode(1);
    join(a);
    EXPECT_EQ(sharedOps(), (QStringList{"save+od", "load", "start"}));
    EXPECT_EQ(sharedStatus(), VpnStatus::connected);
    EXPECT_EQ(statusOf(a.id), VPNConnStatus::connected);
    EXPECT_EQ(recordOf(a.id), VPNStatus::Kind::connected);
    EXPECT_EQ(sharedText("hostedProfileIds"), uuidText(a.id));
    EXPECT_TRUE(sharedText("wgConfig").contains(nodeKey(1)));
    EXPECT_EQ(mgr().hostedMembership.admittedKeys.value(a.id), deviceKey);
    // The private key goes into the shared configuration only; the profile kept in storage must
    // stay without it.
    EXPECT_FALSE(ProfileStorage::shared().profile(a.id)->rawConfig.contains("PrivateKey"));
    EXPECT_FALSE(mgr().connTimeoutTimers.contains(WireGuardMgr::hostedSharedProfileId())) << "cancelled once connected";
    EXPECT_EQ(logCount("Saved hosted shared WireGuard configuration"), 1);
    // Neither the configuration's key name nor a private key line may reach the app's log on the
    // way through a join.
    for (const QString &m : appMessages())
        EXPECT_FALSE(m.contains("wgConfig") || m.contains("PrivateKey")) << m.toStdString();
}

// The join by the shared tunnel's state and whether the new member changes
// the default route.
TEST_F(HostedShared, JoinTable) {
    struct Case {
        const char *name;
        VpnStatus status;
        // Whether the first and the second member route everything through the tunnel. Only a full
        // member joining a split one adds a default route; a split member joining a full one
        // leaves it as it was.
        bool firstFull, secondFull;
        // A restart shows as save+od, save-od, stop, save+od, load, start. The new configuration
        // is saved first, then On-Demand goes off so that it does not bring the tunnel back during
        // the stop, and it is on again with the save before the start.
        QStringList ops;
        VPNConnStatus second;
        bool firstStays = true; // a tunnel going down takes its members along
    };
    const QList<Case> cases{
        {"connected, same route: live update", VpnStatus::connected, false, false, {"save+od", "message"},
         VPNConnStatus::connected},
        {"connected, full joins split: restart", VpnStatus::connected, false, true,
         {"save+od", "save-od", "stop", "save+od", "load", "start"}, VPNConnStatus::connected},
        {"connected, split joins full: live update", VpnStatus::connected, true, false, {"save+od", "message"},
         VPNConnStatus::connected},
        {"connecting: refresh pending, sent once connected", VpnStatus::connecting, false, false, {"save+od", "message"},
         VPNConnStatus::connected},
        {"disconnecting: saved and started", VpnStatus::disconnecting, false, false, {"save+od", "load", "start"},
         VPNConnStatus::connected, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh fixture. Tearing down first keeps the pairs balanced, as the
        // framework has already called SetUp before the body and calls TearDown after the last
        // case.
        TearDown();
        SetUp();
        loaded();
        // The second argument of addNode asks for a split tunnel, hence the negation.
        const VPNProfile a = addNode(1, !c.firstFull), b = addNode(2, !c.secondFull);
        join(a);
        ASSERT_EQ(statusOf(a.id), VPNConnStatus::connected);
        // The first member has joined normally by now; the state under test is forced on the
        // tunnel afterwards.
        if (c.status == VpnStatus::connecting) {
            fake->setStartMode(FakeVpnPreferences::StartMode::stayConnecting);
            fake->setStatus(sharedId(), VpnStatus::connecting);
        } else if (c.status == VpnStatus::disconnecting) {
            fake->setStopMode(FakeVpnPreferences::StopMode::stayDisconnecting);
            mgr().managers.value(WireGuardMgr::hostedSharedProfileId())->setOnDemandEnabled(false);
            fake->stopTunnel(sharedId());
        }
        settle();
        // Drops the first member's operations, so the lists compared below hold the second join
        // alone.
        fake->clearCalls();
        join(b);
        // A tunnel that is still connecting is not sent the update. The join saves and sets the
        // pending flag, and the change to connected then sends exactly one message and clears the
        // flag.
        if (c.status == VpnStatus::connecting) {
            EXPECT_TRUE(mgr().hostedPendingConfigRefresh);
            EXPECT_EQ(sharedOps(), QStringList{"save+od"});
            fake->setStatus(sharedId(), VpnStatus::connected);
            settle();
            ASSERT_TRUE(runUntil([&] { return updates().size() == 1; }, 1));
            EXPECT_FALSE(mgr().hostedPendingConfigRefresh);
        }
        settle();
        EXPECT_EQ(sharedOps(), c.ops);
        EXPECT_EQ(statusOf(b.id), c.second);
        if (c.firstStays)
            EXPECT_EQ(statusOf(a.id), VPNConnStatus::connected);
        else
            EXPECT_NE(statusOf(a.id), VPNConnStatus::connected) << "its peer is not in the configuration";
        // A tunnel caught going down is started for b alone, so the record must not list a any
        // more.
        EXPECT_EQ(sharedText("hostedProfileIds"), c.firstStays ? idsText({a.id, b.id}) : uuidText(b.id));
        EXPECT_EQ(sharedStatus(), VpnStatus::connected);
        EXPECT_FALSE(mgr().isRestartingHostedShared);
    }
}

TEST_F(HostedShared, ALiveUpdateCarriesTheWholeConfigurationAndTheRecordStaysOne) {
    loaded();
    const VPNProfile a = addNode(1), b = addNode(2);
    join(a);
    join(b);
    ASSERT_EQ(updates().size(), 1);
    // One byte precedes the text in an update message. What follows equals the saved
    // configuration, so the tunnel is given the full set of peers and not just the one that
    // changed.
    EXPECT_EQ(updates().first().mid(1), sharedText("wgConfig").toUtf8());
    // Counts stored records that carry the shared profile id. The second join has to rewrite the
    // existing record, not add another beside it.
    int sentinels = 0;
    for (const TunnelConfiguration &c : fake->stored())
        sentinels += c.protocol && c.protocol->providerString("profileId") == uuidText(WireGuardMgr::hostedSharedProfileId());
    EXPECT_EQ(sentinels, 1);
    // A Connect of a member already in: nothing but its state.
    fake->clearCalls();
    join(a);
    EXPECT_TRUE(sharedOps().isEmpty());
    EXPECT_EQ(logCount("Hosted profile already active; skipping duplicate connection: Node 1"), 1);
}

// Members registering in parallel: the first one's join is no "other
// tunnel" for the second, and vice versa.
TEST_F(HostedShared, TwoNodesConnectedOneAfterTheOtherBothJoin) {
    loaded();
    const VPNProfile a = addNode(1), b = addNode(2);
    // The server answers after 2 s and the second connect starts at 1 s. The first member
    // therefore joins at about 2 s, while the second is still registering until about 3 s.
    api->peerDelay = 2;
    const auto first = startConnect(a);
    advance(1);
    settle();
    const auto second = startConnect(b);
    ASSERT_TRUE(runUntil([&] { return *first && *second; }));
    settle();
    EXPECT_EQ(statusOf(a.id), VPNConnStatus::connected);
    EXPECT_EQ(statusOf(b.id), VPNConnStatus::connected);
    EXPECT_FALSE(mgr().errorMsg());
    EXPECT_EQ(logCount("Hosted peer synced, but another tunnel became active"), 0);
    EXPECT_EQ(sharedText("hostedProfileIds"), idsText({a.id, b.id}));
}

// Counterpart of the test before: the tunnel that comes up during the 2 s registration belongs to
// an ordinary profile, so the check after the registration does end the connect.
TEST_F(HostedShared, AnOrdinaryTunnelComingUpMeanwhileStillEndsTheConnect) {
    loaded();
    const VPNProfile a = addNode(1);
    VPNProfile plain = addProfile("Plain");
    api->peerDelay = 2;
    const auto done = startConnect(a);
    advance(1);
    app().startConn(plain);
    ASSERT_TRUE(runUntil([&] { return *done; }));
    EXPECT_EQ(mgr().errorMsg(), QStringLiteral("Please check network and retry"));
    EXPECT_EQ(statusOf(a.id), VPNConnStatus::disconnected);
    EXPECT_FALSE(recordOf(a.id));
}

// WireGuard assigns an address range to one peer of an interface, so two members with a default
// route cannot share the tunnel. The single peer call is the one a made for itself.
TEST_F(HostedShared, FullTunnelMembersAreKeptApart) {
    loaded();
    const VPNProfile a = addNode(1, false), b = addNode(2, false);
    join(a);
    fake->clearCalls();
    join(b);
    EXPECT_EQ(mgr().errorMsg(), QStringLiteral("Another full tunnel VPN is already connected. Please disconnect it first."));
    EXPECT_FALSE(recordOf(b.id));
    EXPECT_TRUE(api->peerCalls.size() == 1) << "refused before registering";
    EXPECT_TRUE(sharedOps().isEmpty());
}

// ---- the live update's reply

TEST_F(HostedShared, LiveUpdateReplies) {
    struct Case {
        const char *name;
        // No value stands for a provider that did not answer, which is different from an empty
        // answer. In failure, no value means that the update is accepted.
        std::optional<QByteArray> reply;
        std::optional<QString> failure;
    };
    // The first byte decides: 1 is success whatever follows, 0 is a failure with the trimmed rest
    // as its text, or a general text if the rest is empty or not UTF-8. Replies with a zero byte
    // are built with an explicit length, since a plain C string would end at that byte.
    const QList<Case> cases{
        {"0x01", QByteArray(1, '\x01'), std::nullopt},
        {"0x01 and text", QByteArray("\x01whatever"), std::nullopt},
        {"0x00 with text", QByteArray("\x00  peer set refused\n", 20), QStringLiteral("peer set refused")},
        {"0x00 alone", QByteArray(1, '\x00'), QStringLiteral("Configuration update failed")},
        {"empty", QByteArray(), QStringLiteral("Configuration update failed")},
        {"non-UTF-8 tail", QByteArray("\x00\xff\xfe", 3), QStringLiteral("Configuration update failed")},
        {"no reply", std::nullopt, QStringLiteral("Configuration update failed")},
    };
    loaded();
    const VPNProfile a = addNode(1);
    join(a);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        updateReply = c.reply;
        std::optional<QString> failure;
        try {
            runTask(mgr()._sendHostedUpdate(sharedText("wgConfig")), clock(), 5);
        } catch (const Error &e) {
            failure = e.message();
            EXPECT_EQ(e.domain(), QStringLiteral("app.tovi.wireguard"));
        }
        EXPECT_EQ(failure, c.failure);
    }
    settle();
    const QString missing = QStringLiteral("[ProviderIPC] Hosted WireGuard live update reply missing (IPC rejected or provider did not answer)");
    // Of all the replies above only the absent one writes this line; an empty or refusing reply
    // fails without it.
    EXPECT_EQ(appMessages().count(missing), 1);
    // updateReply still has no value from the last case, so this is a second missing answer. The
    // error itself was checked above; what matters is that the log does not grow.
    try {
        runTask(mgr()._sendHostedUpdate(QStringLiteral("x")), clock(), 5);
    } catch (const Error &) {
    }
    settle();
    EXPECT_EQ(appMessages().count(missing), 1) << "once per 300 s";
    // Without a shared manager only.
    mgr().managers.remove(WireGuardMgr::hostedSharedProfileId());
    EXPECT_THROW(
        {
            try {
                // The message is checked inside, then the error is thrown on, because EXPECT_THROW
                // sees only the type and needs the exception to leave the block.
                runTask(mgr()._sendHostedUpdate(QStringLiteral("x")), clock(), 5);
            } catch (const Error &e) {
                EXPECT_EQ(e.message(), QStringLiteral("VPN extension not responding"));
                throw;
            }
        },
        Error);
}

TEST_F(HostedShared, AFailedLiveUpdateRestartsAndAFailedRestartRollsBack) {
    loaded();
    const VPNProfile a = addNode(1), b = addNode(2), c = addNode(3);
    join(a);
    // A zero byte and a text: the provider refuses the live update. This reply stays set for the
    // rest of the test, so the join of c is driven into a restart as well.
    updateReply = QByteArray("\x00nope", 5);
    fake->clearCalls();
    join(b);
    // The first save and the message are the attempted live update; the remaining six operations
    // are the restart that takes its place.
    EXPECT_EQ(sharedOps(), (QStringList{"save+od", "message", "save+od", "save-od", "stop", "save+od", "load", "start"}));
    EXPECT_EQ(statusOf(b.id), VPNConnStatus::connected);
    EXPECT_EQ(logCount("Hosted shared WireGuard live update failed; restarting shared tunnel to apply configuration: "), 1);

    fake->clearCalls();
    // Only one start is made to fail. The restart for c uses it up, and the start made by the
    // rollback goes through.
    fake->failNext("start", vpnerr::make(vpnerr::connectionFailed, QStringLiteral("refused")));
    fake->setOnDemandKeepsUp(false); // the restart's own start decides
    join(c);
    EXPECT_EQ(logCount("Failed to restart hosted shared WireGuard with configuration: "), 1);
    EXPECT_EQ(logCount("Rolled back hosted shared WireGuard configuration"), 1);
    EXPECT_EQ(mgr().errorMsg(), QStringLiteral("Connection failed: refused"));
    EXPECT_FALSE(recordOf(c.id));
    // The record is back to the two earlier members, and both read connected again although the
    // tunnel went down in between.
    EXPECT_EQ(sharedText("hostedProfileIds"), idsText({a.id, b.id}));
    EXPECT_EQ(sharedStatus(), VpnStatus::connected);
    EXPECT_EQ(statusOf(a.id), VPNConnStatus::connected);
    EXPECT_EQ(statusOf(b.id), VPNConnStatus::connected);
}

// Undoing the join of the only member leaves nobody to carry: the tunnel is
// stopped with On-Demand off, unless the attempt is no longer current.
TEST_F(HostedShared, TheRollbackOfTheOnlyMemberStopsTheTunnel) {
    for (const bool current : {true, false}) {
        SCOPED_TRACE(current ? "attempt current" : "attempt overtaken");
        TearDown();
        SetUp();
        loaded();
        const VPNProfile a = addNode(1);
        join(a);
        fake->setOnDemandKeepsUp(false);
        // Taken while the attempt is current. Invalidating the gate afterwards makes this same
        // lease outdated, which is all that differs between the two rounds.
        const ConnectLease attempt = lease(a.id);
        if (!current)
            gate().invalidate(a.id);
        fake->clearCalls();
        runTask(mgr().rollbackHostedShared(a.id, attempt), clock());
        settle();
        // An overtaken attempt must not touch the tunnel: no operation, still connected, On-Demand
        // still on.
        EXPECT_EQ(sharedOps(), current ? (QStringList{"save-od", "stop"}) : QStringList{});
        EXPECT_EQ(sharedStatus(), current ? VpnStatus::disconnected : VpnStatus::connected);
        EXPECT_EQ(shared().onDemandEnabled, !current);
        // Zero in both rounds, as that line belongs to a rollback that restores a configuration
        // for remaining members.
        EXPECT_EQ(logCount("Rolled back hosted shared WireGuard configuration"), 0);
    }
}

// The shared tunnel that stays connecting is given up after 30 s, on its
// own id: the provider is probed, the error shown, the tunnel stopped with
// On-Demand off and its members cleared.
TEST_F(HostedShared, TheSharedTunnelTimesOutAfterThirtySeconds) {
    loaded();
    const VPNProfile a = addNode(1);
    fake->setStartMode(FakeVpnPreferences::StartMode::stayConnecting);
    fake->setOnDemandKeepsUp(false);
    join(a);
    ASSERT_EQ(statusOf(a.id), VPNConnStatus::connecting);
    fake->clearCalls();
    // The limit is approached from both sides: nothing has happened at 29.9 s, not even the probe,
    // and at 30.1 s the timeout is due.
    advance(29.9);
    settle();
    EXPECT_EQ(statusOf(a.id), VPNConnStatus::connecting);
    EXPECT_TRUE(fake->calls().isEmpty());
    advance(0.2);
    ASSERT_TRUE(runUntil([&] { return statusOf(a.id) == VPNConnStatus::disconnected; }, 2));
    settle();
    const QList<FakeVpnPreferences::Call> probes = fake->callsOf("message");
    ASSERT_EQ(probes.size(), 1);
    EXPECT_EQ(probes[0].message, WireGuardMgr::timeoutProbeMessage());
    EXPECT_EQ(probes[0].id, sharedId());
    EXPECT_EQ(mgr().errorMsg(), VPNMgr::connectTimeoutText(true, QStringLiteral("WireGuard"), 30));
    // The probe is a message call too, but sharedOps does not list it, so only the save with
    // On-Demand off and the stop appear.
    EXPECT_EQ(sharedOps(), (QStringList{"save-od", "stop"}));
    EXPECT_FALSE(recordOf(a.id));
    EXPECT_FALSE(mgr().isRestartingHostedShared);
}

// The device key rotates after the member registered and before its join:
// it registers once more with the new key; a second rotation fails the
// connect.
TEST_F(HostedShared, AKeyRotatedBeforeTheJoinRegistersOnceMore) {
    for (const int rotations : {1, 2}) {
        SCOPED_TRACE(rotations);
        TearDown();
        SetUp();
        loaded();
        const VPNProfile a = addNode(1);
        // Holds the queue, so the join waits while the key changes.
        auto holding = std::make_shared<bool>(false);
        // Puts an operation into the coordinator's queue that keeps its turn, looking every 0.05
        // s, until the flag is cleared. The flag is shared because the queued operation and the
        // API answer both outlive this scope's statements.
        const auto hold = [this, holding] {
            *holding = true;
            launch(HostedSharedCoordinator::shared().enqueue([holding]() -> QCoro::Task<void> {
                while (*holding)
                    co_await Clock::shared().sleep(0.05);
            }));
        };
        api->peerAnswer = [this, hold, rotations](qint64 node, const ToviAPI::Body &) {
            // The call being answered is already counted. With one rotation the first registration
            // (1 <= 1) blocks the queue and the second (2 <= 1) does not, so the second join can
            // go through.
            if (api->peerCalls.size() <= rotations)
                hold();
            return ToviAPI::PeerAddResp{QStringLiteral("ok"), QStringLiteral("peer"), nodeConf(node), true};
        };
        const auto done = startConnect(a);
        for (int n = 1; n <= rotations; ++n) {
            // One waiting operation is the join itself, held behind the blocker. Only at that
            // point is the registration done and the key not yet used, so the rotation falls
            // exactly between the two.
            ASSERT_TRUE(runUntil([&] { return api->peerCalls.size() == n && HostedSharedCoordinator::shared().waiting() == 1; }, 5));
            ASSERT_TRUE(rotateHostedDeviceKey(*hostedDevicePublicKey()));
            *holding = false;
        }
        ASSERT_TRUE(runUntil([&] { return *done; }, 10));
        settle();
        // Once in both rounds: the second rotation does not lead to a third registration but ends
        // the connect.
        EXPECT_EQ(logCount("Hosted device key rotated before applying the shared configuration; registering again: node#1"), 1);
        if (rotations == 1) {
            EXPECT_EQ(api->peerCalls.size(), 2);
            // The new registration must carry the new public key, and the saved configuration the
            // private key that belongs to it; a mix of old and new would give a peer the server
            // does not know.
            EXPECT_EQ(api->peerCalls[1].body.value(QStringLiteral("client_pk")), *hostedDevicePublicKey());
            EXPECT_EQ(statusOf(a.id), VPNConnStatus::connected);
            EXPECT_EQ(interfacePrivateKey(sharedText("wgConfig")), hostedDevicePrivateKey());
        } else {
            EXPECT_EQ(mgr().errorMsg(), QStringLiteral("Connection failed: Please check network and retry"));
            EXPECT_FALSE(recordOf(a.id));
            EXPECT_TRUE(fake->stored().isEmpty()) << "nothing joined";
        }
    }
}

// A connect whose registration fails while the running tunnel already
// carries the member restores it instead of failing, but only when its peer
// really runs there.
TEST_F(HostedShared, AFailedReconnectOfAMemberTheTunnelCarriesRestoresIt) {
    struct Case {
        const char *name;
        bool peerRuns;
        bool tunnelRuns;
    };
    const Case cases[] = {
        {"listed and running", true, true},
        {"listed, its peer gone", false, true},
        {"listed, the tunnel down", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto [a, b] = twoJoinedAfresh();
        // Its removal fails before the save: the tunnel keeps its peer.
        fake->failNext("save", vpnerr::make(vpnerr::connectionFailed, QStringLiteral("refused")));
        // The failed save leaves a disconnected in the app while the running tunnel still has its
        // peer, which is the starting point all three cases share.
        leave(a);
        ASSERT_FALSE(recordOf(a.id));
        ASSERT_EQ(mgr().errorMsg(), QStringLiteral("Disconnect failed: refused"));
        // Takes a's peer out of the running tunnel while the record goes on listing it.
        if (!c.peerRuns)
            runOnly({b});
        if (!c.tunnelRuns) {
            fake->setOnDemandKeepsUp(false);
            fake->stopTunnel(sharedId());
            settle();
        }
        // What a reload from the service gives: the record still lists it,
        // and its key admitted by the rebuild from that record.
        mgr().managers.value(WireGuardMgr::hostedSharedProfileId())->setProtocolConfiguration(shared().protocol);
        ASSERT_TRUE(mgr().hostedSharedContains(a.id));
        mgr().hostedMembership.admittedKeys.insert(a.id, deviceKey);
        // Without its stored registration the connect has to ask the server, whose answer is then
        // a failure.
        removeStoredRegistration(1, defaults());
        api->peerAnswer = [](qint64, const ToviAPI::Body &) -> ToviAPI::PeerAddResp {
            throw ToviAPI::ToviAPIError::reqFailed(500, QStringLiteral("server_busy"));
        };
        join(a);
        // Being listed in the record is true in all three cases and is not enough; the peer has to
        // be running in a tunnel that is up.
        const bool restored = c.peerRuns && c.tunnelRuns;
        EXPECT_EQ(logCount("Shared tunnel still active and contains this peer; restoring connection state: Node 1"),
                  restored ? 1 : 0);
        EXPECT_EQ(statusOf(a.id) == VPNConnStatus::connected, restored);
        EXPECT_EQ(mgr().errorMsg().has_value(), !restored);
        // The failed registration is logged in every case, also where the connection is then
        // restored and no error is shown.
        EXPECT_EQ(logCount("Hosted WireGuard connection failed: "), 1);
    }
}

TEST_F(HostedShared, AStartRefusedTwiceIsReportedOnceRebuiltWithOneSharedConfiguration) {
    loaded();
    const VPNProfile a = addNode(1);
    fake->setOnDemandKeepsUp(false);
    // The two failures are used up in order: the first start leads to a rebuild of the
    // configuration, the second ends the connect, and its text is the one shown.
    fake->failNext("start", vpnerr::make(vpnerr::connectionFailed, QStringLiteral("first")));
    fake->failNext("start", vpnerr::make(vpnerr::connectionFailed, QStringLiteral("second")));
    join(a);
    EXPECT_EQ(logCount("Hosted shared tunnel failed to start; rebuilding configuration: "), 1);
    EXPECT_EQ(mgr().errorMsg(), QStringLiteral("Connection failed: second"));
    EXPECT_FALSE(recordOf(a.id));
    EXPECT_EQ(fake->callsOf("start").size(), 2);
    // The rebuild must replace the shared record; leaving the old one beside the new would give
    // two.
    EXPECT_LE(fake->stored().size(), 1);
}

// ---- disconnects

TEST_F(HostedShared, OneMemberLeavesLiveTheLastStopsTheTunnelWithOnDemandOff) {
    loaded();
    const VPNProfile a = addNode(1), b = addNode(2);
    join(a);
    join(b);
    fake->clearCalls();
    leave(a);
    // The record without a is saved first and then sent to the running tunnel, so b keeps its
    // connection without a restart.
    EXPECT_EQ(sharedOps(), (QStringList{"save+od", "message"}));
    EXPECT_EQ(statusOf(a.id), VPNConnStatus::disconnected);
    EXPECT_FALSE(recordOf(a.id));
    EXPECT_EQ(statusOf(b.id), VPNConnStatus::connected);
    EXPECT_EQ(sharedText("hostedProfileIds"), uuidText(b.id));

    fake->clearCalls();
    leave(b);
    // With nobody left there is no update to send. On-Demand is switched off before the stop,
    // otherwise it could bring the tunnel up again.
    EXPECT_EQ(sharedOps(), (QStringList{"save-od", "stop"}));
    EXPECT_EQ(sharedStatus(), VpnStatus::disconnected);
    EXPECT_FALSE(shared().onDemandEnabled);
    EXPECT_EQ(statusOf(b.id), VPNConnStatus::disconnected);
    EXPECT_FALSE(recordOf(b.id));
    EXPECT_TRUE(mgr().hostedSharedContains(b.id)) << "the record keeps the last member until the next join";
}

// b is the one member with a default route. Its leaving changes the routes of the tunnel, which a
// live update is not used for, so a goes through a restart.
TEST_F(HostedShared, TheOnlyFullTunnelMemberLeavingRestartsForTheOthers) {
    loaded();
    const VPNProfile a = addNode(1), b = addNode(2, false);
    join(a);
    join(b);
    fake->clearCalls();
    leave(b);
    EXPECT_EQ(logCount("Hosted shared WireGuard default route changed; restarting shared tunnel for remaining peers"), 1);
    EXPECT_EQ(sharedOps(), (QStringList{"save+od", "save-od", "stop", "save+od", "load", "start"}));
    runUntil([&] { return statusOf(a.id) == VPNConnStatus::connected; }, 2);
    EXPECT_EQ(statusOf(a.id), VPNConnStatus::connected);
    EXPECT_FALSE(recordOf(b.id));
}

// A member's stop waits its turn behind the shared tunnel's other work, but
// reads Disconnecting... from the click, from its card or "Disconnect All".
TEST_F(HostedShared, AMemberStopQueuedBehindOtherWorkReadsDisconnectingAtOnce) {
    // Both ways to stop take the id so that the loop can treat them alike; Disconnect All has no
    // use for it.
    const QList<std::pair<const char *, std::function<QCoro::Task<void>(const QUuid &)>>> clicks{
        {"the member's Disconnect", [this](const QUuid &id) { return mgr().disconnect(id, true); }},
        {"Disconnect All", [this](const QUuid &) { return mgr().disconnectAll(); }},
    };
    for (const auto &[name, click] : clicks) {
        SCOPED_TRACE(name);
        const auto [a, b] = twoJoinedAfresh();
        // Slow service calls keep b's removal at the head of the queue, so that a's stop is really
        // waiting when its state is read.
        fake->setLatency(5);
        launch(mgr().disconnect(b.id, true));
        // Read straight after the launch, before the clock has moved: the state must not depend on
        // the queue getting anywhere.
        ASSERT_EQ(recordOf(b.id), VPNStatus::Kind::disconnecting);
        launch(click(a.id)); // queued behind b's removal, whose save takes 5 s
        EXPECT_EQ(recordOf(a.id), VPNStatus::Kind::disconnecting);
        EXPECT_EQ(recordOf(b.id), VPNStatus::Kind::disconnecting);
        runUntil([&] { return !recordOf(a.id) && !recordOf(b.id) && sharedStatus() == VpnStatus::disconnected; }, 30);
        EXPECT_FALSE(recordOf(a.id));
        EXPECT_FALSE(recordOf(b.id));
        EXPECT_EQ(sharedStatus(), VpnStatus::disconnected);
        EXPECT_FALSE(shared().onDemandEnabled);
        fake->setLatency(0);
    }
}

// What is reported when a member's removal fails, and what the others keep.
TEST_F(HostedShared, RemovalFailuresAreReportedAndTheOthersKeepTheirTunnel) {
    struct Case {
        const char *name;
        bool saveFails;
        bool updateFails;
        bool restartFails;
        QStringList lines;
        // No value means that nothing is shown to the user, as when the restart makes up for the
        // refused live update.
        std::optional<QString> error;
        bool peerGone;
    };
    const QList<Case> cases{
        {"save refused", true, false, false, {"Hosted peer removal failed: "}, "Disconnect failed: refused", false},
        {"live update refused, restart carries the others", false, true, false,
         {"Live update after hosted peer removal failed; restarting shared tunnel for remaining peers: "}, std::nullopt, true},
        {"live update and restart refused", false, true, true,
         {"Live update after hosted peer removal failed; restarting shared tunnel for remaining peers: ",
          "Hosted peer removal failed: "},
         "Disconnect failed: refused", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto [a, b] = twoJoinedAfresh();
        fake->setOnDemandKeepsUp(false);
        const Error refused = vpnerr::make(vpnerr::connectionFailed, QStringLiteral("refused"));
        if (c.saveFails)
            fake->failNext("save", refused);
        if (c.updateFails)
            updateReply = QByteArray("\x00no", 3);
        if (c.restartFails)
            fake->failNext("start", refused);
        leave(a);
        // Waits only in the case where a restart is expected to bring b back; in the other two the
        // condition is true at once.
        runUntil([&] { return !c.updateFails || c.restartFails || statusOf(b.id) == VPNConnStatus::connected; }, 5);
        for (const QString &line : c.lines)
            EXPECT_EQ(logCount(line), 1) << line.toStdString();
        EXPECT_EQ(mgr().errorMsg(), c.error);
        EXPECT_FALSE(recordOf(a.id)) << "disconnected in the app whatever failed";
        EXPECT_EQ(statusOf(a.id), VPNConnStatus::disconnected);
        // a's peer keeps running only where the save was refused, since the tunnel was then never
        // told of the change. After a successful restart it is left out, and after a failed one
        // there is no tunnel.
        EXPECT_EQ(runningPeers().contains(nodeKey(1)), !c.peerGone && !c.restartFails);
        if (!c.restartFails)
            EXPECT_EQ(statusOf(b.id), VPNConnStatus::connected);
    }
}

// A join whose restart is called off after the tunnel went down: the
// others get it back, with On-Demand on.
TEST_F(HostedShared, AJoinCancelledDuringTheRestartsStopWaitRollsBackForTheOthers) {
    loaded();
    const VPNProfile a = addNode(1), b = addNode(2, false);
    join(a);
    // b brings a default route, so its join needs a restart. A stop that does not complete holds
    // that restart in its wait, which is where the cancel has to arrive.
    fake->setStopMode(FakeVpnPreferences::StopMode::stayDisconnecting);
    const auto done = startConnect(b);
    ASSERT_TRUE(runUntil([&] { return fake->callsOf("stop").size() == 1; }, 5));
    launch(mgr().disconnect(b.id, true)); // queued behind the join
    advance(0.5);
    // Ends the stop wait 0.5 s in, well before it would give up. The restart then finds its
    // attempt cancelled with the tunnel down, so the rollback has to start it again for a.
    fake->setStatus(sharedId(), VpnStatus::disconnected);
    fake->setStopMode(FakeVpnPreferences::StopMode::disconnect);
    ASSERT_TRUE(runUntil([&] { return *done; }, 10));
    runUntil([&] { return statusOf(a.id) == VPNConnStatus::connected && sharedStatus() == VpnStatus::connected; }, 5);
    EXPECT_EQ(logCount("Hosted WireGuard connection cancelled: Node 2"), 1);
    EXPECT_EQ(logCount("Rolled back hosted shared WireGuard configuration"), 1);
    EXPECT_EQ(sharedStatus(), VpnStatus::connected);
    EXPECT_TRUE(shared().onDemandEnabled);
    EXPECT_EQ(sharedText("hostedProfileIds"), uuidText(a.id));
    EXPECT_EQ(statusOf(a.id), VPNConnStatus::connected);
    EXPECT_FALSE(recordOf(b.id));
}

TEST_F(HostedShared, AStopThatNeverEndsFailsTheRestartAfterFiveSeconds) {
    loaded();
    const VPNProfile a = addNode(1), b = addNode(2, false);
    join(a);
    fake->setStopMode(FakeVpnPreferences::StopMode::stayDisconnecting);
    const double before = clock().monotonicSeconds();
    join(b);
    // The lower bound sits a little under the 5 s limit to allow for the clock's steps.
    EXPECT_GE(clock().monotonicSeconds() - before, 4.9);
    EXPECT_EQ(mgr().errorMsg(), QStringLiteral("Connection failed: Previous VPN is still disconnecting. Please try again."));
    EXPECT_FALSE(recordOf(b.id));
    // The restarting flag has to be cleared on the failing path too, or the app would go on
    // believing that a restart is under way.
    EXPECT_FALSE(mgr().isRestartingHostedShared);
}

TEST_F(HostedShared, StopWaitReadsEveryHundredMilliseconds) {
    loaded();
    const VPNProfile a = addNode(1);
    join(a);
    const WireGuardMgr::Manager m = mgr().managers.value(WireGuardMgr::hostedSharedProfileId());
    fake->setStopMode(FakeVpnPreferences::StopMode::stayDisconnecting);
    m->setOnDemandEnabled(false);
    fake->stopTunnel(sharedId());
    double start = clock().monotonicSeconds();
    // The tunnel goes down 0.3 s into the wait. A poll can notice that up to one 0.1 s interval
    // late, which the tolerance of 0.12 s covers.
    Clock::shared().after(0.3, [this] { fake->setStatus(sharedId(), VpnStatus::disconnected); });
    runTask(mgr().waitForHostedSharedStop(m), clock(), 10, 0.01);
    EXPECT_NEAR(clock().monotonicSeconds() - start, 0.3, 0.12);
    start = clock().monotonicSeconds();
    runTask(mgr().waitForHostedSharedStop(m), clock(), 10, 0.01);
    EXPECT_LT(clock().monotonicSeconds() - start, 0.02) << "already down: no sleep";
}

TEST_F(HostedShared, DefaultRouteTest) {
    const VPNProfile split = addNode(1), full = addNode(2, false);
    VPNProfile v4 = split;
    // Narrows the case to the IPv4 default route alone. Had the text not been found, replace would
    // change nothing and the last expectation would fail.
    v4.rawConfig.replace("AllowedIPs = 10.0.1.1/32", "AllowedIPs = 0.0.0.0/0");
    EXPECT_FALSE(WireGuardMgr::hasDefaultRoute({}));
    EXPECT_FALSE(WireGuardMgr::hasDefaultRoute({split}));
    // One member with a default route is enough for the whole list, and an empty list has none.
    EXPECT_TRUE(WireGuardMgr::hasDefaultRoute({split, full}));
    EXPECT_TRUE(WireGuardMgr::hasDefaultRoute({v4}));
}

// The shared tunnel's save that switches On-Demand on waits for polkit as an
// ordinary profile's does: an answer too late reads the same.
TEST_F(HostedShared, AJoinWhosePermissionAnswerCameTooLateSaysSo) {
    loaded();
    const VPNProfile a = addNode(1);
    fake->failNext("save", vpnerr::make(vpnerr::permissionTimedOut, QStringLiteral("The permission answer did not come in time")));
    join(a);
    // The permission text is shown as it is, without the "Connection failed: " put before other
    // save and start errors.
    EXPECT_EQ(mgr().errorMsg(), VPNMgr::permissionTimedOutText());
    EXPECT_FALSE(recordOf(a.id));
    EXPECT_EQ(statusOf(a.id), VPNConnStatus::disconnected);
}

TEST_F(HostedShared, TheServiceGoneMidJoinClearsTheMemberAndSavesNothing) {
    loaded();
    const VPNProfile a = addNode(1);
    // The service goes away at 1 s, during the 2 s registration, so the join meets its absence
    // only after the server has accepted the peer.
    api->peerDelay = 2;
    const auto done = startConnect(a);
    advance(1);
    fake->setServiceRunning(false);
    ASSERT_TRUE(runUntil([&] { return *done; }, 10));
    ASSERT_TRUE(mgr().errorMsg());
    // Only the prefix is compared, as the rest of the text is left open here.
    EXPECT_TRUE(mgr().errorMsg()->startsWith(QStringLiteral("Connection failed: "))) << mgr().errorMsg()->toStdString();
    EXPECT_FALSE(recordOf(a.id));
    EXPECT_EQ(statusOf(a.id), VPNConnStatus::disconnected);
    EXPECT_TRUE(fake->stored().isEmpty());
    // Back: the next Connect joins.
    fake->setServiceRunning(true);
    settle();
    join(a);
    EXPECT_EQ(statusOf(a.id), VPNConnStatus::connected);
    EXPECT_EQ(fake->stored().size(), 1);
}

TEST_F(HostedShared, ASaveFrozenBySignOutClearsTheJoiningMember) {
    loaded();
    const VPNProfile a = addNode(1);
    // Joining with the gate frozen must end before the save is issued and still clear the member,
    // so that its card does not stay in a connecting state. The gate is opened again before the
    // results are read.
    gate().isFrozen = true;
    join(a);
    gate().isFrozen = false;
    EXPECT_EQ(statusOf(a.id), VPNConnStatus::disconnected);
    EXPECT_FALSE(recordOf(a.id));
    EXPECT_TRUE(fake->callsOf("save").isEmpty());
}

TEST_F(HostedShared, UnsyncedPeerShowsSyncingAndTimesOutAfterSixtyRounds) {
    loaded();
    const VPNProfile a = addNode(1);
    unsynced.insert(1);
    const auto done = startConnect(a);
    ASSERT_TRUE(runUntil([&] { return *done; }, 700));
    // One first registration and sixty repeats.
    EXPECT_EQ(api->peerCalls.size(), 61);
    // Sixty repeats leave ten lines, so the log is thinned out and not written on every round.
    EXPECT_EQ(logCount("Hosted peer still syncing: node#1, retry#"), 10);
    EXPECT_EQ(mgr().errorMsg(), QStringLiteral("Connection failed: Sync timeout, please retry"));
    // The node stays noted as needing a sync after the connect has given up.
    EXPECT_TRUE(HostedNodeDefaults::loadPeerSyncNeededNodeIds().contains(1));
    EXPECT_EQ(WireGuardMgr::hostedSyncingText(), QStringLiteral("Syncing..."));
}

TEST_F(HostedShared, ADisconnectDuringTheSyncWaitCancelsTheConnect) {
    loaded();
    const VPNProfile a = addNode(1);
    unsynced.insert(1);
    const auto done = startConnect(a);
    // Waits for the progress text, which shows that the first answer is in and the connect is
    // between two rounds when the disconnect arrives.
    runUntil([&] { return app().conn(a.id) && app().conn(a.id)->progressMsgs.contains(WireGuardMgr::hostedSyncingText()); }, 2);
    ASSERT_TRUE(app().conn(a.id));
    leave(a);
    ASSERT_TRUE(runUntil([&] { return *done; }, 15));
    EXPECT_EQ(logCount("Hosted WireGuard connection cancelled: Node 1"), 1);
    EXPECT_FALSE(recordOf(a.id));
    // The cancel takes effect before the next round, so the server is not asked a second time.
    EXPECT_EQ(api->peerCalls.size(), 1);
}

} // namespace
