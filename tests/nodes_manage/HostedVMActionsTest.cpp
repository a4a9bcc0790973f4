// The node actions of the node card and the node page.
#include "HostedVMTestSupport.h"

#include "nodes/HostedNodeDefaults.h"
#include "nodes/manage/HostedStoredRegistration.h"

using namespace tovi;
using namespace tovi::test;

class HostedVMActionsTest : public HostedVMTest {
protected:
    // Makes a node that is still an invitation, which approveNode refuses and respondInvite
    // requires.
    HostedNode invite(qint64 id) {
        HostedNode n = makeNode(id, "Invite");
        n.isInvite = true;
        return n;
    }
};

TEST_F(HostedVMActionsTest, EachActionsRequestMessageAndReload) {
    struct Case {
        const char *name;
        std::function<void(HostedVM &)> act;
        QString call;
        std::optional<QString> success;
        // The two flags tell apart an action right after the list load, where a reload may be
        // skipped, and one after the two seconds have passed.
        bool reloadsWithinTwoSeconds;
        bool reloadsLater;
    };
    // The unlock message follows the fake's answer, not the press. Only the two invitation answers
    // reload the list even right after a load. The markup in the new name must reach the service
    // unchanged.
    const QList<Case> cases{
        {"rename", [](HostedVM &vm) { vm.renameNode(7, "Lab & <i>x</i>"); }, "rename 7 Lab & <i>x</i>", {}, false, true},
        {"approve", [](HostedVM &vm) { vm.approveNode(makeNode(7, "Home")); }, "approve 7", {}, false, true},
        {"lock", [](HostedVM &vm) { vm.toggleLock(7); }, "lock 7", "Node unlocked", false, true},
        {"accept", [this](HostedVM &vm) { vm.respondInvite(invite(8), true); }, "accept 8", "Invitation accepted", true, true},
        {"decline", [this](HostedVM &vm) { vm.respondInvite(invite(8), false); }, "decline 8", "Invitation declined", true,
         true},
    };
    for (const Case &c : cases) {
        for (const bool later : {false, true}) {
            // Each pass needs a fresh HostedVM and a fresh fake, so the fixture is torn down and
            // set up by hand inside the loop.
            SharedInstances::resetAll();
            TearDown();
            SetUp();
            HostedVM &vm = shownWith({makeNode(7, "Home")});
            // Three seconds take the action past the two-second window that began with the load in
            // shownWith.
            if (later)
                pass(3);
            // Counted after the first load, so that only a reload caused by the action makes the
            // number grow.
            const int loads = api->listCalls;
            c.act(vm);
            pass(0.5);
            EXPECT_EQ(api->calls, QStringList{c.call}) << c.name;
            EXPECT_EQ(vm.successMsg(), c.success) << c.name;
            EXPECT_FALSE(vm.errorMsg()) << c.name;
            EXPECT_EQ(api->listCalls > loads, later ? c.reloadsLater : c.reloadsWithinTwoSeconds)
                << c.name << (later ? " later" : " at once");
        }
    }
}

TEST_F(HostedVMActionsTest, TheLockMessageFollowsTheAnswer) {
    HostedVM &vm = shownWith({makeNode(7, "Home")});
    // The fake reports the node as locked, and the message must say so although the call is the
    // same toggle.
    api->locked = true;
    vm.toggleLock(7);
    pass(0.5);
    EXPECT_EQ(vm.successMsg(), "Node locked");
}

TEST_F(HostedVMActionsTest, GuardsThatFailDoNothing) {
    HostedVM &vm = shownWith({makeNode(7, "Home")});
    const qint64 issued = vm.bannerError.lastIssuedGen;
    // aclNodeId is not set, so there is no node whose access list could change. The next two calls
    // are refused for the kind of node: an invitation cannot be approved, and an ordinary node has
    // no invitation to answer.
    vm.addACLUser("u1");
    vm.removeACLUser("u1");
    vm.approveNode(invite(8));
    vm.respondInvite(makeNode(7, "Home"), true);
    pass(1);
    EXPECT_TRUE(api->calls.isEmpty());
    // An unchanged generation shows that no request was even begun, so the guards come before the
    // banner bookkeeping.
    EXPECT_EQ(vm.bannerError.lastIssuedGen, issued);
    EXPECT_FALSE(vm.successMsg());
}

TEST_F(HostedVMActionsTest, TheAccessListFollowsTheNodeOnScreen) {
    HostedVM &vm = shownWith({makeNode(7, "Home"), makeNode(9, "Office")});
    api->acl = {{"u1", "Ann", false}};
    vm.aclNodeId = 7;
    vm.addACLUser("u1");
    pass(0.5);
    EXPECT_EQ(vm.aclList(), api->acl);
    EXPECT_EQ(vm.successMsg(), "User added");

    // Cleared so that the check after the removal cannot be met by the message of the addition.
    vm.setSuccessMsg(std::nullopt);
    api->acl = {};
    vm.removeACLUser("u1");
    pass(0.5);
    EXPECT_TRUE(vm.aclList().isEmpty());
    EXPECT_FALSE(vm.successMsg()) << "removing shows no message";

    // The page moved to another node before the answer: dropped whole.
    api->acl = {{"u2", "Bob", true}};
    // The answer comes after 2 seconds, when aclNodeId is already 9. The call itself still names
    // node 7, because the id is fixed at the press.
    api->actionDelays = {2};
    vm.addACLUser("u2");
    vm.aclNodeId = 9;
    pass(3);
    EXPECT_EQ(api->calls.last(), "acl add 7 u2");
    EXPECT_TRUE(vm.aclList().isEmpty());
    EXPECT_FALSE(vm.successMsg());
}

