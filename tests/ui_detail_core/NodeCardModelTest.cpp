// The node row: what it shows for each node and state, and its actions.
#include "nodes_manage/HostedVMTestSupport.h"

#include "ui/detail/NodeCardModel.h"
#include "vpn/WireGuardMgr.h"


namespace tovi {
namespace {

using Control = NodeCardOutput::Control;
using Mark = NodeCardOutput::Mark;

// Builds a record without going through AppState. The profile gets the same id as the record, and
// the start time is fixed in UTC so that results do not depend on the machine. With withStart
// false, connectedAt stays unset, as for a tunnel with no known start.
VPNConn connWith(const VPNStatus &status, VPNTraffic traffic = {}, bool withStart = true, bool noReply = false) {
    VPNConn c;
    c.id = QUuid::createUuid();
    c.profile.id = c.id;
    c.status = status;
    c.traffic = traffic;
    c.noReply = noReply;
    if (withStart)
        c.connectedAt = QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);
    return c;
}

HostedNode node(const QString &type = QStringLiteral("private"), const QString &online = QStringLiteral("online")) {
    HostedNode n = test::makeNode(7, QStringLiteral("Home"));
    n.nodeType = type;
    n.online = online;
    return n;
}

// Types are matched exactly, including case: "vip" is VIP and orange, while "VIP" is treated like
// an empty or unknown type and becomes Private and purple.
TEST(NodeCardTypeTest, LabelAndColourOfEachType) {
    const QList<std::tuple<QString, QString, NodeTypeColor>> cases{
        {"vip2", "VIP2", NodeTypeColor::red},     {"vip", "VIP", NodeTypeColor::orange},
        {"public", "Pub", NodeTypeColor::green},  {"private", "Private", NodeTypeColor::purple},
        {"", "Private", NodeTypeColor::purple},   {"VIP", "Private", NodeTypeColor::purple},
    };
    for (const auto &[type, label, color] : cases) {
        EXPECT_EQ(typeLabel(type), label) << type.toStdString();
        EXPECT_EQ(typeColor(type), color) << type.toStdString();
    }
}

// Several conditions can hold for one node, and the order in which compute tests them decides the
// control. Many rows therefore set more than one condition, so that moving a case up or down in
// compute makes a row fail.
TEST(NodeCardComputeTest, TheControlIsTheFirstCaseThatHolds) {
    struct Case {
        const char *what;
        // Changes a fresh online, private node and an empty state, so a row lists only what
        // differs from an idle node with no saved profile.
        std::function<void(HostedNode &, NodeState &)> set;
        Control control;
        bool syncCancel;
    };
    const VPNStatus connected = VPNStatus::connected(QStringLiteral("s"));
    const QList<Case> cases{
        {"invitation beats everything",
         [&](HostedNode &n, NodeState &s) {
             n.isInvite = true;
             s.conn = connWith(connected);
             s.preparing = true;
         },
         Control::invite, false},
        {"connected, even offline and locked",
         [&](HostedNode &n, NodeState &s) {
             // Offline and locked normally leave no control. A tunnel that is already up must
             // still be possible to stop, so connected is tested before both.
             n.online = "offline";
             n.status = "locked";
             s.conn = connWith(connected);
             s.preparing = true;
         },
         Control::disconnect, false},
        {"peer waiting: syncing with Cancel", [](HostedNode &, NodeState &s) { s.peerSynced = false; },
         Control::syncing, true},
        {"syncing step in the progress", [](HostedNode &, NodeState &s) {
             s.conn = connWith(VPNStatus::connecting());
             // The status alone would give connecting. The syncing text among the progress
             // messages is what turns it into syncing and offers Cancel.
             s.conn->progressMsgs << WireGuardMgr::hostedSyncingText();
         },
         Control::syncing, true},
        {"preparing a first connect: syncing without Cancel",
         [](HostedNode &, NodeState &s) { s.preparing = true; }, Control::syncing, false},
        {"preparing a node that needs a sync", [](HostedNode &, NodeState &s) {
             s.preparing = true;
             s.hasSavedProfile = true;
             // With a saved profile alone, preparing shows its own control. The needed sync makes
             // it syncing instead, still without Cancel.
             s.syncNeeded = true;
         },
         Control::syncing, false},
        {"connecting", [](HostedNode &, NodeState &s) {
             s.hasSavedProfile = true;
             s.conn = connWith(VPNStatus::connecting());
         },
         Control::connecting, false},
        {"preparing with a saved profile", [](HostedNode &, NodeState &s) {
             s.preparing = true;
             s.hasSavedProfile = true;
         },
         Control::preparing, false},
        {"offline", [](HostedNode &n, NodeState &) { n.online = "offline"; }, Control::none, false},
        {"locked", [](HostedNode &n, NodeState &s) {
             n.status = "locked";
             // A saved profile would give connect on an open node; the lock is tested earlier and
             // removes it.
             s.hasSavedProfile = true;
         },
         Control::none, false},
        {"no saved profile", [](HostedNode &, NodeState &) {}, Control::add, false},
        {"saved, sync needed", [](HostedNode &, NodeState &s) {
             s.hasSavedProfile = true;
             // A saved profile that has to be synced again counts like a missing one, so the row
             // offers add rather than connect.
             s.syncNeeded = true;
         },
         Control::add, false},
        {"saved", [](HostedNode &, NodeState &s) { s.hasSavedProfile = true; }, Control::connect, false},
        {"synced entry is no sync", [](HostedNode &, NodeState &s) {
             s.hasSavedProfile = true;
             // peerSynced has three states: false means the peer is still waiting and shows
             // syncing, while true and unset both let the later cases decide.
             s.peerSynced = true;
         },
         Control::connect, false},
        {"stop not yet confirmed: no Connect", [](HostedNode &, NodeState &s) {
             s.hasSavedProfile = true;
             // A record that is still stopping hides connect, although the saved profile alone
             // would offer it.
             s.conn = connWith(VPNStatus::disconnecting());
         },
         Control::disconnecting, false},
    };
    // Node and state are made anew for each row, so nothing set by one row reaches the next.
    for (const Case &c : cases) {
        HostedNode n = node();
        NodeState s;
        c.set(n, s);
        const NodeCardOutput o = NodeCardModel::compute(n, s);
        EXPECT_EQ(o.control, c.control) << c.what;
        EXPECT_EQ(o.syncCancel, c.syncCancel) << c.what;
    }
}

TEST(NodeCardComputeTest, TitleRowMarks) {
    HostedNode n = node();
    n.geoCC = "de";
    n.status = "pending";
    n.isInvite = true;
    // The markup has to come out unchanged in the name, as plain text; compute neither strips nor
    // escapes it.
    n.name = QStringLiteral("<b>Lab</b> & Co");
    NodeCardOutput o = NodeCardModel::compute(n, {});
    EXPECT_EQ(o.mark, Mark::invitation);
    EXPECT_TRUE(o.pending);
    EXPECT_FALSE(o.onlineText) << "no online text for an invitation";
    EXPECT_FALSE(o.showsStatusLine);
    EXPECT_EQ(o.flag, QStringLiteral("🇩🇪"));
    EXPECT_EQ(o.name, QStringLiteral("<b>Lab</b> & Co"));

    // The same node goes on without the invitation, which brings the online text back. "online"
    // and "offline" become On and Off, and another value such as "maintenance" is shown as it
    // stands.
    n.isInvite = false;
    n.status = "locked";
    n.online = "maintenance";
    o = NodeCardModel::compute(n, {});
    EXPECT_TRUE(o.locked);
    EXPECT_EQ(o.onlineText, QStringLiteral("maintenance"));
    EXPECT_FALSE(o.onlineGreen);
    n.online = "offline";
    EXPECT_EQ(NodeCardModel::compute(n, {}).onlineText, QStringLiteral("Off"));
    n.online = "online";
    EXPECT_EQ(NodeCardModel::compute(n, {}).onlineText, QStringLiteral("On"));
    EXPECT_TRUE(NodeCardModel::compute(n, {}).onlineGreen);
}

TEST(NodeCardComputeTest, StatusLineSeparators) {
    struct Case {
        const char *what;
        QString type;
        std::optional<VPNConn> conn;
        bool geo;
        // A separator belongs to the item after it and is set only if something stands before that
        // item. A public node with traffic has no route, so there is none before the traffic but
        // one before the duration. With zero traffic the duration stands alone and has none.
        bool line, route, location, trafficSep, durationSep;
        // A direction with zero bytes gives no part: {2048, 10} makes two parts and {2048, 0}
        // makes one.
        int parts;
    };
    const VPNStatus on = VPNStatus::connected(QStringLiteral("s"));
    const QList<Case> cases{
        {"private idle", "private", std::nullopt, false, true, true, false, false, false, 0},
        {"private idle with location", "private", std::nullopt, true, true, true, true, false, false, 0},
        {"private connected, zero traffic", "private", connWith(on), true, true, true, true, false, true, 0},
        {"private connected with traffic", "private", connWith(on, {2048, 10}), false, true, true, false, true, true,
         2},
        {"public idle: no line", "public", std::nullopt, true, false, false, false, false, false, 0},
        {"public connected, zero traffic: duration alone", "public", connWith(on), true, true, false, false, false,
         false, 0},
        {"public connected with traffic", "vip", connWith(on, {2048, 0}), false, true, false, false, false, true, 1},
        {"connected without a start", "private", connWith(on, {2048, 0}, false), false, true, true, false, true,
         false, 1},
        {"private, no reply from the node: the text in place of the traffic", "private",
         connWith(on, {0, 444}, true, true), false, true, true, false, true, true, 0},
        {"public, no reply", "public", connWith(on, {0, 444}, true, true), false, true, false, false, false, true,
         0},
    };
    for (const Case &c : cases) {
        HostedNode n = node(c.type);
        if (c.geo) {
            n.geoCC = "nl";
        }
        NodeState s;
        s.conn = c.conn;
        // Set for every row, public nodes too, so a hidden route is the result of the node's type
        // and not of a missing label.
        s.routeLabel = QStringLiteral("Full Tunnel");
        const NodeCardOutput o = NodeCardModel::compute(n, s);
        EXPECT_EQ(o.showsStatusLine, c.line) << c.what;
        EXPECT_EQ(o.showsRoute, c.route) << c.what;
        EXPECT_EQ(o.location.has_value(), c.location) << c.what;
        EXPECT_EQ(o.trafficSeparator, c.trafficSep) << c.what;
        EXPECT_EQ(o.durationSeparator, c.durationSep) << c.what;
        EXPECT_EQ(o.trafficParts.size(), c.parts) << c.what;
        // The no-reply text takes the place of the numbers: with {0, 444} and noReply set there
        // are 0 traffic parts, although 444 alone would give one. The conn test guards the rows
        // that have no record.
        EXPECT_EQ(o.noReply, c.conn && c.conn->noReply) << c.what;
        if (c.location)
            EXPECT_EQ(*o.location, QStringLiteral("NL ")) << "upper case; no city: code and a blank";
    }
}

class NodeCardModelTest : public test::HostedVMTest {};

TEST_F(NodeCardModelTest, OnlyItsOwnNodesChangesReachIt) {
    HostedVM &vm = shownWith({test::makeNode(7, "Home"), test::makeNode(8, "Lab")});
    NodeCardModel card(test::makeNode(7, "Home"), vm, AppState::shared());
    int changes = 0;
    QObject::connect(&card, &NodeCardModel::outputChanged, [&] { ++changes; });
    const VPNProfile other = saveHostedProfile(8, "Lab");
    settle();
    // Saving node 8's profile may already have caused signals, so counting starts only after they
    // have settled.
    changes = 0;
    // Start, status and traffic all belong to node 8. The card for node 7 listens to the same
    // AppState and has to stay silent through all three.
    AppState::shared().startConn(other);
    AppState::shared().updateStatus(VPNStatus::connected("s"), other.id);
    AppState::shared().setConnTraffic(other.id, VPNTraffic{100, 100});
    EXPECT_EQ(changes, 0);
    card.setNode(test::makeNode(7, "Home"));
    EXPECT_EQ(changes, 0) << "an equal copy changes nothing";
    card.setNode(test::makeNode(7, "Home 2"));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(card.output().name, "Home 2");
}

TEST_F(NodeCardModelTest, SavingTheNodesProfileTurnsAddIntoConnect) {
    HostedVM &vm = shownWith({test::makeNode(7, "Home")});
    NodeCardModel card(test::makeNode(7, "Home"), vm, AppState::shared());
    EXPECT_EQ(card.output().control, Control::add);
    saveHostedProfile(7, "Home");
    // The saved profile reaches the card only after the event loop has run, so the control is read
    // after this.
    settle();
    EXPECT_EQ(card.output().control, Control::connect);
}

TEST_F(NodeCardModelTest, CancelSyncWithoutARecordDropsTheSync) {
    HostedVM &vm = shownWith({test::makeNode(7, "Home")});
    // Leaves an unfinished sync for node 7 with no profile and no tunnel record, which is why the
    // card shows syncing with Cancel.
    vm.beginPeerSync(7, std::nullopt);
    settle();
    NodeCardModel card(test::makeNode(7, "Home"), vm, AppState::shared());
    ASSERT_EQ(card.output().control, Control::syncing);
    ASSERT_TRUE(card.output().syncCancel);
    QList<QUuid> stopped;
    // Takes the place of really stopping a tunnel and notes which profile would have been stopped.
    card.disconnectHook = [&](const VPNProfile &p) { stopped << p.id; };
    card.cancelSync();
    settle();
    // With no record there is nothing to stop, so the hook stays unused. Cancel drops the sync
    // entry and ends the polling instead, and with no saved profile the card falls back to add.
    EXPECT_TRUE(stopped.isEmpty());
    EXPECT_FALSE(vm.peerSyncStates().contains(7));
    EXPECT_FALSE(vm.isSyncPolling());
    EXPECT_EQ(card.output().control, Control::add);

    // With a record, Cancel and Disconnect stop its tunnel.
    const VPNProfile p = saveHostedProfile(7, "Home");
    AppState::shared().startConn(p);
    AppState::shared().updateStatus(VPNStatus::connecting(), p.id);
    card.cancelSync();
    card.disconnectNode();
    // The hook only notes the id and leaves the record alone, so the second call still finds it
    // and the same id appears twice, once for each action.
    EXPECT_EQ(stopped, (QList<QUuid>{p.id, p.id}));
}

} // namespace
} // namespace tovi
