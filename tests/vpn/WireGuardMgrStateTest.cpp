/*
 * Checks how the manager turns stored configurations and service statuses into its own per-profile
 * maps, the app's connection records and one published view. Creating the manager queues the first
 * load and `settle()` lets it finish, so tests of loading fill the fake store, or arm its failure,
 * before the first `mgr()` or `loaded()`. Later status changes and renames are made on the fake
 * service or the profile storage and followed from there. The tests of pure decisions write the
 * maps directly, after `loaded()` so that the first load cannot overwrite them.
 */
#include "WireGuardTestSupport.h"

#include "vpn/VPNMgr.h"

using namespace tovi;
using namespace tovi::test;

namespace {

class WireGuardStateTest : public WireGuardMgrTest {};

} // namespace

// ---- loading

TEST_F(WireGuardStateTest, NoSavedConfigurationPublishesDisconnected) {
    WireGuardMgr &m = mgr();
    // Nothing has been read yet at this point, so a caller can tell "not loaded" from "loaded and
    // empty".
    EXPECT_FALSE(m.initialLoadDone());
    settle();
    EXPECT_TRUE(m.initialLoadDone());
    EXPECT_EQ(m.status(), VPNConnStatus::disconnected);
    EXPECT_FALSE(m.currProfile());
    EXPECT_EQ(logCount("No WireGuard configuration yet; will create on first connection"), 1);
}

// Six configurations go in: two usable, three with a bad profile id and one of another provider.
// Two managers remain, three skips are logged, and the load reports 2 + 3 = 5.
TEST_F(WireGuardStateTest, LoadKeepsOnlyWireGuardConfigurationsWithAUsableProfileId) {
    const VPNProfile a = addProfile("Alpha");
    const QUuid lowerId = QUuid::createUuid();
    fake->addConfiguration(wgConfiguration(uuidText(a.id)));
    fake->addConfiguration(wgConfiguration(lowerId.toString(QUuid::WithoutBraces).toLower()));
    fake->addConfiguration(wgConfiguration(QVariant()));               // missing
    fake->addConfiguration(wgConfiguration(QVariant(42)));             // not text
    fake->addConfiguration(wgConfiguration(QStringLiteral("PROFILE"))); // not a UUID
    fake->addConfiguration(wgConfiguration(uuidText(QUuid::createUuid()), false, QString::fromLatin1(kOpenVPNProviderId)));
    WireGuardMgr &m = loaded();

    EXPECT_EQ(m.managers.size(), 2);
    EXPECT_TRUE(m.managers.contains(a.id));
    EXPECT_TRUE(m.managers.contains(lowerId)); // either case parses
    EXPECT_EQ(logCount("Skipping WireGuard configuration without profileId"), 3);
    EXPECT_EQ(logCount("Loaded WireGuard configurations: 5"), 1); // skipped ones counted, OpenVPN's not
    // Known profile: kept with its status; unknown id: a status, no profile.
    EXPECT_TRUE(m.profiles.contains(a.id));
    EXPECT_FALSE(m.profiles.contains(lowerId));
    EXPECT_EQ(m.statuses.value(lowerId), VPNConnStatus::disconnected);
    // A stopped configuration gets a status but no connection record, even when its profile is
    // known.
    EXPECT_FALSE(app().conn(a.id));
}

TEST_F(WireGuardStateTest, TunnelAlreadyUpAtStartGetsARecordAtItsRealStatus) {
    const VPNProfile a = addProfile("Alpha");
    addStored(a, VpnStatus::connected);
    WireGuardMgr &m = loaded();
    EXPECT_EQ(m.status(), VPNConnStatus::connected);
    ASSERT_TRUE(m.currProfile());
    EXPECT_EQ(m.currProfile()->id, a.id);
    EXPECT_TRUE(m.connectedAt());
    EXPECT_EQ(recordOf(a.id), VPNStatus::Kind::connected);
}

