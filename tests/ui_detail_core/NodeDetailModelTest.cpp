// The node page's rules: which areas show, the header control, renaming,
// the route settings, the access-list load and the actions that close it.
#include "nodes_manage/HostedVMTestSupport.h"

#include "nodes/HostedClientConfig.h"
#include "storage/PrivateHTTPSession.h"
#include "ui/detail/NodeDetailModel.h"
#include "vpn/VPNMgr.h"

namespace tovi {
namespace {

using Control = NodeDetailModel::Control;
using ACL = QList<ToviAPI::ACLUser>;

// Fixture for tests that drive a real NodeDetailModel against the shared HostedVM, AppState and
// VPNMgr. Only the access-list load and the disconnect are replaced, through Deps, so a test
// decides when a list answer lands and what it holds. The page's close callback just counts, which
// lets a test tell "closed once" from "closed twice". The callbacks capture the fixture, so a page
// must not outlive it; each test keeps its pages as locals.
class NodeDetailModelTest : public test::HostedVMTest {
protected:
    // The page's node, owned by the signed-in user unless `owner` is false.
    HostedNode owned(qint64 id = 7, bool owner = true) {
        // The session has to exist before uid() is read below. A second call in the same test, as
        // for nodes 7 and 9, keeps the session it finds, so both nodes belong to the same user.
        if (!AppState::shared().isLoggedIn())
            signIn();
        HostedNode n = test::makeNode(id, "Home");
        // Ownership is decided by comparing ids, so any id other than the signed-in user's makes
        // the node a foreign one.
        n.uid = owner ? AppState::shared().uid() : std::optional<QString>("someone-else");
        return n;
    }
    // A page on `n`, with the list load answering from `aclAnswer` after `aclDelay` s.
    std::unique_ptr<NodeDetailModel> page(const HostedNode &n) {
        NodeDetailModel::Deps d;
        // The closure belongs to the page's Deps and may be gone once the page is deleted. That is
        // why the delay and the answer are copied into locals before the wait and nothing is read
        // through `this` after it. The copies also fix the outcome at the start: changing
        // aclAnswer during a load affects only loads that start later.
        d.listACL = [this](qint64 id, CancellationToken token) -> QCoro::Task<ACL> {
            aclAsks << id;
            const double delay = aclDelay;
            const auto answer = aclAnswer;
            // A server's reply may land after the page gave up on it.
            if (delay > 0)
                co_await Clock::shared().sleep(delay, aclHonoursCancel ? token : CancellationToken());
            // An answer that throws does so inside the coroutine, so the page meets the error
            // where it awaits the load, as with a failed request.
            co_return answer(id);
        };
        d.disconnect = [this](const VPNProfile &p) { stopped << p.id; };
        return std::make_unique<NodeDetailModel>(n, [this] { ++closes; }, HostedVM::shared(), AppState::shared(),
                                                 VPNMgr::shared(), d);
    }
    // Node 9 is there so that the list is not empty without the page's node, and so that a second
    // page has a node of its own.
    HostedVM &shown(const HostedNode &n) { return shownWith({n, test::makeNode(9, "Office")}); }

