// The node view model's session, window and node list, and its banner.
#include "HostedVMTestSupport.h"

#include "companion/services/ToviCloudState.h"
#include "nodes/HostedListRefresh.h"
#include "nodes/HostedNodeDefaults.h"
#include "nodes/manage/HostedStoredRegistration.h"
#include "storage/PrivateHTTPSession.h" // URLError

using namespace tovi;
using namespace tovi::test;

namespace {

// The keys storePerNodeDefaults writes for node 7, except the peer sync flag, which tests read
// through its own set. Keep both lists in step: a key listed here but never stored would pass the
// signed-out test without proving anything and fail the stored-login ones.
const QStringList perNodeKeys{"tovi.hostedRouteMode.7",         "tovi.hostedCustomPorts.7", "tovi.nodeActivity.7",
                              "tovi.hostedClientPk.7",          "tovi.hostedRegistration.7",
                              "tovi.hostedRegistrationPending.7"};

// The tests ask only whether most of these keys exist, so "{}" is enough for a registration. The
// route values matter more: "ssh_only" and "2222" together must give the label "SSH+2222".
void storePerNodeDefaults(UserDefaults &d) {
    d.setValue("tovi.hostedRouteMode.7", "ssh_only");
    d.setValue("tovi.hostedCustomPorts.7", "2222");
    d.setValue("tovi.nodeActivity.7", 1.7e9);
    d.setValue("tovi.hostedClientPk.7", "pk");
    d.setValue("tovi.hostedRegistration.7", QByteArray("{}"));
    d.setValue("tovi.hostedRegistrationPending.7", QByteArray("{}"));
    HostedNodeDefaults::shared().setPeerSyncNeeded(true, 7);
}

// Turns a throwing callback into a scripted list answer. The empty list after the call is reached
// only if the callback returns, and would then count as a successful load of no nodes.
std::function<QList<HostedNode>()> failing(std::function<void()> thrower) {
    return [thrower]() -> QList<HostedNode> {
        thrower();
        return {};
    };
}

} // namespace

class HostedVMSessionTest : public HostedVMTest {};

TEST_F(HostedVMSessionTest, CreatedWhileSignedOutItClearsEveryPerNodeDefault) {
    // The defaults have to be stored before the first HostedVM::shared() call, because it is the
    // creation of the view model that clears them.
    storePerNodeDefaults(defaults());
    HostedVM &vm = HostedVM::shared();
    EXPECT_FALSE(vm.sessionLoggedIn());
    for (const QString &key : perNodeKeys)
        EXPECT_FALSE(defaults().contains(key)) << key.toStdString();
    EXPECT_TRUE(HostedNodeDefaults::loadPeerSyncNeededNodeIds().isEmpty());
    EXPECT_TRUE(vm.peerSyncNeededNodeIds().isEmpty());
}

// The first value comes from the hub once it has restored the stored login:
// a launch signed in keeps the per-node settings and registrations.
TEST_F(HostedVMSessionTest, ALaunchWithAStoredLoginKeepsPerNodeDefaults) {
    CryptoMgr &c = CryptoMgr::shared();
    ASSERT_TRUE(c.generatePairingIdentity());
    c.saveAppPairing("A1", "V1", "N", "n", {"sso"});
    storePerNodeDefaults(defaults());
    // Guards the premise of the test: a hub made earlier would have started before the pairing was
    // saved and so could not have restored it.
    ASSERT_FALSE(SharedInstances::exists<AppState>());

    HostedVM &vm = HostedVM::shared(); // the first to ask for the hub, as the window manager is
    EXPECT_TRUE(AppState::shared().isLoggedIn());
    EXPECT_TRUE(vm.sessionLoggedIn());
    for (const QString &key : perNodeKeys)
        EXPECT_TRUE(defaults().contains(key)) << key.toStdString();
    EXPECT_EQ(vm.peerSyncNeededNodeIds(), QSet<qint64>{7});
    // The label is built from the two stored route settings, so it also shows that their values
    // survived and not just their keys.
    EXPECT_EQ(HostedVM::routeLabel(7), "SSH+2222");
}