TEST_F(WireGuardStateTest, ATunnelUpBeforeLaunchCountsItsDurationFromItsOwnConnect) {
    const VPNProfile a = addProfile("Alpha");
    const QString id = addStored(a, VpnStatus::connected);
    // Start and connect lie 2 s apart, at 242 s and 240 s ago, so the checks can tell the
    // connected time from the start time and both from the moment of launch.
    const QDateTime since = clock().now().addSecs(-240);
    fake->setTimes(id, {since.addSecs(-2), since});
    WireGuardMgr &m = loaded();
    EXPECT_EQ(m.connectedAt(), since);
    ASSERT_TRUE(app().conn(a.id));
    EXPECT_EQ(app().conn(a.id)->connectedAt, since);
}

TEST_F(WireGuardStateTest, AComingUpTunnelFoundAtLaunchIsTimedOutOnlyWithOnDemandOff) {
    const VPNProfile off = addProfile("Off"), on = addProfile("On");
    const QString offId = addStored(off, VpnStatus::connecting, /*onDemand*/ false);
    addStored(on, VpnStatus::connecting, /*onDemand*/ true);
    // 25 of the 30 s are already used up, so 5 s remain. The record must still be there after 4.5
    // s (29.5 in all) and gone after one more (30.5).
    fake->setTimes(offId, {clock().now().addSecs(-25), std::nullopt});
    WireGuardMgr &m = loaded();
    ASSERT_EQ(recordOf(off.id), VPNStatus::Kind::connecting);
    ASSERT_EQ(recordOf(on.id), VPNStatus::Kind::connecting);
    EXPECT_TRUE(m.connTimeoutTimers.contains(off.id));
    EXPECT_FALSE(m.connTimeoutTimers.contains(on.id)) << "On-Demand brings it back; no timeout";

    // What is left of the 30 s, counted from the tunnel's own start.
    advance(4.5);
    settle();
    EXPECT_EQ(recordOf(off.id), VPNStatus::Kind::connecting);
    advance(1);
    settle();
    EXPECT_FALSE(recordOf(off.id));
    EXPECT_TRUE(m.errorMsg());
    EXPECT_FALSE(fake->callsOf("stop").isEmpty());
    // A full timeout more, 35.5 s since launch: the On-Demand tunnel must still read connecting,
    // so it was not merely given a later deadline.
    advance(WireGuardMgr::connectTimeoutSeconds);
    settle();
    EXPECT_EQ(recordOf(on.id), VPNStatus::Kind::connecting);
}

TEST_F(WireGuardStateTest, ARenameReachesTheRecordTheViewAndTheServicesCopyAtOnce) {
    const VPNProfile a = addProfile("Alpha"), b = addProfile("Beta");
    loaded();
    connect(a);
    const QString stoppedId = addStored(b, VpnStatus::disconnected);
    // Beta's configuration was put into the store after the first load, so the manager knows it
    // only after this reload. Alpha is connected and must come through it unchanged.
    test::runTask(mgr().loadConfigurations(), clock());
    ASSERT_EQ(recordOf(a.id), VPNStatus::Kind::connected);

    VPNProfile renamed = a;
    renamed.name = QStringLiteral("Office");
    ASSERT_TRUE(ProfileStorage::shared().update(renamed));
    // No `settle()` before these four checks: the record, its status text, the published profile
    // and the manager's own copy change within the update call. Only the service's copy needs a
    // save, and so the event loop.
    EXPECT_EQ(app().conn(a.id)->profile.name, "Office");
    EXPECT_EQ(app().conn(a.id)->status, VPNStatus::connected("Office"));
    EXPECT_EQ(mgr().currProfile()->name, "Office");
    EXPECT_EQ(mgr().profiles.value(a.id).name, "Office");
    settle();
    EXPECT_EQ(fake->stored(storedId(a.id))->localizedDescription, "WireGuard - Office");

    // A stopped one's copy follows too; one whose stop is still owed is left alone.
    VPNProfile beta = b;
    beta.name = QStringLiteral("Home");
    fake->clearCalls();
    ASSERT_TRUE(ProfileStorage::shared().update(beta));
    settle();
    EXPECT_EQ(fake->stored(stoppedId)->localizedDescription, "WireGuard - Home");
    // Marks the stop as owed without running one. The calls are cleared before the next rename, so
    // the empty save list speaks for that rename alone.
    mgr().manualDisconnects.insert(b.id);
    beta.name = QStringLiteral("Cabin");
    fake->clearCalls();
    ASSERT_TRUE(ProfileStorage::shared().update(beta));
    settle();
    EXPECT_TRUE(fake->callsOf("save").isEmpty());

    // The next start by the service (On-Demand) restores the new name.
    fake->setStatus(storedId(a.id), VpnStatus::disconnected);
    // The drop and the return are settled separately, so that the manager sees both changes. The
    // record it then holds must not carry the name from the first connect.
    settle();
    fake->setStatus(storedId(a.id), VpnStatus::connected);
    settle();
    EXPECT_EQ(app().conn(a.id)->profile.name, "Office");
}

