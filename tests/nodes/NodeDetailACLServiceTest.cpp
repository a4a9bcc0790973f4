// The node page's access list through the real client and the fake node
// service: the load, a stalled load, and an add that replaces the list.
#include "NodeServiceTest.h"

#include "app/AppState.h"
#include "fakes/FakeQVLogoutMgr.h"
#include "nodes/manage/HostedVM.h"
#include "ui/detail/NodeDetailModel.h"
#include "vpn/VPNMgr.h"

using namespace tovi;
using namespace tovi::test;

// Puts one private node, owned by the signed-in user, on both the fake service and the app's own
// list, then lets each test drive a page for it. Setup must finish before a test adds scripted
// answers.
class NodeDetailACLServiceTest : public NodeServiceTest {
protected:
    void SetUp() override {
        NodeServiceTest::SetUp();
        // Installed before anything below can ask for the shared log-out manager, so the fake is
        // the one in use.
        SharedInstances::install<QVLogoutMgr>(std::make_unique<FakeQVLogoutMgr>());
        api();
        pair();
        crypto().appCapabilities = {QStringLiteral("sso"), QStringLiteral("ap")};
        ASSERT_TRUE(AppState::shared().isLoggedIn());
        // The restored login's session check goes first; scripted answers are for the page.
        ASSERT_TRUE(waitUntil([&] { return !prod.seen.isEmpty(); }, 10));
        // The condition is never true, so this simply runs the loop for 0.2 s to let the session
        // check settle after its request was seen.
        waitUntil([] { return false; }, 0.2);
        node.id = 7;
        node.name = QStringLiteral("Home");
        node.nodeType = QStringLiteral("private");
        node.online = QStringLiteral("online");
        node.uid = AppState::shared().uid();
        // The service and the app hold separate copies; the same record goes to both so that they
        // agree on the node.
        prod.addNode(node.encode());
        HostedVM::shared().setNodes({node});
    }
    std::unique_ptr<NodeDetailModel> page() {
        // The callback captures the fixture, so a page must not outlive the test body that made
        // it.
        return std::make_unique<NodeDetailModel>(node, [this] { ++closes; }, HostedVM::shared(), AppState::shared(),
                                                 VPNMgr::shared());
    }
    // Runs the loop (and the clock, up to `jumpMax` s at a time) until `done`.
    void until(const std::function<bool()> &done, double virtualLimit = 120, int realMs = 60000) {
        bool finished = false;
        QDeadlineTimer real(realMs);
        double elapsed = 0;
        while (!(finished = done()) && elapsed < virtualLimit && !real.hasExpired()) {
            // Real work gets a short turn before each jump, so answers already on their way arrive
            // before virtual time moves.
            if (waitUntil(done, 0.01))
                break;
            const double due = clock().nextDueIn();
            // Nothing is due, or the next wait is longer than the test allows, so the clock stays
            // put and the real deadline bounds the loop.
            if (due < 0 || due > jumpMax)
                continue;
            advance(due);
            elapsed += due;
        }
    }
    int loggedCount(const QString &text) const {
        const QStringList lines = appMessages();
        return int(std::count_if(lines.begin(), lines.end(), [&](const QString &l) { return l.contains(text); }));
    }
    HostedNode node;
    int closes = 0;
};

TEST_F(NodeDetailACLServiceTest, TheListLoadsFromTheService) {
    prod.addACLUser(7, QStringLiteral("ann"), QStringLiteral("Ann & <co>"));
    prod.addACLUser(7, QStringLiteral("bob"), {}, true);
    auto m = page();
    m->appear();
    // Waits on the shared list instead of a fixed delay; the checks below then read the finished
    // load.
    until([] { return !HostedVM::shared().aclList().isEmpty(); });
    const QList<ToviAPI::ACLUser> want{{"ann", "Ann & <co>", false}, {"bob", "", true}};
    EXPECT_EQ(HostedVM::shared().aclList(), want);
    EXPECT_FALSE(m->aclErrorMsg());
    EXPECT_EQ(prod.seen.last().request.target, "/api/nodes/7/acl");
    EXPECT_EQ(prod.seen.last().verdict, "ok");
}

TEST_F(NodeDetailACLServiceTest, AStalledLoadTimesOut) {
    HttpsFakeServer::Response stall;
    // The request is taken but gets no answer, which leaves the page's own time limit to end the
    // load.
    stall.silent = true;
    prod.script.push_back(stall);
    auto m = page();
    m->appear();
    // Lets the clock skip waits of up to 60 s, so the timeout is reached without waiting for it in
    // real time.
    jumpMax = 60;
    until([&] { return m->aclErrorMsg().has_value(); });
    EXPECT_EQ(m->aclErrorMsg(), "Connection timeout");
    EXPECT_EQ(loggedCount("[NodeDetailV] Failed to load ACL: "), 1);
}

TEST_F(NodeDetailACLServiceTest, AServiceErrorShowsItsTextUntilAnAddReplacesTheList) {
    prod.script.push_back(FakeNodeService::errorBody(QStringLiteral("node_not_found"), 404));
    auto m = page();
    m->appear();
    until([&] { return m->aclErrorMsg().has_value(); });
    ASSERT_TRUE(m->aclErrorMsg());
    // A 404 with a code must not be shown as the timeout text, although both end up in the same
    // message field.
    EXPECT_NE(*m->aclErrorMsg(), "Connection timeout");
    EXPECT_FALSE(m->aclErrorMsg()->isEmpty());
    EXPECT_EQ(loggedCount("[NodeDetailV] Failed to load ACL: "), 1);

    // The blanks around the name must be trimmed, since the list below holds plain "carol".
    m->setNewACLUid(QStringLiteral("  carol\t"));
    m->addACLUser();
    until([] { return !HostedVM::shared().aclList().isEmpty(); });
    EXPECT_EQ(HostedVM::shared().aclList(), (QList<ToviAPI::ACLUser>{{"carol", "", true}}));
    EXPECT_FALSE(m->aclErrorMsg());
    EXPECT_EQ(HostedVM::shared().successMsg(), "User added");
}

TEST_F(NodeDetailACLServiceTest, ClosingThePageMidLoadShowsAndLogsNothing) {
    HttpsFakeServer::Response stall;
    stall.silent = true;
    prod.script.push_back(stall);
    auto m = page();
    m->appear();
    waitUntil([&] { return !prod.seen.isEmpty(); }, 5);
    m->disappear();
    m.reset();
    jumpMax = 60;
    // Nothing signals that a message did not come, so this runs to its limits: 40 s of virtual or
    // 1.5 s of real time.
    until([] { return false; }, 40, 1500);
    EXPECT_EQ(loggedCount("[NodeDetailV] Failed to load ACL: "), 0);
    EXPECT_TRUE(HostedVM::shared().aclList().isEmpty());
}
