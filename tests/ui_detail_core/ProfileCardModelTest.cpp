/*
 * Checks what a profile card shows and when it says that this changed. ProfileCardModel::compute()
 * turns a profile, a routing label and an optional connection record into one output value, and
 * the model recomputes that value when AppState or its profile changes. It signals only if the new
 * value differs from the old one. Connecting goes through MainVM, which selects the profile and
 * either starts the connection or opens the credential prompt; disconnecting goes through a hook
 * that the test replaces.
 */
#include "DetailFixtures.h"
#include "support/FakeMainVMDeps.h"
#include "support/ToviTest.h"

#include "app/AppState.h"
#include "ui/detail/ProfileCardModel.h"
#include "ui/main/MainVM.h"


namespace tovi {
namespace {

using State = ProfileCardOutput::State;

// Gives each test a real MainVM over fake dependencies. The world is declared before the view
// model, so it is destroyed after it and the dependencies stay valid for the view model's whole
// life.
class ProfileCardModelTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        // Built after the base SetUp, and reset before the base TearDown below, so that the view
        // model exists only while the shared test state does.
        vm = std::make_unique<MainVM>(world.deps());
    }
    void TearDown() override {
        vm.reset();
        ToviTest::TearDown();
    }
    test::FakeMainVMWorld world;
    std::unique_ptr<MainVM> vm;
};