    // One id per load that started, in order, including loads that are later cut short. Its size
    // therefore counts the requests, not the answers.
    QList<qint64> aclAsks;
    // Seconds on the test's Clock. At 0 the sleep is skipped and the load answers without waiting,
    // so a test that wants to see a load in flight must set a delay.
    double aclDelay = 0;
    // With false the sleep gets an empty token: cancelling the load no longer ends the wait, and
    // the answer still arrives after the page has given up on it.
    bool aclHonoursCancel = true;
    std::function<ACL(qint64)> aclAnswer = [](qint64) { return ACL{{"u1", "Ann", false}}; };
    QList<QUuid> stopped;
    int closes = 0;
};

// Checks each area against the kind of node, its status and its owner. The public rows show that
// the type outranks both ownership and the pending status: with "public" set, every area is off
// even for the owner.
TEST_F(NodeDetailModelTest, AreasOfEachKindOfNode) {
    struct Case {
        const char *what;
        std::function<void(HostedNode &)> set;
        bool owner;
        // `acl` is the expected value for the delete button as well as for the access control.
        // `loads` tells whether appear() may ask for the list, and in each row it equals `acl`: a
        // page without that area must not send the request.
        bool invitation, routing, pending, lock, acl, rename, loads;
    };
    const QList<Case> cases{
        {"invitation", [](HostedNode &n) { n.isInvite = true; }, true, true, false, false, false, false, true, false},
        {"public, even owned", [](HostedNode &n) { n.nodeType = "public"; }, true, false, false, false, false, false,
         false, false},
        {"public and pending: no approval card",
         [](HostedNode &n) {
             n.nodeType = "public";
             n.status = "pending";
         },
         false, false, false, false, false, false, false, false},
        {"owned private", [](HostedNode &) {}, true, false, true, false, true, true, true, true},
        {"owned, pending: no lock card", [](HostedNode &n) { n.status = "pending"; }, true, false, true, true, false,
         true, true, true},
        {"not owned, pending: approval only", [](HostedNode &n) { n.status = "pending"; }, false, false, true, true,
         false, false, false, false},
        {"not owned", [](HostedNode &) {}, false, false, true, false, false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // One TEST_F gets a single automatic SetUp, so each row rebuilds the world by hand.
        // Without it the session, the node list and the access list of one row would leak into the
        // next.
        SharedInstances::resetAll();
        TearDown();
        SetUp();
        // This list belongs to the derived fixture, which SetUp of the base class cannot clear. An
        // ask left from an earlier row would make `loads` look true.
        aclAsks.clear();
        signIn();
        HostedNode n = owned(7, c.owner);
        // Runs after owned(), so that the row's type or status replaces the defaults, and before
        // shown() and page(), so that the list and the page get the same node.
        c.set(n);
        shown(n);
        auto m = page(n);
        m->appear();
        settle();
        EXPECT_EQ(m->showsInvitation(), c.invitation);
        EXPECT_EQ(m->showsRouting(), c.routing);
        EXPECT_EQ(m->showsPendingApproval(), c.pending);
        EXPECT_EQ(m->showsLock(), c.lock);
        EXPECT_EQ(m->showsAccessControl(), c.acl);
        EXPECT_EQ(m->showsDelete(), c.acl);
        EXPECT_EQ(m->showsRenameButton(), c.rename && !n.isOfficial());
        // Reads the asks after settle(), when a load started by appear() has reached the seam.
        EXPECT_EQ(!aclAsks.isEmpty(), c.loads);
    }
}

// The location text builds up from what is known. With only the type "vip" it is "VIP"; the
// country code "jp" replaces that with "JP"; geoCC adds the flag in front. An empty server address
// gives a waiting text instead of a blank line.
TEST_F(NodeDetailModelTest, InformationTexts) {
    HostedNode n = test::makeNode(7, "Home");
    n.serverAddr = "";
    auto m = page(n);
    EXPECT_EQ(m->serverText(), "Waiting for setup");
    HostedNode pub = n;
    pub.nodeType = "vip";
    EXPECT_EQ(page(pub)->locationText(), "VIP");
    pub.countryCode = "jp";
    EXPECT_EQ(page(pub)->locationText(), "JP");
    pub.geoCC = "jp";
    EXPECT_EQ(page(pub)->locationText(), QStringLiteral("🇯🇵 JP")) << "no city: trimmed";
}

// Both rules are static functions of plain values, so no page, session or clock is needed.
// routingDisabled() gets only the state and not the node, which is why an offline or locked node
// loses its header control but keeps its routing settings enabled.
TEST_F(NodeDetailModelTest, HeaderControlAndRoutingLock) {
    struct Case {
        const char *what;
        std::function<void(HostedNode &, NodeState &)> set;
        Control control;
        bool routingDisabled;
    };
    // Several rows differ in one flag. `preparing` without a saved profile reads as syncing, and
    // with one as preparing. A saved profile gives connect, but syncNeeded turns that back into
    // add. A connection that is going down wins over the saved profile, so connect is not offered
    // too early.
    const QList<Case> cases{
        {"connected", [](HostedNode &, NodeState &s) {
             // The optional must hold a connection before its status can be set through the arrow.
             s.conn = VPNConn{};
             s.conn->status = VPNStatus::connected("s");
         },
         Control::disconnect, true},
        {"syncing", [](HostedNode &, NodeState &s) { s.peerSynced = false; }, Control::syncing, true},
        {"preparing first connect", [](HostedNode &, NodeState &s) { s.preparing = true; }, Control::syncing, true},
        {"connecting", [](HostedNode &, NodeState &s) {
             s.conn = VPNConn{};
             s.conn->status = VPNStatus::connecting();
             s.hasSavedProfile = true;
         },
         Control::connecting, true},
        {"preparing", [](HostedNode &, NodeState &s) {
             s.preparing = true;
             s.hasSavedProfile = true;
         },
         Control::preparing, true},
        {"stop not yet confirmed: no Connect, routing enabled", [](HostedNode &, NodeState &s) {
             s.conn = VPNConn{};
             s.conn->status = VPNStatus::disconnecting();
             s.hasSavedProfile = true;
         },
         Control::disconnecting, false},
        {"offline", [](HostedNode &n, NodeState &) { n.online = "offline"; }, Control::none, false},
        {"locked", [](HostedNode &n, NodeState &) { n.status = "locked"; }, Control::none, false},
        {"saved", [](HostedNode &, NodeState &s) { s.hasSavedProfile = true; }, Control::connect, false},
        {"saved, sync needed", [](HostedNode &, NodeState &s) {
             s.hasSavedProfile = true;
             s.syncNeeded = true;
         },
         Control::add, false},
        {"not saved", [](HostedNode &, NodeState &) {}, Control::add, false},
    };
    for (const Case &c : cases) {
        HostedNode n = test::makeNode(7, "Home");
        NodeState s;
        c.set(n, s);
        EXPECT_EQ(NodeDetailModel::controlFor(n, s), c.control) << c.what;
        EXPECT_EQ(NodeDetailModel::routingDisabled(s), c.routingDisabled) << c.what;
    }
}

// A commit sends the trimmed name, and only if something is left and it differs from the current
// name. "  Home\t" trims to "Home", equal to the old name, so nothing is sent and the page stays
// open. Characters such as & and < go out as typed, without escaping.
TEST_F(NodeDetailModelTest, RenameCommitAndCancel) {
    struct Case {
        const char *what;
        QString typed;
        QStringList sent;
        bool closes;
    };
    const QList<Case> cases{
        {"new name, trimmed", "  Lab & <b>x</b> ", {"rename 7 Lab & <b>x</b>"}, true},
        {"same name with blanks", "  Home\t", {}, false},
        {"blank", "   ", {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The call log and the close counter live as long as the test, so each row has to start
        // them from zero.
        api->calls.clear();
        closes = 0;
        signIn();
        HostedNode n = owned();
        shown(n);
        auto m = page(n);
        // startRename() fills the editor with the current name. The text is set after it, since
        // the other order would lose what was typed.
        m->startRename();
        EXPECT_EQ(m->editName(), "Home");
        m->setEditName(c.typed);
        m->commitRename();
        pass(0.5);
        // The editor ends in all three rows, also when the name was refused or unchanged; only the
        // request and the closing depend on the text.
        EXPECT_FALSE(m->isRenaming());
        EXPECT_EQ(api->calls, c.sent);
        EXPECT_EQ(closes, c.closes ? 1 : 0);
    }
}

// The first Escape ends only the rename and the second closes the page, so a user who backs out of
// an edit does not lose the page with it.
TEST_F(NodeDetailModelTest, EscapeLeavesTheEditorFirst) {
    auto m = page(owned());
    m->startRename();
    m->escape();
    EXPECT_FALSE(m->isRenaming());
    EXPECT_EQ(closes, 0);
    m->escape();
    EXPECT_EQ(closes, 1);
}

// Unlike escape(), close() does not stop at the open editor: one call is enough.
TEST_F(NodeDetailModelTest, BackClosesThePageAlsoWhileRenaming) {
    auto m = page(owned());
    m->startRename();
    m->close();
    EXPECT_EQ(closes, 1);
}

// The field and the stored ports are kept apart so that parsing does not rewrite text under the
// cursor. Of the five items typed, "abc" is no number, 70000 lies above the highest port 65535,
// the second 8080 is a duplicate, and 22 is left out because the mode already covers SSH. What
// remains is 8080.
TEST_F(NodeDetailModelTest, TypedPortsAreParsedWhileTheFieldKeepsTheText) {
    HostedNode n = owned();
    HostedVM &vm = shown(n);
    auto m = page(n);
    m->setRouteMode(HostedRouteMode::sshOnly);
    EXPECT_TRUE(m->isSSHOnly());
    m->editCustomPorts("22, 8080, abc, 70000, 8080");
    EXPECT_EQ(m->customPortsDraft(), "22, 8080, abc, 70000, 8080");
    EXPECT_EQ(vm.customPorts(7), QList<int>{8080});
    EXPECT_EQ(vm.routeLabel(7), "SSH+8080");
    // The SSH command comes first, then one address for each custom port.
    EXPECT_EQ(vm.sshAccessHints(7), (QStringList{"ssh user@10.0.7.1", "10.0.7.1:8080"}));
    // The next page starts from what was stored.
    auto again = page(n);
    // A new page takes its draft from the stored ports, so the discarded items are gone and only
    // "8080" is left.
    again->appear();
    EXPECT_EQ(again->customPortsDraft(), "8080");
}

// These actions close the page first and send the request on their own. Reject has no call of its
// own: it deletes the node, so two rows expect "delete 7".
TEST_F(NodeDetailModelTest, ActionsCloseAtOnceWithoutAConfirmation) {
    struct Case {
        const char *what;
        std::function<void(NodeDetailModel &)> act;
        QString call;
    };
    const QList<Case> cases{
        {"lock", [](NodeDetailModel &m) { m.toggleLock(); }, "lock 7"},
        {"delete", [](NodeDetailModel &m) { m.deleteNode(); }, "delete 7"},
        {"reject", [](NodeDetailModel &m) { m.reject(); }, "delete 7"},
        {"approve", [](NodeDetailModel &m) { m.approve(); }, "approve 7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        api->calls.clear();
        closes = 0;
        signIn();
        HostedNode n = owned();
        shown(n);
        auto m = page(n);
        c.act(*m);
        // No time has passed yet, so the request cannot have been answered; closing must not
        // depend on its outcome.
        EXPECT_EQ(closes, 1) << "closed before the answer";
        // Destroying the page before time moves on proves that the request does not live in the
        // page. If it were cancelled with its owner, the call log below would stay empty.
        m.reset(); // the page goes with it
        pass(0.5);
        EXPECT_EQ(api->calls, QStringList{c.call});
    }
}

// The access list is one shared slot in HostedVM, and aclNodeId names the node it belongs to. An
// answer may be stored only while its node still holds the slot; otherwise page 9 could show the
// users of node 7.
TEST_F(NodeDetailModelTest, TheAccessListLoadsForTheNodeOnScreenOnly) {
    HostedNode n = owned();
    HostedVM &vm = shown(n);
    aclDelay = 2;
    auto m = page(n);
    m->appear();
    // appear() claims the slot at once, before any answer, which is what makes the later takeover
    // by node 9 detectable.
    EXPECT_EQ(vm.aclNodeId, 7);
    // Another page takes the list over before the first answer lands.
    HostedNode other = owned(9);
    auto m2 = page(other);
    // The load for node 7 has already started with the old answer, so only the load for node 9
    // produces "for 9".
    aclAnswer = [](qint64 id) { return ACL{{QString("for %1").arg(id), {}, false}}; };
    m2->appear();
    // Longer than the 2 s delay, so both loads have had time to end before the list is checked.
    pass(3);
    EXPECT_EQ(vm.aclList(), (ACL{{"for 9", {}, false}}));
    EXPECT_FALSE(m->aclErrorMsg());
}

// Runs each of the three ways to end against both kinds of answer, six runs in all. A result
// without a page or a session to show it must leave no log line, no error text and no list.
TEST_F(NodeDetailModelTest, ALoadThatEndsAfterItsPageIsDroppedQuietly) {
    struct Case {
        const char *what;
        // The end gets the owning pointer itself, not just the model, so that a row can destroy
        // the page.
        std::function<void(std::unique_ptr<NodeDetailModel> &, test::HostedVMTest &)> end;
    };
    const QList<Case> cases{
        {"page left the screen", [](auto &m, auto &) { m->disappear(); }},
        {"page deleted", [](auto &m, auto &) { m.reset(); }},
        {"signed out", [](auto &, auto &) { AppState::shared().logout(); }},
    };
    struct Answer {
        const char *what;
        std::function<ACL(qint64)> answer;
    };
    const QList<Answer> answers{
        {"an error", [](qint64) -> ACL { throw URLError(URLError::Code::timedOut, "t"); }},
        {"a list", [](qint64) { return ACL{{"late", {}, false}}; }},
    };
    for (const Case &c : cases) {
        for (const Answer &a : answers) {
            SCOPED_TRACE(std::string(c.what) + ", then " + a.what);
            SharedInstances::resetAll();
            TearDown();
            SetUp();
            signIn();
            HostedNode n = owned();
            HostedVM &vm = shown(n);
            aclDelay = 2;
            // The delayed answer must really arrive. If the cancel cut the sleep short, the test
            // would pass without touching the late path.
            aclHonoursCancel = false;
            aclAnswer = a.answer;
            auto m = page(n);
            m->appear();
            // Lets the load begin its wait, so that the end falls in the middle of it and not
            // before it.
            settle();
            c.end(m, *this);
            pass(3);
            EXPECT_EQ(logged("[NodeDetailV] Failed to load ACL: "), 0);
            // Null in the rows where the page itself was deleted.
            if (m) {
                EXPECT_FALSE(m->aclErrorMsg());
            }
            EXPECT_TRUE(vm.aclList().isEmpty());
        }
    }
}

// Hiding the window while the list loads cuts the load short; the page
// loads it again when it is back on screen, and only then.
TEST_F(NodeDetailModelTest, APageBackOnScreenLoadsWhatItsLeavingCutShort) {
    HostedNode n = owned();
    HostedVM &vm = shown(n);
    aclDelay = 2;
    auto m = page(n);
    m->appear();
    EXPECT_TRUE(m->isLoadingACL());
    m->disappear();
    EXPECT_FALSE(m->isLoadingACL());
    // Runs past the 2 s delay: a load that had survived disappear() would have filled the list by
    // now.
    pass(3);
    EXPECT_TRUE(vm.aclList().isEmpty());
    m->reappear();
    EXPECT_TRUE(m->isLoadingACL());
    pass(3);
    EXPECT_EQ(vm.aclList(), (ACL{{"u1", "Ann", false}}));
    EXPECT_FALSE(m->isLoadingACL()) << "the loading flag ends with the load";
    // One ask for the load that was cut short and one for the load that finished.
    EXPECT_EQ(aclAsks.size(), 2);
    // A finished load is not repeated by hiding and showing.
    m->disappear();
    m->reappear();
    pass(3);
    EXPECT_EQ(aclAsks.size(), 2);
}

// An empty list is a valid result and must end the flag just like a filled one; a thrown error
// must do so too, or the page would keep showing a load that is over.
TEST_F(NodeDetailModelTest, TheLoadingFlagEndsWithEveryOutcome) {
    struct Case {
        const char *what;
        std::function<ACL(qint64)> answer;
    };
    const QList<Case> cases{
        {"a list", [](qint64) { return ACL{}; }},
        {"an error", [](qint64) -> ACL { throw URLError(URLError::Code::timedOut, "t"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without a delay the load could end inside appear(), and the flag could not be seen
        // raised.
        aclDelay = 1;
        aclAnswer = c.answer;
        HostedNode n = owned();
        shown(n);
        auto m = page(n);
        m->appear();
        EXPECT_TRUE(m->isLoadingACL());
        pass(2);
        EXPECT_FALSE(m->isLoadingACL());
    }
}

// Covers the life of the error text: a failed load sets it and logs once, and the list that comes
// back from an add replaces it. The user sees a text chosen by the error code, not the "t" the
// exception carries.
TEST_F(NodeDetailModelTest, AFailedLoadShowsItsTextUntilAListReplacesIt) {
    HostedNode n = owned();
    HostedVM &vm = shown(n);
    aclAnswer = [](qint64) -> ACL { throw URLError(URLError::Code::timedOut, "t"); };
    auto m = page(n);
    m->appear();
    pass(0.5);
    EXPECT_EQ(m->aclErrorMsg(), "Connection timeout");
    EXPECT_EQ(logged("[NodeDetailV] Failed to load ACL: "), 1);
    // An add that went through returns the node's list: the error no longer stands over it.
    api->acl = {{"bob", {}, true}};
    m->setNewACLUid(" \tbob \t");
    EXPECT_TRUE(m->addEnabled());
    m->addACLUser();
    // The field empties as soon as the add is sent, before the server answers. The id itself goes
    // out trimmed, as the call below shows.
    EXPECT_EQ(m->newACLUid(), "");
    pass(0.5);
    EXPECT_EQ(api->calls, QStringList{"acl add 7 bob"});
    EXPECT_EQ(vm.aclList(), api->acl);
    EXPECT_FALSE(m->aclErrorMsg());
}

// The rule is held twice: the button is disabled, and addACLUser() itself refuses a blank id when
// called anyway. The refused text stays in the field.
TEST_F(NodeDetailModelTest, ABlankIdIsNeverSent) {
    HostedNode n = owned();
    shown(n);
    auto m = page(n);
    m->appear();
    m->setNewACLUid(" \t ");
    EXPECT_FALSE(m->addEnabled());
    m->addACLUser();
    pass(0.5);
    // The load started by appear() goes through the listACL seam and not through this log, so any
    // entry here would be an add.
    EXPECT_TRUE(api->calls.isEmpty());
    EXPECT_EQ(m->newACLUid(), " \t ");
}

// The page follows the shared node list from its construction on; appear() is not needed. It
// closes when its id, 7, is missing from a new list. The second list lacks it too, and must not
// run the close callback again.
TEST_F(NodeDetailModelTest, ANodeDeletedElsewhereClosesThePage) {
    HostedNode n = owned();
    HostedVM &vm = shown(n);
    auto m = page(n);
    vm.setNodes({test::makeNode(9, "Office")});
    EXPECT_EQ(closes, 1);
    vm.setNodes({});
    EXPECT_EQ(closes, 1) << "closed once";
}

// Both errors exist at the same time. The tunnel's error is held back, not lost: it shows as soon
// as the hosted one is dismissed.
TEST_F(NodeDetailModelTest, OneErrorBannerAtATimeTheHostedOneFirst) {
    HostedNode n = owned();
    HostedVM &vm = shown(n);
    auto m = page(n);
    vm.bannerError.record("node down", HostedErrorSource::nodeList());
    // Recording alone fills the error source; this call brings the message up to date for the page
    // to read.
    vm.syncErrorMsg();
    VPNMgr::shared().setErrorMsg(QStringLiteral("tunnel down"));
    EXPECT_EQ(m->hostedError(), "node down");
    EXPECT_FALSE(m->vpnError());
    m->dismissHostedError();
    EXPECT_FALSE(m->hostedError());
    EXPECT_EQ(m->vpnError(), "tunnel down");
    m->dismissVpnError();
    EXPECT_FALSE(m->vpnError());
}

} // namespace
} // namespace tovi