// Made while the hub is starting, before it has restored the login (the
// hub's first log line is the moment): the view model waits for the restore.
TEST_F(HostedVMSessionTest, AHubStillRestoringIsWaitedFor) {
    CryptoMgr &c = CryptoMgr::shared();
    ASSERT_TRUE(c.generatePairingIdentity());
    c.saveAppPairing("A1", "V1", "N", "n", {"sso"});
    storePerNodeDefaults(defaults());
    // Passes each line to the memory log first and then calls the hook inside the same write. The
    // hook therefore runs in the middle of whatever code is logging, here the start of the hub.
    struct HookedLog : MemorySystemLog {
        std::function<void(const QString &)> onWrite;
        void write(const QString &category, LogType type, const QString &text) override {
            MemorySystemLog::write(category, type, text);
            if (onWrite)
                onWrite(text);
        }
    };
    // Installed before AppState::shared() is called, or the hub's first line would go to another
    // log. The cast holds because the object installed is the HookedLog made in this same
    // statement.
    auto &log = static_cast<HookedLog &>(SharedInstances::install<SystemLog>(std::make_unique<HookedLog>()));
    HostedVM *made = nullptr;
    log.onWrite = [&](const QString &text) {
        // Only the first matching line makes the view model. At that moment it must still report
        // signed out, although a login is stored, and it must not take that for a sign-out and
        // clear the defaults.
        if (!made && text.contains("[AppState] Initializing")) {
            made = &HostedVM::shared();
            EXPECT_FALSE(made->sessionLoggedIn());
        }
    };
    AppState::shared();
    // The hook refers to locals of this test, so it is removed before they go out of scope; a log
    // line written during teardown would otherwise use them.
    log.onWrite = {};
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->sessionLoggedIn());
    for (const QString &key : perNodeKeys)
        EXPECT_TRUE(defaults().contains(key)) << key.toStdString();
}

TEST_F(HostedVMSessionTest, TheListRunsOnlyWhileVisibleSignedInAndTheRegistryOpen) {
    struct Case {
        const char *name;
        bool signedIn;
        bool visible;
        bool registryOpen;
        bool loads;
    };
    // The first three cases each switch off one condition and leave the other two on, so each
    // condition is shown to stop the list by itself. The last case shows that the three together
    // are enough.
    for (const Case &c : {Case{"hidden", true, false, true, false}, Case{"signed out", false, true, true, false},
                          Case{"registry closed", true, true, false, false}, Case{"all", true, true, true, true}}) {
        // Gives each case fresh shared objects and a fresh fixture, so a login, a closed registry
        // or a call count from the case before cannot decide the result. The node list is filled
        // after this for the same reason.
        SharedInstances::resetAll();
        TearDown();
        SetUp();
        api->nodes = {makeNode(7, "Home")};
        if (c.signedIn)
            signIn();
        if (!c.registryOpen) {
            // The registry's lock guards its closed flag. The locker ends with this block, so the
            // lock is free again before the view model is made and may need it.
            QMutexLocker l(&HostedPeerRegistry::shared().lock);
            HostedPeerRegistry::shared().closed = true;
        }
        HostedVM &vm = HostedVM::shared();
        vm.setWindowVisible(c.visible);
        pass(1);
        EXPECT_EQ(api->listCalls > 0, c.loads) << c.name;
        EXPECT_EQ(vm.nodes().size(), c.loads ? 1 : 0) << c.name;
        // The silent poll follows the same rule.
        const int calls = api->listCalls;
        // Long enough for at least one more silent load when all conditions hold. The count is
        // compared with the one taken just before, so the first load cannot satisfy the check.
        pass(61, 1);
        EXPECT_EQ(api->listCalls > calls, c.loads) << c.name;
    }
}

