/*
 * Drives the WireGuard manager with status changes from a faked tunnel service and checks what it
 * makes of them: its own per-profile status, the app's connection record, the published status and
 * the log. A test puts a configuration into the fake, lets the manager load, calls setStatus() and
 * then settle(), because the change reaches the manager as a notification and nothing can be
 * asserted before that has been handled. Starting points the service would not easily produce are
 * written straight into the manager's maps.
 */
#include "WireGuardTestSupport.h"

using namespace tovi;
using namespace tovi::test;

namespace {

class WireGuardStatusTest : public WireGuardMgrTest {};

} // namespace

TEST_F(WireGuardStatusTest, TransitionsFollowTheTable) {
    using S = VPNConnStatus;
    using K = VPNStatus::Kind;
    // An empty `previous` means the manager has no status entry at all, and an empty `record`
    // means the app must end up without a connection record. `marked` puts the profile among the
    // manual disconnects beforehand.
    struct Case {
        const char *name;
        std::optional<S> previous;
        VpnStatus system;
        bool marked;
        bool onDemand;
        S result;
        std::optional<K> record;
        bool newConnection; // connectedAts set now
    };
    // The same system status can end differently. From connected, a disconnected tunnel with
    // On-Demand on and no mark counts as a drop: reasserting, with a record that reads connecting.
    // With the mark set, or On-Demand off, it is a real end: disconnected and no record.
    const std::vector<Case> cases{
        {"connects", S::connecting, VpnStatus::connected, false, true, S::connected, K::connected, true},
        {"reconnects after a drop", S::reasserting, VpnStatus::connected, false, true, S::connected, K::connected, true},
        {"connected again", S::connected, VpnStatus::connected, false, true, S::connected, K::connected, false},
        {"connecting", S::disconnected, VpnStatus::connecting, false, true, S::connecting, K::connecting, false},
        {"reasserting", S::connected, VpnStatus::reasserting, false, true, S::reasserting, K::connecting, false},
        {"disconnecting", S::connected, VpnStatus::disconnecting, false, true, S::disconnecting, K::disconnecting, false},
        {"invalid", S::connected, VpnStatus::invalid, false, true, S::invalid, K::error, false},
        {"raw value 6", S::connected, static_cast<VpnStatus>(6), false, true, S::invalid, K::error, false},
        {"ended, was down", S::disconnected, VpnStatus::disconnected, false, true, S::disconnected, std::nullopt, false},
        {"ended, no entry", std::nullopt, VpnStatus::disconnected, false, true, S::disconnected, std::nullopt, false},
        {"ended, was invalid", S::invalid, VpnStatus::disconnected, false, true, S::disconnected, std::nullopt, false},
        {"ended by the user", S::disconnecting, VpnStatus::disconnected, true, true, S::disconnected, std::nullopt, false},
        {"ended, On-Demand off", S::connected, VpnStatus::disconnected, false, false, S::disconnected, std::nullopt, false},
        {"dropped, On-Demand on", S::connected, VpnStatus::disconnected, false, true, S::reasserting, K::connecting, false},
        {"dropped while connecting", S::connecting, VpnStatus::disconnected, false, true, S::reasserting, K::connecting, false},
    };
    // A fixed time in the past, so that a start time written during the test is bound to differ
    // from it.
    const QDateTime earlier = QDateTime::fromSecsSinceEpoch(1'600'000'000);
    for (const Case &c : cases) {
        const VPNProfile p = addProfile(c.name);
        const QString sid = addStored(p, VpnStatus::connecting, c.onDemand);
        WireGuardMgr &m = loaded();
        // The manager is shared by all rounds and loaded() only waits for its first load, so the
        // configuration just added needs a load of its own.
        runTask(m.loadConfigurations(), clock());
        if (c.previous)
            m.statuses.insert(p.id, *c.previous);
        else
            m.statuses.remove(p.id);
        // Seeded in every round: "connects" has to replace this time, while "connected again" must
        // not restart it.
        m.connectedAts.insert(p.id, earlier);
        if (c.marked)
            m.manualDisconnects.insert(p.id);
        // Removed first, so that finding the key afterwards proves this round wrote it.
        defaults().remove(AppState::lastConnProfileIdKey);
        fake->setStatus(sid, c.system);
        settle();
        EXPECT_EQ(statusOf(p.id), c.result) << c.name;
        EXPECT_EQ(recordOf(p.id), c.record) << c.name;
        if (c.record == K::error) {
            EXPECT_EQ(app().conn(p.id)->status.errorMessage(), QStringLiteral("Configuration invalid")) << c.name;
        }
        // False both when the old time was kept and when the entry is gone; only a new time counts
        // as a new connection.
        const bool setNow = m.connectedAts.contains(p.id) && m.connectedAts.value(p.id) != earlier;
        EXPECT_EQ(setNow, c.newConnection) << c.name;
        EXPECT_EQ(defaults().value(AppState::lastConnProfileIdKey).isValid(), c.newConnection) << c.name;
        // Picks the two "dropped" rows. The "reasserting" row has the same result, but there the
        // service itself reported it, so no drop is logged.
        if (c.result == S::reasserting && c.system == VpnStatus::disconnected) {
            EXPECT_FALSE(m.connectedAts.contains(p.id)) << c.name;
            EXPECT_EQ(logCount("Unexpected WireGuard disconnect; On-Demand will reconnect"), 1) << c.name;
        }
        // The mark serves for one ending. Left behind, it would make a later drop look like the
        // user's own disconnect.
        if (c.system == VpnStatus::disconnected)
            EXPECT_FALSE(m.manualDisconnects.contains(p.id)) << c.name;
        // Next case: a clean slate.
        m.clearConnectionState(p.id);
        // The log is emptied too, because the drop message carries no profile name and is expected
        // exactly once per round.
        m.managers.clear();
        syslog().clear();
    }
}

TEST_F(WireGuardStatusTest, AnOnDemandTunnelOfAStoredProfileIsAdoptedOnce) {
    const VPNProfile p = addProfile("Office");
    const QString sid = addStored(p, VpnStatus::disconnected);
    WireGuardMgr &m = loaded();
    // The manager forgets the profile while the store still has it, so the first notification has
    // to fetch it from there. The second finds it known, hence one log line for two changes.
    m.profiles.clear();
    fake->setStatus(sid, VpnStatus::connecting);
    settle();
    fake->setStatus(sid, VpnStatus::connected);
    settle();
    EXPECT_EQ(logCount("Restored WireGuard profile via On-Demand: Office"), 1);
    EXPECT_EQ(recordOf(p.id), VPNStatus::Kind::connected);
    EXPECT_EQ(m.status(), VPNConnStatus::connected);
}

TEST_F(WireGuardStatusTest, ATunnelOfAnUnknownProfileOnlyMovesItsStatus) {
    const QUuid gone = QUuid::createUuid();
    // The configuration names a profile id that was never stored, so there is nothing to build a
    // connection record from.
    const QString sid = fake->addConfiguration(wgConfiguration(uuidText(gone)));
    WireGuardMgr &m = loaded();
    fake->setStatus(sid, VpnStatus::connected);
    settle();
    EXPECT_EQ(statusOf(gone), VPNConnStatus::connected);
    EXPECT_TRUE(app().conns().isEmpty());
    fake->setStatus(sid, VpnStatus::disconnected); // On-Demand on, but nothing to keep: cleared
    settle();
    EXPECT_EQ(statusOf(gone), VPNConnStatus::disconnected);
    EXPECT_FALSE(m.currProfile());
}

// Two configurations must leave no trace: the one under the shared hosted id, and one that belongs
// to another provider.
TEST_F(WireGuardStatusTest, NotificationsOfOtherConfigurationsAreIgnored) {
    const QString hosted =
        fake->addConfiguration(wgConfiguration(uuidText(WireGuardMgr::hostedSharedProfileId())), VpnStatus::disconnected);
    const QString foreign = fake->addConfiguration(
        wgConfiguration(uuidText(QUuid::createUuid()), false, QString::fromLatin1(kOpenVPNProviderId)));
    WireGuardMgr &m = loaded();
    fake->setStatus(hosted, VpnStatus::connected);
    fake->setStatus(foreign, VpnStatus::connected);
    settle();
    EXPECT_TRUE(m.statuses.isEmpty());
    EXPECT_EQ(m.status(), VPNConnStatus::disconnected);
}

TEST_F(WireGuardStatusTest, AStatusChangeWithoutManagerPublishesDisconnected) {
    WireGuardMgr &m = loaded();
    const QUuid id = QUuid::createUuid();
    m.statuses.insert(id, VPNConnStatus::connected);
    // Publishes the seeded entry first, so the last expectation checks a change and not just the
    // initial value.
    m.updatePublishedState();
    m.handleStatusChange(id);
    EXPECT_EQ(statusOf(id), VPNConnStatus::disconnected);
    EXPECT_EQ(m.status(), VPNConnStatus::disconnected);
}