TEST_F(WireGuardStateTest, FailedLoadSaysConfigurationInvalidAndLeavesTheViewAlone) {
    fake->failNext("loadAll", vpnerr::make(vpnerr::configurationReadWriteFailed, "unreadable"));
    int published = 0;
    // Connected before `settle()`, so a status published by the failing load would be counted.
    QObject::connect(&mgr(), &VPNMgrProtocol::statusChanged, [&] { ++published; });
    settle();
    EXPECT_TRUE(mgr().initialLoadDone());
    EXPECT_EQ(mgr().errorMsg(), QStringLiteral("Configuration invalid"));
    // A failed read says nothing about the tunnels, so only the error is set and no status is
    // announced.
    EXPECT_EQ(published, 0);
    EXPECT_EQ(logCount("Failed to load WireGuard configurations: type="), 1);
}

// An unreachable service and an unreadable configuration fail in the same call; the error code
// decides the text. The load counts as done either way.
TEST_F(WireGuardStateTest, ALoadWithoutTheServiceShowsTheServiceText) {
    fake->failNext("loadAll", vpnerr::make(vpnerr::serviceUnavailable, "no service"));
    mgr();
    settle();
    EXPECT_TRUE(mgr().initialLoadDone());
    EXPECT_EQ(mgr().errorMsg(), VPNMgr::serviceNotRespondingText());
}

// The shared tunnel is connected here, yet only its manager is kept: a status entry would put it
// into the published view as if it were an ordinary profile.
TEST_F(WireGuardStateTest, HostedSharedConfigurationIsKeptButNotFollowedHere) {
    fake->addConfiguration(wgConfiguration(uuidText(WireGuardMgr::hostedSharedProfileId())), VpnStatus::connected);
    WireGuardMgr &m = loaded();
    EXPECT_TRUE(m.managers.contains(WireGuardMgr::hostedSharedProfileId()));
    EXPECT_FALSE(m.statuses.contains(WireGuardMgr::hostedSharedProfileId()));
    EXPECT_TRUE(app().conns().isEmpty());
}

TEST_F(WireGuardStateTest, AReloadLeavesRunningTunnelsAsTheyAre) {
    const VPNProfile up = addProfile("Up");
    const VPNProfile back = addProfile("Coming back");
    const QString upId = addStored(up, VpnStatus::connected);
    const QString backId = addStored(back, VpnStatus::connected);
    WireGuardMgr &m = loaded();
    // Taken before the reload as the value to compare with. The lookup relies on the load having
    // found the tunnel connected, since a missing entry cannot be dereferenced.
    const QDateTime since = *m.connectedAts.constFind(up.id);
    // The second tunnel drops; On-Demand will bring it back.
    fake->setStatus(backId, VpnStatus::disconnected);
    settle();
    // With On-Demand on, a drop the user did not ask for reads as reasserting, not as
    // disconnected.
    ASSERT_EQ(statusOf(back.id), VPNConnStatus::reasserting);
    // Moves the clock on, so that a reload which stamped the connected time afresh would give a
    // different value from `since`.
    advance(5);

    // A connect of a profile without a manager reloads everything.
    const VPNProfile fresh = addProfile("Fresh");
    connect(fresh);

    EXPECT_EQ(*m.connectedAts.constFind(up.id), since);
    EXPECT_EQ(app().conn(up.id)->connectedAt, since);
    // The service itself reports this tunnel as disconnected, so a reload that simply copied its
    // statuses would lose the pending return.
    EXPECT_EQ(statusOf(back.id), VPNConnStatus::reasserting);
    EXPECT_EQ(recordOf(back.id), VPNStatus::Kind::connecting);
    EXPECT_EQ(fake->status(upId), VpnStatus::connected);
}