TEST_F(HostedVMSessionTest, SigningInWhileHiddenLoadsNothingUntilTheWindowIsShown) {
    api->nodes = {makeNode(7, "Home")};
    HostedVM &vm = HostedVM::shared();
    signIn();
    pass(1);
    EXPECT_EQ(api->listCalls, 0);
    vm.setWindowVisible(true);
    pass(1);
    EXPECT_EQ(api->listCalls, 1);
    ASSERT_EQ(vm.nodes().size(), 1);
    // The refresh carries the registry's current session token while it runs. After hiding it
    // carries none, which is how the test sees that it has stopped.
    EXPECT_EQ(vm.listRefresh().session(), HostedPeerRegistry::shared().sessionToken());
    // Hiding stops the refresh; an unchanged visibility does nothing.
    vm.setWindowVisible(false);
    EXPECT_FALSE(vm.listRefresh().session());
    vm.setWindowVisible(false);
    pass(120, 1);
    // Still the one load made on showing: a long stretch of hidden time, and a second call with
    // the same visibility, add nothing.
    EXPECT_EQ(api->listCalls, 1);
}

TEST_F(HostedVMSessionTest, SignOutEmptiesTheViewModel) {
    HostedVM &vm = shownWith({makeNode(7, "Home")});
    vm.setSuccessMsg("Node locked");
    vm.aclNodeId = 7;
    vm.setShowDeploySheet(true);
    vm.bannerError.record("boom", HostedErrorSource::other());
    // Brings the recorded error into errorMsg before the sign-out. Without this step the check for
    // an empty banner could pass for an error that was never shown.
    vm.syncErrorMsg();
    signOut();
    EXPECT_FALSE(vm.sessionLoggedIn());
    EXPECT_TRUE(vm.nodes().isEmpty());
    EXPECT_FALSE(vm.errorMsg()) << vm.errorMsg().value_or(QString()).toStdString();
    EXPECT_FALSE(vm.successMsg());
    EXPECT_FALSE(vm.aclNodeId);
    EXPECT_FALSE(vm.showDeploySheet());
    EXPECT_FALSE(vm.isLoading());
    // The reset point moves up to the newest generation handed out, so failures of requests begun
    // before the sign-out count as stale when they arrive later.
    EXPECT_EQ(vm.bannerError.resetGen, vm.bannerError.lastIssuedGen);
}

TEST_F(HostedVMSessionTest, AnAppliedCloudSnapshotBumpsBothRevisionsOnce) {
    signIn();
    HostedVM &vm = HostedVM::shared();
    // Lets whatever the sign-in set going finish before the counters are read; a late bump from it
    // would otherwise be counted as the snapshot's.
    settle();
    const int route = vm.routeModeRev(), profiles = vm.profileStorageRev();
    Q_EMIT ToviCloudState::shared().applied();
    settle();
    EXPECT_EQ(vm.routeModeRev(), route + 1);
    EXPECT_EQ(vm.profileStorageRev(), profiles + 1);
}

TEST_F(HostedVMSessionTest, ThePeerSyncNeededMirrorFollowsTheStoredSet) {
    signIn();
    HostedVM &vm = HostedVM::shared();
    // Changed through the defaults object and not through the view model, so the view model can
    // learn of it only by following the stored set, which it has done once events settle.
    HostedNodeDefaults::shared().setPeerSyncNeeded(true, 9);
    settle();
    EXPECT_EQ(vm.peerSyncNeededNodeIds(), QSet<qint64>{9});
}

// ---- node list and banner

class HostedVMListTest : public HostedVMTest {};