TEST_F(HostedVMActionsTest, DeletingANodeDropsItsSettingsButNotItsProfileOrConnection) {
    HostedVM &vm = shownWith({makeNode(3, "A"), makeNode(7, "Home"), makeNode(9, "C")});
    const VPNProfile saved = saveHostedProfile(7, "Home");
    AppState::shared().startConn(saved);
    AppState::shared().updateStatus(VPNStatus::connected("Home"), saved.id);
    // Six keys are planted for the node. Deleting must remove the four that hold its routes and
    // registration and leave its activity time and client key.
    for (const char *key : {"tovi.hostedRouteMode.7", "tovi.hostedCustomPorts.7", "tovi.hostedRegistration.7",
                            "tovi.hostedRegistrationPending.7", "tovi.nodeActivity.7", "tovi.hostedClientPk.7"})
        defaults().setValue(QString::fromLatin1(key), QStringLiteral("x"));
    vm.beginPeerSync(7, std::nullopt);
    const int rev = vm.routeModeRev();

    vm.deleteNode(7);
    pass(0.5);
    QList<qint64> ids;
    for (const HostedNode &n : vm.nodes())
        ids << n.id;
    EXPECT_EQ(ids, (QList<qint64>{3, 9}));
    EXPECT_TRUE(vm.peerSyncStates().isEmpty());
    EXPECT_TRUE(vm.peerSyncNeededNodeIds().isEmpty());
    EXPECT_FALSE(vm.isSyncPolling());
    for (const char *key : {"tovi.hostedRouteMode.7", "tovi.hostedCustomPorts.7", "tovi.hostedRegistration.7",
                            "tovi.hostedRegistrationPending.7"})
        EXPECT_FALSE(defaults().contains(QString::fromLatin1(key))) << key;
    EXPECT_TRUE(defaults().contains("tovi.nodeActivity.7"));
    EXPECT_TRUE(defaults().contains("tovi.hostedClientPk.7"));
    // The stored route settings are gone, so anything that watches the revision has to read them
    // again.
    EXPECT_EQ(vm.routeModeRev(), rev + 1);
    EXPECT_TRUE(ProfileStorage::shared().profile(saved.id));
    EXPECT_TRUE(AppState::shared().conn(saved.id));
    // Deleting the node at the service does not touch the running tunnel; the profile and its
    // connection also remain.
    EXPECT_TRUE(tunnels.calls.isEmpty());
}

TEST_F(HostedVMActionsTest, AFailureShowsTheServicesTextUnderTheActionsSource) {
    HostedVM &vm = shownWith({makeNode(7, "Home")});
    api->actionFailure = [](const QString &) { throw ToviAPI::ToviAPIError::reqFailed(403, QString("node_locked")); };
    vm.renameNode(7, "New");
    pass(0.5);
    // The service's code node_locked is turned into readable text before it reaches the banner.
    EXPECT_EQ(vm.errorMsg(), "Node is locked");
    EXPECT_EQ(vm.bannerError.source, HostedErrorSource::nodeOperation(HostedErrorSource::NodeOp::rename, 7));
    EXPECT_EQ(logged("[HostedVM] type="), 1);
}

TEST_F(HostedVMActionsTest, AnOlderRenameFailureNeverHidesANewerSuccess) {
    HostedVM &vm = shownWith({makeNode(7, "Home")});
    // The first rename is answered after 5 seconds and the second after 1, so the failure arrives
    // 4 seconds after the newer success. It is logged as stale and not shown.
    api->actionDelays = {5, 1};
    api->actionFailure = [](const QString &call) {
        if (call.endsWith("First"))
            throw ToviAPI::ToviAPIError::reqFailed(500, std::nullopt);
    };
    vm.renameNode(7, "First");
    vm.renameNode(7, "Second");
    pass(6);
    EXPECT_FALSE(vm.errorMsg()) << vm.errorMsg().value_or(QString()).toStdString();
    EXPECT_EQ(logged("[HostedVM] Ignoring stale request failure"), 1);
}

TEST_F(HostedVMActionsTest, AnAnswerAfterLogoutChangesNothing) {
    HostedVM &vm = shownWith({makeNode(7, "Home")});
    api->actionDelays = {5};
    api->locked = true;
    vm.toggleLock(7);
    // The logout falls at 1 second and the answer at 5. Without a session check, the lock message
    // would appear after the user has left.
    pass(1);
    signOut();
    pass(6);
    EXPECT_FALSE(vm.successMsg());
    EXPECT_FALSE(vm.errorMsg()) << vm.errorMsg().value_or(QString()).toStdString();
}

TEST_F(HostedVMActionsTest, AnExpiredAuthorizationBecomesTheCompanionWarning) {
    HostedVM &vm = shownWith({makeNode(7, "Home")});
    // An older banner is put up first, to show that the authorization failure clears it rather
    // than leaving it beside the warning.
    vm.bannerError.record("older", HostedErrorSource::other());
    vm.syncErrorMsg();
    api->actionFailure = [](const QString &) { throw ToviAPI::ToviAPIError::reqFailed(401, QString("user_not_found")); };
    vm.deleteNode(7);
    pass(0.5);
    EXPECT_FALSE(vm.errorMsg()) << vm.errorMsg().value_or(QString()).toStdString();
    EXPECT_EQ(AppState::shared().cloudSyncWarning(), "Tessaron authorization expired. Log out and scan again.");
    // The deletion failed, so the node must stay in the list.
    EXPECT_EQ(vm.nodes().size(), 1);
}