// ---- published view

TEST_F(WireGuardStateTest, AggregationPicksByPrecedence) {
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1'700'000'000);
    struct Case {
        const char *name;
        QHash<QUuid, VPNConnStatus> statuses;
        VPNConnStatus published;
        std::optional<QUuid> current;
        bool connectedAt;
    };
    const std::vector<Case> cases{
        {"connected wins", {{a, VPNConnStatus::connecting}, {b, VPNConnStatus::connected}}, VPNConnStatus::connected, b, true},
        {"connecting before reasserting",
         {{a, VPNConnStatus::reasserting}, {b, VPNConnStatus::connecting}}, VPNConnStatus::connecting, b, false},
        {"reasserting shows as connecting", {{a, VPNConnStatus::reasserting}}, VPNConnStatus::connecting, a, false},
        {"disconnecting keeps the connected time", {{a, VPNConnStatus::disconnecting}}, VPNConnStatus::disconnecting, a, true},
        {"invalid never wins", {{a, VPNConnStatus::invalid}}, VPNConnStatus::disconnected, std::nullopt, false},
    };
    WireGuardMgr &m = loaded();
    for (const Case &c : cases) {
        m.profiles = {{a, VPNProfile{a, "A"}}, {b, VPNProfile{b, "B"}}};
        m.connectedAts = {{a, t0}, {b, t0}};
        m.trafficByProfile = {{b, VPNTraffic{5, 6}}};
        // Each case starts from a published connected state with a known time. That makes the
        // disconnecting row meaningful: it shows the time being kept, while the connecting and
        // disconnected rows show it being dropped.
        m.statuses = {{a, VPNConnStatus::connected}};
        m.updatePublishedState(); // connected, so the time is published
        m.statuses = c.statuses;
        m.updatePublishedState();
        EXPECT_EQ(m.status(), c.published) << c.name;
        // Compared as optionals, so "no current profile" is checked as well, as in the invalid
        // row.
        EXPECT_EQ(m.currProfile() ? std::optional(m.currProfile()->id) : std::nullopt, c.current) << c.name;
        EXPECT_EQ(m.connectedAt().has_value(), c.connectedAt) << c.name;
        // Traffic is on record only for b, and only the first row has b connected. In the others
        // the counters must read zero although b's entry is still in the map.
        if (c.published != VPNConnStatus::connected)
            EXPECT_EQ(m.traffic(), VPNTraffic{}) << c.name;
        else
            EXPECT_EQ(m.traffic(), (VPNTraffic{5, 6})) << c.name;
    }
}

TEST_F(WireGuardStateTest, ManualDisconnectIsPendingOnlyWhileDisconnecting) {
    WireGuardMgr &m = loaded();
    const QUuid id = QUuid::createUuid();
    struct Case {
        bool marked;
        std::optional<VPNConnStatus> status;
        bool pending;
    };
    // The mark and the disconnecting status are both needed. A mark left over after the tunnel is
    // down, or for a profile without a status, does not count as pending, nor does a disconnecting
    // tunnel nobody marked.
    for (const Case &c : {Case{true, VPNConnStatus::disconnecting, true}, Case{true, VPNConnStatus::disconnected, false},
                          Case{true, std::nullopt, false}, Case{false, VPNConnStatus::disconnecting, false}}) {
        m.manualDisconnects.clear();
        m.statuses.clear();
        if (c.marked)
            m.manualDisconnects.insert(id);
        if (c.status)
            m.statuses.insert(id, *c.status);
        EXPECT_EQ(m.isManualDisconnectPending(id), c.pending);
    }
}