// An answer ends in one of three ways: a banner text, a cloud sync warning, or neither when the
// list is accepted. Failures keep the two nodes already shown, while an accepted empty list
// removes them.
TEST_F(HostedVMListTest, BadAnswersOfTheListReachTheBannerByTheRules) {
    struct Case {
        const char *name;
        std::function<QList<HostedNode>()> answer;
        std::optional<QString> banner;
        std::optional<QString> warning;
        int nodesAfter;
    };
    const auto reqFailed = [](std::optional<qint64> status, std::optional<QString> code) {
        // The inner lambda copies status and code because it runs later, when the list is asked
        // for and this helper has long returned.
        return failing([=] { throw ToviAPI::ToviAPIError::reqFailed(status, code); });
    };
    // A 401 becomes the cloud warning only with one of the three codes listed here; without a code
    // it is an ordinary banner error. Two nodes with the same id are no failure: both are kept and
    // nothing is logged.
    const QList<Case> cases{
        {"time-out", failing([] { throw URLError(URLError::Code::timedOut, "timed out"); }), "Connection timeout", {}, 2},
        {"5xx", reqFailed(502, std::nullopt), ToviAPI::message(std::nullopt), {}, 2},
        {"undecodable", failing([] { throw ToviAPI::ToviAPIError::decodeFailed("list"); }),
         ToviAPI::ToviAPIError::decodeFailed("list").errorDescription(), {}, 2},
        {"duplicate ids", [] { return QList<HostedNode>{makeNode(7, "A"), makeNode(7, "B")}; }, {}, {}, 2},
        {"empty after full", [] { return QList<HostedNode>{}; }, {}, {}, 0},
        {"auth_required", reqFailed(401, QString("auth_required")), {}, "Tessaron authorization expired. Log out and scan again.", 2},
        {"user_not_found", reqFailed(401, QString("user_not_found")), {}, "Tessaron authorization expired. Log out and scan again.", 2},
        {"sign_invalid", reqFailed(401, QString("sign_invalid")), {}, "Tessaron authorization expired. Log out and scan again.", 2},
        {"no code", reqFailed(401, std::nullopt), ToviAPI::message(std::nullopt), {}, 2},
    };
    for (const Case &c : cases) {
        SharedInstances::resetAll();
        TearDown();
        SetUp();
        HostedVM &vm = shownWith({makeNode(3, "A"), makeNode(7, "B")});
        ASSERT_EQ(vm.nodes().size(), 2) << c.name;
        // An older error of another source is on screen.
        vm.bannerError.record("older", HostedErrorSource::connectTo(3));
        vm.syncErrorMsg();
        api->listScript.push_back({0, c.answer});
        pass(2.5);
        vm.listRefresh().refresh(false);
        pass(0.5);
        // The three outcomes for the older connect error: a banner failure replaces it, a warning
        // leaves the banner empty, and an accepted list leaves "older" in place because a list
        // success does not clear another source's error.
        EXPECT_EQ(vm.errorMsg(), c.banner ? c.banner : (c.warning ? std::nullopt : std::optional<QString>("older")))
            << c.name;
        EXPECT_EQ(AppState::shared().cloudSyncWarning(), c.warning) << c.name;
        EXPECT_EQ(vm.nodes().size(), c.nodesAfter) << c.name;
        EXPECT_EQ(logged("[HostedVM] Node refresh failed: "), c.banner || c.warning ? 1 : 0) << c.name;
    }
}

TEST_F(HostedVMListTest, TheSilentPollNeverTouchesTheBanner) {
    HostedVM &vm = shownWith({makeNode(7, "Home")});
    api->listScript.push_back({0, failing([] { throw ToviAPI::ToviAPIError::reqFailed(500, std::nullopt); })});
    pass(61, 1);
    // One load from showing the window and one from the poll, which proves that the scripted
    // failure was really used. It is logged but not shown.
    EXPECT_EQ(api->listCalls, 2);
    EXPECT_FALSE(vm.errorMsg()) << vm.errorMsg().value_or(QString()).toStdString();
    EXPECT_EQ(logged("[HostedVM] Node refresh failed: "), 1);
}

TEST_F(HostedVMListTest, AnOlderLoadsFailureNeverHidesANewerSuccess) {
    HostedVM &vm = shownWith({makeNode(7, "Home")});
    auto always = [] { return true; };
    // The load started first fails after 5 and the one started second succeeds after 1, so the
    // failure arrives last. It belongs to the older generation and is dropped, leaving "Renamed"
    // and an empty banner.
    api->listScript.push_back({5, failing([] { throw ToviAPI::ToviAPIError::reqFailed(500, std::nullopt); })});
    api->listScript.push_back({1, [] { return QList<HostedNode>{makeNode(7, "Renamed")}; }});
    auto older = vm.loadNodes(false, always);
    auto newer = vm.loadNodes(false, always);
    pass(6);
    EXPECT_EQ(vm.nodes().first().name, "Renamed");
    EXPECT_FALSE(vm.errorMsg()) << vm.errorMsg().value_or(QString()).toStdString();
    EXPECT_EQ(logged("[HostedVM] Ignoring stale request failure"), 1);
}