// Feeds compute() directly, so no signals or shared state are involved. A traffic direction of
// zero is left out: {2048, 0} gives one part and {2048, 512} gives two. The separator needs
// something on both sides, the traffic or the no-reply text and a duration; with one of them
// missing it is hidden.
TEST_F(ProfileCardModelTest, StateAndStatusLineFollowTheRecord) {
    const VPNProfile p = test::wireGuardProfile(QStringLiteral("Home"));
    struct Case {
        const char *what;
        std::optional<VPNStatus> status;
        VPNTraffic traffic;
        // Drops the start time of a connected record. The duration then has nothing to count from
        // and must be hidden, not shown as zero.
        bool clearConnectedAt;
        State state;
        int trafficParts;
        bool separator;
        bool duration;
        // When set, the no-reply text takes the place of the traffic, so {0, 444} yields no parts
        // although bytes were counted.
        bool noReply = false;
    };
    const QList<Case> cases{
        {"no record", std::nullopt, {}, false, State::idle, 0, false, false},
        {"error", VPNStatus::error(QStringLiteral("boom")), {}, false, State::idle, 0, false, false},
        // Until the tunnel service confirms the stop: no Connect yet.
        {"disconnecting", VPNStatus::disconnecting(), {}, false, State::disconnecting, 0, false, false},
        {"disconnected", VPNStatus::disconnected(), {}, false, State::idle, 0, false, false},
        {"connecting", VPNStatus::connecting(), {}, false, State::connecting, 0, false, false},
        {"connected, no traffic: dot and duration only", VPNStatus::connected(QStringLiteral("s")), {}, false,
         State::connected, 0, false, true},
        {"connected with traffic", VPNStatus::connected(QStringLiteral("s")), {2048, 0}, false, State::connected, 1,
         true, true},
        {"connected without a start time: traffic only", VPNStatus::connected(QStringLiteral("s")), {2048, 512},
         true, State::connected, 2, false, false},
        {"connected, no reply: the text stands in for the traffic", VPNStatus::connected(QStringLiteral("s")),
         {0, 444}, false, State::connected, 0, true, true, true},
        {"no reply and no start time: the text alone", VPNStatus::connected(QStringLiteral("s")), {0, 444}, true,
         State::connected, 0, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<VPNConn> conn;
        // A row without a status leaves the optional empty, which stands for a profile that has no
        // connection record at all.
        if (c.status) {
            conn = VPNConn{};
            conn->id = p.id;
            conn->profile = p;
            conn->status = *c.status;
            conn->traffic = c.traffic;
            conn->noReply = c.noReply;
            if (c.status->is(VPNStatus::Kind::connected) && !c.clearConnectedAt)
                conn->connectedAt = QDateTime::currentDateTimeUtc();
        }
        const ProfileCardOutput o = ProfileCardModel::compute(p, QStringLiteral("Full Tunnel"), conn);
        EXPECT_EQ(o.state, c.state);
        EXPECT_EQ(o.trafficParts.size(), c.trafficParts);
        EXPECT_EQ(o.showsSeparator, c.separator);
        EXPECT_EQ(o.connectedAt.has_value(), c.duration);
        EXPECT_EQ(o.noReply, c.noReply);
        // The address and the routing label belong to the idle and connecting cards. While
        // connected or stopping, the address must be empty.
        if (c.state == State::disconnecting) {
            EXPECT_TRUE(o.serverAddress.isEmpty());
        } else if (c.state != State::connected) {
            EXPECT_EQ(o.serverAddress, p.serverAddress);
            EXPECT_EQ(o.routingLabel, QStringLiteral("Full Tunnel"));
        } else {
            EXPECT_TRUE(o.serverAddress.isEmpty());
        }
    }
}

TEST_F(ProfileCardModelTest, BadgeAndRoutingComeFromTheProfilesOwnProtocol) {
    struct Case {
        VPNProfile profile;
        QString badge;
        bool openVPN;
        QString routing;
    };
    const QList<Case> cases{
        {test::wireGuardProfile(QStringLiteral("a")), QStringLiteral("WireGuard"), false, QStringLiteral("Full Tunnel")},
        {test::wireGuardProfile(QStringLiteral("b"), QStringLiteral("0.0.0.0/0")), QStringLiteral("WireGuard"), false,
         QStringLiteral("Full Tunnel (IPv4 only)")},
        {test::wireGuardProfile(QStringLiteral("c"), QStringLiteral("10.0.0.0/8, 192.168.0.0/16")),
         QStringLiteral("WireGuard"), false, QStringLiteral("Split Tunnel (2)")},
        {test::openVPNProfile(QStringLiteral("d")), QStringLiteral("OpenVPN"), true, QStringLiteral("Split Tunnel (1)")},
    };
    for (const Case &c : cases) {
        ProfileCardModel m(c.profile, *vm, AppState::shared());
        EXPECT_EQ(m.output().badgeText, c.badge);
        EXPECT_EQ(m.output().isOpenVPN, c.openVPN);
        EXPECT_EQ(m.output().routingLabel, c.routing);
    }
}

TEST_F(ProfileCardModelTest, ProgressMessagesShowWhileConnectingOldestFirst) {
    const VPNProfile p = test::openVPNProfile(QStringLiteral("Office"));
    ProfileCardModel m(p, *vm, AppState::shared());
    // Puts the record into the connecting state first, since the messages are shown for a
    // connection attempt. They are filed under the profile's id and reach the output as plain
    // text, with < and & unchanged.
    test::setConn(p, VPNStatus::connecting());
    EXPECT_TRUE(m.output().progressMsgs.isEmpty());
    AppState::shared().appendProgressMsg(QStringLiteral("Resolving vpn.example"), p.id);
    AppState::shared().appendProgressMsg(QStringLiteral("Authenticating <user> & co"), p.id);
    EXPECT_EQ(m.output().state, State::connecting);
    EXPECT_EQ(m.output().progressMsgs,
              QStringList({QStringLiteral("Resolving vpn.example"), QStringLiteral("Authenticating <user> & co")}));
}

TEST_F(ProfileCardModelTest, SignalsOnlyRealChangesAndOnlyForItsOwnProfile) {
    const VPNProfile mine = test::wireGuardProfile(QStringLiteral("Mine"));
    const VPNProfile other = test::wireGuardProfile(QStringLiteral("Other"));
    ProfileCardModel m(mine, *vm, AppState::shared());
    // Done before the signal is connected, so this change is not counted below.
    test::setConn(mine, VPNStatus::connected(QStringLiteral("s")));
    QList<ProfileCardOutput> previous;
    // The signal carries the output as it was before the change, while output() already returns
    // the new one. A listener can compare the two to find what to redraw.
    QObject::connect(&m, &ProfileCardModel::outputChanged, [&](const ProfileCardOutput &o) { previous << o; });
    test::setConn(other, VPNStatus::connected(QStringLiteral("s")));
    AppState::shared().setConnTraffic(other.id, {100, 100});
    EXPECT_EQ(previous.size(), 0);
    AppState::shared().setConnTraffic(mine.id, {4096, 10});
    ASSERT_EQ(previous.size(), 1);
    EXPECT_TRUE(previous.at(0).trafficParts.isEmpty());
    EXPECT_EQ(m.output().trafficParts.size(), 2);
    // The same numbers again: the recomputed output is equal, so no second signal may follow.
    AppState::shared().setConnTraffic(mine.id, {4096, 10});
    EXPECT_EQ(previous.size(), 1);
}

// Setting an equal profile is silent. A new name and new routes set in one call make one signal,
// not two, because the outputs are compared as a whole.
TEST_F(ProfileCardModelTest, SetProfileUpdatesInPlace) {
    VPNProfile p = test::wireGuardProfile(QStringLiteral("Old"));
    ProfileCardModel m(p, *vm, AppState::shared());
    int changes = 0;
    QObject::connect(&m, &ProfileCardModel::outputChanged, [&] { ++changes; });
    m.setProfile(p);
    EXPECT_EQ(changes, 0);
    p.name = QStringLiteral("New & <b>improved</b>");
    // The replacement depends on the fixture's default routes being written exactly like this;
    // with other text it would change nothing and the label check below would fail.
    p.rawConfig.replace(QStringLiteral("0.0.0.0/0, ::/0"), QStringLiteral("10.0.0.0/8"));
    m.setProfile(p);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(m.output().name, p.name);
    EXPECT_EQ(m.output().routingLabel, QStringLiteral("Split Tunnel (1)"));
}

// Follows both paths through MainVM. A WireGuard profile is selected and its connection starts; an
// OpenVPN profile that needs credentials opens the prompt.
TEST_F(ProfileCardModelTest, ConnectSelectsAndRunsTheConnectFlowDisconnectStops) {
    const VPNProfile wg = test::wireGuardProfile(QStringLiteral("WG"));
    ProfileCardModel m(wg, *vm, AppState::shared());
    QList<QString> stopped;
    m.disconnectHook = [&](const VPNProfile &p) { stopped << p.name; };
    m.connectProfile();
    settle();
    ASSERT_EQ(world.connects.size(), 1);
    EXPECT_EQ(world.connects.at(0).first.id, wg.id);
    EXPECT_EQ(vm->selectedProfile()->id, wg.id);
    m.disconnectProfile();
    // No settle() is needed here, as the hook runs inside disconnectProfile().
    EXPECT_EQ(stopped, QStringList{QStringLiteral("WG")});

    // A profile that needs credentials opens the prompt instead.
    const VPNProfile ovpn = test::openVPNProfile(QStringLiteral("OVPN"));
    ProfileCardModel o(ovpn, *vm, AppState::shared());
    o.connectProfile();
    settle();
    // Still the one connection from the first profile: while the prompt is open, nothing may
    // start.
    EXPECT_EQ(world.connects.size(), 1);
    EXPECT_TRUE(vm->showAuthSheet());
}

} // namespace
} // namespace tovi