TEST_F(WireGuardStateTest, ClearingAnUnknownIdLeavesDisconnectedAndZeroCounters) {
    WireGuardMgr &m = loaded();
    const QUuid id = QUuid::createUuid();
    m.clearConnectionState(id);
    // The fallback is `invalid`, so the check passes only if disconnected was really stored.
    EXPECT_EQ(m.statuses.value(id, VPNConnStatus::invalid), VPNConnStatus::disconnected);
    // `value()` gives zero counters for a missing entry too, so the entry itself has to be checked
    // first.
    EXPECT_TRUE(m.trafficByProfile.contains(id));
    EXPECT_EQ(m.trafficByProfile.value(id), VPNTraffic{});
}

// Both tunnels are up, so the only difference is that one profile is built in. Its record and
// profile go and its status falls to disconnected, while the imported one keeps running as shown.
TEST_F(WireGuardStateTest, ResetSessionForgetsOnlyAccountBoundProfiles) {
    const VPNProfile imported = addProfile("Imported");
    const VPNProfile builtIn = addProfile("Built in", true);
    addStored(imported, VpnStatus::connected);
    addStored(builtIn, VpnStatus::connected);
    WireGuardMgr &m = loaded();
    ASSERT_EQ(recordOf(builtIn.id), VPNStatus::Kind::connected);
    m.resetSession();
    EXPECT_EQ(recordOf(imported.id), VPNStatus::Kind::connected);
    EXPECT_EQ(statusOf(imported.id), VPNConnStatus::connected);
    EXPECT_FALSE(recordOf(builtIn.id));
    EXPECT_EQ(statusOf(builtIn.id), VPNConnStatus::disconnected);
    EXPECT_FALSE(m.profiles.contains(builtIn.id));
    EXPECT_TRUE(m.managers.contains(builtIn.id)); // managers stay
}

TEST_F(WireGuardStateTest, ErrorsCarryTheirDomains) {
    const Error e = WireGuardMgr::makeError(QStringLiteral("Anything at all"));
    EXPECT_EQ(e.domain(), QStringLiteral("app.tovi.wireguard"));
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.message(), QStringLiteral("Anything at all"));
    // Spelled out rather than taken from the constant: configurations are matched by this id, so a
    // changed value would no longer find those already stored.
    EXPECT_EQ(uuidText(WireGuardMgr::hostedSharedProfileId()), QStringLiteral("00000000-0000-4000-8000-000000000001"));
    // The first argument is a length, so this is one single byte of value 1, not the text "1".
    EXPECT_EQ(WireGuardMgr::timeoutProbeMessage(), QByteArray(1, '\x01'));
}

// ---- hosted neighbours as far as ordinary profiles rely on them

TEST_F(WireGuardStateTest, HostedMembershipQueries) {
    WireGuardMgr &m = loaded();
    const VPNProfile hosted = addProfile("Node", false, 7);
    const VPNProfile plain = addProfile("Plain");
    // Written directly, because neither profile has a stored configuration from which a load could
    // fill the map.
    m.profiles = {{hosted.id, hosted}, {plain.id, plain}};
    EXPECT_TRUE(m.isHostedProfile(hosted.id));
    EXPECT_FALSE(m.isHostedProfile(plain.id));
    EXPECT_TRUE(m.connectionList().isEmpty());
    // "All connected" must not hold for an empty set, or a tunnel without members would count as
    // up.
    EXPECT_FALSE(m.hostedMembersAllConnected()); // no member
    m.statuses = {{hosted.id, VPNConnStatus::connected}, {plain.id, VPNConnStatus::connecting}};
    // The plain profile is left out although it has a status: the list takes hosted profiles only.
    EXPECT_EQ(m.connectionList(), QList<QUuid>{hosted.id});
    // Connected, but admitted under no device key: the tunnel has no member.
    EXPECT_FALSE(m.hostedMembersAllConnected());
}