TEST_F(HostedVMListTest, AListSuccessClearsAnOlderListErrorButNotAConnectOrActionError) {
    struct Case {
        const char *name;
        HostedErrorSource source;
        bool cleared;
    };
    for (const Case &c : {Case{"list", HostedErrorSource::nodeList(), true},
                          Case{"connect", HostedErrorSource::connectTo(7), false},
                          Case{"rename", HostedErrorSource::nodeOperation(HostedErrorSource::NodeOp::rename, 7), false}}) {
        SharedInstances::resetAll();
        TearDown();
        SetUp();
        HostedVM &vm = shownWith({makeNode(7, "Home")});
        // Passing no generation makes the failure count as a new one, so it is shown whatever was
        // issued before. The list load that follows then clears it only if its source is the list.
        vm.handleRequestFailure(ToviAPI::ToviAPIError::reqFailed(500, std::nullopt), c.source, std::nullopt);
        ASSERT_TRUE(vm.errorMsg()) << c.name;
        vm.listRefresh().refresh(true);
        pass(0.5);
        EXPECT_EQ(!vm.errorMsg().has_value(), c.cleared) << c.name;
    }
}

TEST_F(HostedVMListTest, AfterSignOutOnlyFailuresWithoutAnEarlierGenerationShow) {
    signIn();
    HostedVM &vm = HostedVM::shared();
    // Taken before the sign-out, so it lies at or below the reset point when the failure carrying
    // it is handled. The same error without a generation has nothing to compare and is shown.
    const qint64 before = vm.bannerError.nextGeneration();
    signOut();
    const ToviAPI::ToviAPIError error = ToviAPI::ToviAPIError::reqFailed(500, std::nullopt);
    vm.handleRequestFailure(error, HostedErrorSource::other(), before);
    EXPECT_FALSE(vm.errorMsg()) << vm.errorMsg().value_or(QString()).toStdString();
    EXPECT_EQ(logged("[HostedVM] Ignoring stale request failure"), 1);
    vm.handleRequestFailure(error, HostedErrorSource::other(), std::nullopt);
    EXPECT_EQ(vm.errorMsg(), error.errorDescription());
}

TEST_F(HostedVMListTest, ACancelledRequestLeavesNoTrace) {
    signIn();
    HostedVM &vm = HostedVM::shared();
    vm.handleRequestFailure(CancellationError(), HostedErrorSource::other(), std::nullopt);
    EXPECT_FALSE(vm.errorMsg()) << vm.errorMsg().value_or(QString()).toStdString();
    // A cancellation does not even use up a generation number, so it cannot affect how other
    // failures are ordered.
    EXPECT_EQ(vm.bannerError.lastIssuedGen, 0);
}

TEST_F(HostedVMListTest, AnUnchangedListIsNotPublishedAgain) {
    HostedVM &vm = shownWith({makeNode(7, "Home")});
    int published = 0;
    QObject::connect(&vm, &HostedVM::nodesChanged, [&] { ++published; });
    vm.listRefresh().refresh(true);
    pass(0.5);
    // Confirms that the second load took place; zero signals would mean nothing if the list had
    // not been asked for again.
    EXPECT_EQ(api->listCalls, 2);
    EXPECT_EQ(published, 0);
}

TEST_F(HostedVMListTest, ALoadThatStopsBeingCurrentPublishesNothing) {
    HostedVM &vm = shownWith({makeNode(7, "Home")});
    bool current = true;
    // The answer takes 2 and the load stops being current after 1, so the check must be made again
    // when the answer arrives. A check at the start alone would publish node 9.
    api->listScript.push_back({2, [] { return QList<HostedNode>{makeNode(9, "Other")}; }});
    auto load = vm.loadNodes(false, [&] { return current; });
    pass(1);
    current = false;
    pass(2);
    EXPECT_EQ(vm.nodes().first().id, 7);
}

TEST_F(HostedVMListTest, HasSavedProfileLooksOnlyAtTheNodesOwnProfile) {
    signIn();
    HostedVM &vm = HostedVM::shared();
    saveHostedProfile(7, "Home");
    EXPECT_TRUE(vm.hasSavedProfile(7));
    // Node 9 has no profile of its own, and the hosted profile saved for node 7 must not count for
    // it.
    EXPECT_FALSE(vm.hasSavedProfile(9));
}
