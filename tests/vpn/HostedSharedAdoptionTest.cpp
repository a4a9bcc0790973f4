// The shared tunnel as the tunnel service keeps it: adoption at load and
// after the service's return, the status mapping onto members, and the
// clean-up of deleted members.
#include "HostedSharedTestSupport.h"

#include "nodes/HostedWGConfig.h"
#include "ui/main/MainVM.h"

using namespace tovi;
using namespace tovi::test;

namespace {

using HostedAdoption = HostedSharedTest;

// No join happens here: the tunnel is stored as already connected before loaded() runs, so status,
// record and admitted key can come from adoption alone.
TEST_F(HostedAdoption, ALaunchAdoptsTheRunningTunnelsMembers) {
    const VPNProfile a = addNode(1), b = addNode(2);
    storeShared({a, b}, VpnStatus::connected);
    loaded();
    for (const VPNProfile &p : {a, b}) {
        EXPECT_EQ(statusOf(p.id), VPNConnStatus::connected);
        EXPECT_EQ(recordOf(p.id), VPNStatus::Kind::connected);
        // Admission holds the device key the member was adopted under, not a mere flag, which is
        // why a configuration made with a different key admits nobody in the next test.
        EXPECT_EQ(mgr().hostedMembership.admittedKeys.value(p.id), deviceKey);
    }
    EXPECT_TRUE(mgr().hostedMembersAllConnected());
    EXPECT_TRUE(mgr().isProfileActive(a.id)) << "a Connect of it is a duplicate";
}

TEST_F(HostedAdoption, UnreadableMemberListsAndForeignKeysAdmitNobody) {
    struct Case {
        const char *name;
        QString ids;
        // nullopt means the case supplies no configuration text of its own, which differs from the
        // null QString that the last case uses for a missing wgConfig.
        std::optional<QString> text;
        int connected;
    };
    const VPNProfile a = addNode(1), b = addNode(2);
    // Thirty-two bytes in base64 is the form of a valid WireGuard key, so the foreign case turns
    // on the key being a different one, not on a malformed one.
    const QString otherKey = QString::fromLatin1(QByteArray(32, 'k').toBase64());
    const QString foreign = hostedProfileConfig({a, b}).replace(interfacePrivateKey(hostedProfileConfig({a})).value(), otherKey);
    // The first list splits into "x", an empty piece, the first member's id in lower case and an
    // id no profile has. One piece names a stored member, so the expected count is 1: the second
    // member is stored too but is not listed.
    const QList<Case> cases{
        {"malformed pieces skipped", QStringLiteral("x,,") + uuidText(a.id).toLower() + QStringLiteral(",") +
                                         uuidText(QUuid::createUuid()), std::nullopt, 1},
        {"made with another device key", {}, foreign, 0},
        {"wgConfig without a key", {}, QStringLiteral("[Interface]\nAddress = 10.0.1.2/32\n"), 0},
        {"wgConfig missing", {}, QString(), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh fixture. The framework has already run SetUp for the first one
        // and runs TearDown after the last, so tearing down before setting up keeps the calls
        // paired.
        TearDown();
        SetUp();
        const VPNProfile x = addNode(1), y = addNode(2);
        QString ids = c.ids;
        // The profiles are created again after the reset, so the id written into the case table
        // has to be exchanged for the new one. For the cases without a list this changes nothing.
        ids.replace(uuidText(a.id).toLower(), uuidText(x.id).toLower());
        storeShared({x, y}, VpnStatus::connected, ids.isEmpty() ? QString() : ids, c.text);
        loaded();
        int connected = 0;
        for (const VPNProfile &p : {x, y})
            connected += statusOf(p.id) == VPNConnStatus::connected;
        EXPECT_EQ(connected, c.connected);
    }
}

// The same tunnel states are played twice, first with the restart flag set and then without it, so
// the difference in what members show comes from the flag.
TEST_F(HostedAdoption, StatusMappingOutsideAndInsideARestart) {
    const VPNProfile a = addNode(1), b = addNode(2);
    loaded();
    join(a);
    // b is still registering: in use, not admitted.
    unsynced.insert(2);
    startConnect(b);
    runUntil([&] { return statusOf(b.id) == VPNConnStatus::connecting; }, 1);

    // The flag is set by hand and no real restart runs, which lets the test hold the tunnel in
    // each intermediate state and look at the mapping.
    mgr().isRestartingHostedShared = true;
    // Staying in disconnecting makes that state observable; the setStatus call further down then
    // completes the stop.
    fake->setStopMode(FakeVpnPreferences::StopMode::stayDisconnecting);
    mgr().managers.value(WireGuardMgr::hostedSharedProfileId())->setOnDemandEnabled(false);
    fake->stopTunnel(sharedId());
    settle();
    EXPECT_EQ(statusOf(a.id), VPNConnStatus::connecting) << "a restart shows its members coming up";
    fake->setStatus(sharedId(), VpnStatus::disconnected);
    settle();
    EXPECT_EQ(statusOf(a.id), VPNConnStatus::connecting);
    EXPECT_TRUE(recordOf(a.id));

    mgr().isRestartingHostedShared = false;
    // The tunnel comes up again first, so that the disconnected that follows is a real drop
    // outside a restart.
    fake->setStatus(sharedId(), VpnStatus::connected);
    settle();
    EXPECT_EQ(statusOf(a.id), VPNConnStatus::connected);
    fake->setStatus(sharedId(), VpnStatus::disconnected);
    settle();
    EXPECT_EQ(statusOf(a.id), VPNConnStatus::disconnected) << "admitted members end with the tunnel";
    EXPECT_FALSE(recordOf(a.id));
    EXPECT_TRUE(recordOf(b.id)) << "a member still registering keeps its record";
}

TEST_F(HostedAdoption, AnInvalidTunnelShowsItsMembersInError) {
    const VPNProfile a = addNode(1);
    loaded();
    join(a);
    fake->setStatus(sharedId(), VpnStatus::invalid);
    settle();
    EXPECT_EQ(statusOf(a.id), VPNConnStatus::invalid);
    // The entry must survive an invalid tunnel, since it carries the error text; the assertion
    // ends the test before a missing entry is dereferenced below.
    ASSERT_TRUE(app().conn(a.id));
    EXPECT_EQ(app().conn(a.id)->status.errorMessage(), QStringLiteral("Configuration invalid"));
    EXPECT_TRUE(mgr().hostedMembership.admittedKeys.isEmpty());
}

// A join while the tunnel connects leaves a refresh pending; when that
// refresh fails, the members it carries are restarted in, not left shown
// connected without their peers.
TEST_F(HostedAdoption, AFailedPendingRefreshRestartsWithTheCurrentMembers) {
    const VPNProfile a = addNode(1), b = addNode(2);
    loaded();
    // The first join starts a tunnel that stays connecting, so the second cannot be delivered live
    // and is left as the pending refresh.
    fake->setStartMode(FakeVpnPreferences::StartMode::stayConnecting);
    join(a);
    join(b);
    ASSERT_TRUE(mgr().hostedPendingConfigRefresh);
    // The explicit length is needed because the reply begins with a zero byte, at which a plain C
    // string would end.
    updateReply = QByteArray("\x00no", 3);
    // Set before the tunnel reports connected, so that the start belonging to the restart can
    // complete.
    fake->setStartMode(FakeVpnPreferences::StartMode::connect);
    fake->clearCalls();
    fake->setStatus(sharedId(), VpnStatus::connected);
    runUntil([&] { return logCount("Restarted hosted shared WireGuard with configuration") == 1; }, 10);
    settle();
    // The message is the live update that fails. The restart follows: save the configuration, save
    // On-Demand off before the stop, then save it on again, load and start.
    EXPECT_EQ(sharedOps(), (QStringList{"message", "save+od", "save-od", "stop", "save+od", "load", "start"}));
    EXPECT_EQ(logCount("[ProviderIPC] Hosted WireGuard live update request failed: "), 1);
    EXPECT_EQ(statusOf(a.id), VPNConnStatus::connected);
    EXPECT_EQ(statusOf(b.id), VPNConnStatus::connected);
    EXPECT_EQ(sharedText("hostedProfileIds"), idsText({a.id, b.id}));
}

TEST_F(HostedAdoption, TheServiceBackAdoptsAgainAndKeepsOutWhoLeftMeanwhile) {
    const VPNProfile a = addNode(1), b = addNode(2);
    loaded();
    join(a);
    join(b);
    fake->setServiceRunning(false);
    settle();
    EXPECT_FALSE(recordOf(a.id));
    leave(a); // while the service is away
    fake->setServiceRunning(true);
    fake->startOnDemandTunnels();
    // Both conditions are awaited, because the remaining member showing connected does not by
    // itself prove that the stored list was rewritten.
    ASSERT_TRUE(runUntil([&] { return statusOf(b.id) == VPNConnStatus::connected && !sharedText("hostedProfileIds").contains(uuidText(a.id)); }, 5));
    EXPECT_EQ(sharedText("hostedProfileIds"), uuidText(b.id));
    EXPECT_NE(statusOf(a.id), VPNConnStatus::connected);
    EXPECT_FALSE(recordOf(a.id));

    // The last one leaving while away: the tunnel stays down when it is back.
    fake->setServiceRunning(false);
    settle();
    leave(b);
    fake->setServiceRunning(true);
    fake->startOnDemandTunnels();
    // The result is not asserted here; the separate expectations below show which of the two
    // conditions failed.
    runUntil([&] { return !shared().onDemandEnabled && sharedStatus() == VpnStatus::disconnected; }, 5);
    EXPECT_FALSE(shared().onDemandEnabled);
    EXPECT_EQ(sharedStatus(), VpnStatus::disconnected);
    EXPECT_FALSE(recordOf(b.id));
}

TEST_F(HostedAdoption, StopAllEndsEveryMemberWithOnDemandOff) {
    const VPNProfile a = addNode(1), b = addNode(2);
    loaded();
    join(a);
    join(b);
    fake->clearCalls();
    runTask(mgr().disconnectAll(), clock());
    settle();
    // Two members, yet one save and one stop: the shared tunnel is ended once, not per member.
    // On-Demand goes off first, as otherwise it could bring the tunnel back up.
    EXPECT_EQ(sharedOps(), (QStringList{"save-od", "stop"}));
    EXPECT_EQ(logCount("Hosted shared WireGuard tunnel stopped"), 1);
    EXPECT_FALSE(recordOf(a.id));
    EXPECT_FALSE(recordOf(b.id));
    EXPECT_FALSE(shared().onDemandEnabled);
}

// ---- deleted members

TEST_F(HostedAdoption, DeletingAConnectedMemberTakesItOutAndRecordsTheCleanUp) {
    const VPNProfile a = addNode(1), b = addNode(2);
    loaded();
    join(a);
    join(b);
    HostedSharedCoordinator &coordinator = HostedSharedCoordinator::shared();
    // The generation identifies this particular deletion. The clean-up receives it and records it
    // with its result, so a later restore or deletion can be told apart.
    const int generation = coordinator.markDeleted(a.id);
    ProfileStorage::shared().deleteProfile(a);
    EXPECT_TRUE(runTask(MainVM::cleanupRemovedProfile(a, generation), clock()));
    settle();
    EXPECT_EQ(sharedText("hostedProfileIds"), uuidText(b.id));
    // The peer's key has to leave the stored configuration as well; dropping the id from the list
    // would not be enough.
    EXPECT_FALSE(sharedText("wgConfig").contains(nodeKey(1)));
    EXPECT_EQ(statusOf(a.id), VPNConnStatus::disconnected);
    EXPECT_FALSE(recordOf(a.id));
    EXPECT_EQ(statusOf(b.id), VPNConnStatus::connected);
    EXPECT_EQ(coordinator.cleanupFinished.value(a.id), (HostedSharedCoordinator::FinishedCleanup{generation, true}));
    EXPECT_FALSE(gate().connectBlockedProfiles().contains(a.id));

    // The last member: the configuration goes.
    const int second = coordinator.markDeleted(b.id);
    ProfileStorage::shared().deleteProfile(b);
    runTask(mgr().cleanUpDeletedHostedProfile(b, second), clock());
    settle();
    // With no member left there is nothing to rewrite, so the stored configuration and its manager
    // entry both disappear.
    EXPECT_TRUE(sharedId().isEmpty());
    EXPECT_FALSE(mgr().managers.contains(WireGuardMgr::hostedSharedProfileId()));
    EXPECT_EQ(logCount("Removed hosted shared WireGuard configuration after deleting its last member"), 1);
}

TEST_F(HostedAdoption, ACleanUpOvertakenByALogoutOrASecondDeletionIsSkipped) {
    const VPNProfile a = addNode(1), b = addNode(2);
    loaded();
    join(a);
    join(b);
    HostedSharedCoordinator &coordinator = HostedSharedCoordinator::shared();
    // Held behind another operation of the queue.
    bool release = false;
    // The operation polls a local captured by reference, so it has to finish while this test's
    // variables still exist; setting release ends it.
    HostedSharedCoordinator::Operation hold = [&]() -> QCoro::Task<void> {
        while (!release)
            co_await Clock::shared().sleep(0.1);
    };
    launch(coordinator.enqueue(hold));
    const int generation = coordinator.markDeleted(a.id);
    const auto done = launch(mgr().cleanUpDeletedHostedProfile(a, generation));
    // The predicate is never true, so this just lets time pass for the clean-up to get in line
    // behind the held operation.
    runUntil([] { return false; }, 0.5);
    // The reset comes while the clean-up is waiting, so its generation is already outdated when
    // its turn arrives.
    coordinator.resetForLogout();
    release = true;
    ASSERT_TRUE(runUntil([&] { return *done; }, 10));
    EXPECT_EQ(logCount("Skipping stale hosted profile cleanup (restored or deleted again since)"), 1);
    EXPECT_EQ(logCount("Rewrote hosted shared WireGuard configuration without the deleted member"), 0);
    EXPECT_EQ(statusOf(a.id), VPNConnStatus::disconnected) << "its disconnect ran all the same";
    EXPECT_EQ(statusOf(b.id), VPNConnStatus::connected);
    EXPECT_FALSE(gate().connectBlockedProfiles().contains(a.id));
    // A skipped clean-up leaves no finished entry, unlike the completed one in the test above.
    EXPECT_FALSE(coordinator.cleanupFinished.contains(a.id));
}

} // namespace

namespace {

// Deleted on another device (cloud sync marks it), then back before its
// clean-up's turn: the profile is live again and may connect.
TEST_F(HostedAdoption, AProfileRestoredWhileItsCleanUpWaitsIsLiveAgain) {
    const VPNProfile a = addNode(1), b = addNode(2);
    loaded();
    join(a);
    join(b);
    HostedSharedCoordinator &coordinator = HostedSharedCoordinator::shared();
    bool release = false;
    HostedSharedCoordinator::Operation hold = [&]() -> QCoro::Task<void> {
        while (!release)
            co_await Clock::shared().sleep(0.1);
    };
    launch(coordinator.enqueue(hold));
    const int generation = coordinator.markDeleted(b.id);
    const auto done = launch(mgr().cleanUpDeletedHostedProfile(b, generation));
    runUntil([] { return false; }, 0.5);
    // The deletion mark blocks the profile at once, before the clean-up has run, so even a lease
    // taken now does not count as current.
    EXPECT_FALSE(gate().isCurrent(gate().takeLease(b.id))) << "no connect while the clean-up waits";
    // The restore is requested before the queue is released, so the waiting clean-up meets it when
    // its turn comes.
    coordinator.requestRestore(b.id);
    release = true;
    ASSERT_TRUE(runUntil([&] { return *done; }, 10));
    EXPECT_FALSE(coordinator.deleted.contains(b.id));
    EXPECT_FALSE(gate().connectBlockedProfiles().contains(b.id));
    EXPECT_EQ(statusOf(a.id), VPNConnStatus::connected);
    // A real join shows that neither the deletion mark nor the connect block is left over, and
    // that the member returns to the shared list.
    join(b);
    EXPECT_EQ(statusOf(b.id), VPNConnStatus::connected);
    EXPECT_EQ(sharedText("hostedProfileIds"), idsText({a.id, b.id}));
}

} // namespace
