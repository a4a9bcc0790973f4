/*
 * Drives AuthPanelMgr with a FakePanelHost in place of real windows and a MainVM over a
 * FakeMainVMWorld. A show connects the profile, and the manager then opens a panel through the
 * host. The panel goes away when the sheet flag is written false, when its window reports a close,
 * or when another show replaces it. After a submit the manager watches that attempt: its own error
 * brings the panel back, while a connection or an end without an error stops the watching. The
 * tests compare the host's list of panels with the view model's flag and fields.
 */
#include "DetailFixtures.h"
#include "support/FakeMainVMDeps.h"
#include "support/ToviTest.h"

#include "ui/detail/AuthPanelMgr.h"
#include "ui/main/MainVM.h"
#include "vpn/VPNMgr.h"

#include <QThreadPool>

namespace tovi {
namespace {

// Records what the manager asks of the window side.
class FakePanelHost : public AuthPanelHost {
public:
    // Closed panels stay in the list, because an id is a position in it. The profile name and the
    // error are copies taken at the moment of opening, so later changes in the view model do not
    // alter them.
    struct Panel {
        quint64 id;
        QString profile;
        std::optional<QString> errorAtOpen;
        bool closed = false;
    };
    QList<Panel> panels;
    // Ids count from 1: the first panel gets 1, the second 2. Clearing the list starts the count
    // again. With no profile selected the name is recorded as empty.
    quint64 open(AuthPanelMgr &, MainVM &vm) override {
        panels.append({quint64(panels.size() + 1), vm.selectedProfile() ? vm.selectedProfile()->name : QString(),
                       vm.errorMsg()});
        return panels.last().id;
    }
    // Turns the id back into an index, so id 2 is panels[1]. The id must come from an open since
    // the list was last cleared; any other would index outside it.
    void close(quint64 panel) override { panels[int(panel - 1)].closed = true; }
    QList<quint64> openIds() const {
        QList<quint64> ids;
        for (const Panel &p : panels)
            if (!p.closed)
                ids << p.id;
        return ids;
    }
};

class AuthPanelMgrTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        auto h = std::make_unique<FakePanelHost>();
        // The plain pointer is taken before ownership moves into the manager. It can be used until
        // mgr is reset.
        host = h.get();
        mgr = std::make_unique<AuthPanelMgr>(std::move(h), std::make_unique<MainVM>(world.deps()));
    }
    void TearDown() override {
        // Lets running submits finish while the manager and its view model still exist.
        drain();
        mgr.reset();
        ToviTest::TearDown();
    }
    // Alternates between pool work and main-thread work, since a result handled on one side can
    // start more on the other.
    static void drain() {
        for (int i = 0; i < 5; ++i) {
            QThreadPool::globalInstance()->waitForDone();
            settle();
        }
    }
    // Writes straight to the view model, which is where the panel's input would end up.
    void fill(const QString &user, const QString &pswd) {
        mgr->vm().authUsername = user;
        mgr->vm().authPswd = pswd;
    }
    test::FakeMainVMWorld world;
    FakePanelHost *host = nullptr;
    std::unique_ptr<AuthPanelMgr> mgr;
};

TEST_F(AuthPanelMgrTest, ShowOpensThePanelOverItsOwnPromptAndLogs) {
    // The ampersand has to reach the log as it is, neither escaped nor dropped.
    const VPNProfile p = test::openVPNProfile(QStringLiteral("Office & Co"));
    mgr->show(p);
    drain();
    ASSERT_EQ(host->openIds(), QList<quint64>{1});
    EXPECT_EQ(mgr->panel(), 1u);
    EXPECT_TRUE(mgr->vm().showAuthSheet());
    EXPECT_EQ(mgr->vm().selectedProfile()->id, p.id);
    EXPECT_TRUE(appMessages().contains(QStringLiteral("[AuthPanel] Authentication window shown: Office & Co")));
    for (const QString &m : appMessages())
        EXPECT_FALSE(m.contains(QStringLiteral("not available"))) << m.toStdString();
}

// Panel 1 belongs to A and panel 2 to B. What was typed for A must not be there when B's prompt
// opens.
TEST_F(AuthPanelMgrTest, ShowWhileOpenReplacesThePanelQuietlyAndClearsTheFields) {
    mgr->show(test::openVPNProfile(QStringLiteral("A")));
    drain();
    fill(QStringLiteral("ann"), QStringLiteral("typed"));
    mgr->show(test::openVPNProfile(QStringLiteral("B")));
    drain();
    ASSERT_EQ(host->panels.size(), 2);
    EXPECT_TRUE(host->panels[0].closed);
    EXPECT_EQ(host->openIds(), QList<quint64>{2});
    EXPECT_EQ(host->panels[1].profile, QStringLiteral("B"));
    EXPECT_TRUE(mgr->vm().authPswd.isEmpty());
    EXPECT_TRUE(mgr->vm().showAuthSheet());
    // The old panel's close report arrives late and changes nothing.
    mgr->windowWillClose(1);
    // A close report is handled queued, so without this the checks would run before the manager
    // had looked at the late report and would prove nothing.
    settle();
    EXPECT_EQ(mgr->panel(), 2u);
    EXPECT_TRUE(mgr->vm().showAuthSheet());
}

TEST_F(AuthPanelMgrTest, SubmitAndCancelCloseThePanel) {
    struct Case {
        const char *what;
        std::function<void(MainVM &)> act;
        int connects;
    };
    const QList<Case> cases{
        {"submit", [](MainVM &vm) { QCoro::connect(vm.submitAuth(), &vm, [] {}); }, 1},
        {"cancel",
         [](MainVM &vm) {
             vm.clearAuthFields();
             vm.setShowAuthSheet(false);
         },
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The world keeps adding to this list, so it is emptied for each row; otherwise the cancel
        // row would still count the connect of the submit row.
        world.connects.clear();
        mgr->show(test::openVPNProfile(QStringLiteral("P")));
        drain();
        fill(QStringLiteral("ann"), QStringLiteral("pw"));
        c.act(mgr->vm());
        drain();
        EXPECT_TRUE(host->openIds().isEmpty());
        EXPECT_FALSE(mgr->panel());
        EXPECT_EQ(world.connects.size(), c.connects);
    }
}

TEST_F(AuthPanelMgrTest, RefusedConnectStillOpensThePanelWithTheErrorAndCancelClosesIt) {
    // The connect is refused before any prompt is raised, so the sheet flag stays false. The panel
    // opens all the same, already carrying the error.
    world.extensionReady = false;
    mgr->show(test::openVPNProfile(QStringLiteral("P")));
    drain();
    ASSERT_EQ(host->openIds(), QList<quint64>{1});
    EXPECT_FALSE(mgr->vm().showAuthSheet());
    EXPECT_EQ(host->panels[0].errorAtOpen, VPNMgr::serviceNotRespondingText());
    // Cancel writes false although the flag already is false.
    mgr->vm().clearAuthFields();
    mgr->vm().setShowAuthSheet(false);
    // There is no drain before this check: the panel closes directly on the write. It works only
    // because writing false signals even when the value does not change.
    EXPECT_TRUE(host->openIds().isEmpty());
}

TEST_F(AuthPanelMgrTest, TheCloseButtonLeavesNoPanelEmptyFieldsAndTheFlagFalse) {
    mgr->show(test::openVPNProfile(QStringLiteral("P")));
    drain();
    fill(QStringLiteral("ann"), QStringLiteral("pw"));
    // Reports the close as a window would. The manager still names the panel right after the call
    // and lets go of it once the event loop has run.
    mgr->windowWillClose(1);
    EXPECT_EQ(mgr->panel(), 1u) << "handled queued";
    settle();
    EXPECT_FALSE(mgr->panel());
    EXPECT_FALSE(host->panels[0].closed) << "the window closed itself; the manager does not close it again";
    EXPECT_TRUE(mgr->vm().authUsername.isEmpty());
    EXPECT_FALSE(mgr->vm().showAuthSheet());
}

TEST_F(AuthPanelMgrTest, AnErrorAfterASubmitBringsThePanelBackOnceWithTheError) {
    const VPNProfile p = test::openVPNProfile(QStringLiteral("P"));
    mgr->show(p);
    drain();
    fill(QStringLiteral("ann"), QStringLiteral("wrong"));
    auto t = mgr->vm().submitAuth();
    drain();
    EXPECT_TRUE(host->openIds().isEmpty());
    // The submit closed the panel, and from here the manager remembers which profile the attempt
    // belongs to.
    EXPECT_EQ(mgr->watchedAttempt()->id, p.id);
    mgr->vm().handleSourceError(QStringLiteral("Authentication failed"), MainErrorSource::openVPN);
    // Checked without a settle, since the error reopens the panel within the call. The new panel
    // has id 2 because the closed first one still holds its place.
    ASSERT_EQ(host->openIds(), QList<quint64>{2});
    EXPECT_EQ(host->panels[1].errorAtOpen, QStringLiteral("Authentication failed"));
    EXPECT_TRUE(mgr->vm().showAuthSheet());
    // Reopening ends the watch, so one submit can bring the panel back at most once.
    EXPECT_FALSE(mgr->watchedAttempt());
    // Closing it ends the story: a later error does not reopen it.
    host->panels[1].closed = true; // the user closed the window
    mgr->windowWillClose(2);
    settle();
    mgr->vm().handleSourceError(QStringLiteral("Another"), MainErrorSource::openVPN);
    EXPECT_TRUE(host->openIds().isEmpty());
}

TEST_F(AuthPanelMgrTest, AnAttemptThatConnectsIsNoLongerWatched) {
    const VPNProfile p = test::openVPNProfile(QStringLiteral("P"));
    mgr->show(p);
    drain();
    fill(QStringLiteral("ann"), QStringLiteral("right"));
    auto t = mgr->vm().submitAuth();
    drain();
    // Reaching connected ends the watch at once. The later error concerns a running tunnel, not
    // the login, so the user is not asked for credentials again.
    test::setConn(p, VPNStatus::connected(QStringLiteral("vpn")));
    EXPECT_FALSE(mgr->watchedAttempt());
    mgr->vm().handleSourceError(QStringLiteral("Later drop"), MainErrorSource::openVPN);
    EXPECT_TRUE(host->openIds().isEmpty());
}

// Auto Connect: the code is fetched and submitted with no one at the keyboard.
// After the server refuses it, the panel comes back and waits for the user,
// however often that repeats.
TEST_F(AuthPanelMgrTest, ARefusedAutomaticLoginReopensThePanelWithoutSubmittingAgain) {
    world.loggedIn = true;
    world.entries = {{QStringLiteral("f1"), QStringLiteral("Work"), QStringLiteral("ACME")}};
    VPNProfile p = test::openVPNProfile(QStringLiteral("P"), QStringLiteral("otp"));
    p.twoFAFileId = QStringLiteral("f1");
    // The setting is stored per profile, under the id in upper case without braces. A key in any
    // other form would not match, and the first automatic submit would not happen.
    defaults().setValue(MainVM::autoSubmitKeyPrefix + p.id.toString(QUuid::WithoutBraces).toUpper(), true);
    // The stored fields first (read off the main thread), then the code.
    auto settleCodes = [this] {
        // Each round finishes the waiting work and then moves the clock by 1, so that steps
        // depending on each other can follow in turn. The last drain handles what the final
        // advance released.
        for (int i = 0; i < 3; ++i) {
            drain();
            advance(1);
        }
        drain();
    };
    mgr->show(p);
    settleCodes();
    ASSERT_EQ(world.connects.size(), 1) << "the user's opening submits once by itself";
    // The count rises only through the submit by hand. In round 1 panel 2 opens with 1 connect,
    // and the manual submit makes it 2; round 3 opens panel 4 with 3 connects and ends with 4.
    for (int refusal = 1; refusal <= 3; ++refusal) {
        SCOPED_TRACE(refusal);
        mgr->vm().handleSourceError(QStringLiteral("Authentication failed"), MainErrorSource::openVPN);
        settleCodes();
        ASSERT_EQ(host->openIds(), QList<quint64>{quint64(refusal + 1)});
        EXPECT_EQ(world.connects.size(), refusal) << "the reopened panel waits for the user";
        EXPECT_TRUE(mgr->vm().showAuthSheet());
        // The user submits again by hand.
        auto t = mgr->vm().submitAuth();
        drain();
        EXPECT_EQ(world.connects.size(), refusal + 1);
    }
    // A new opening by the user may submit by itself again.
    mgr->show(p);
    settleCodes();
    EXPECT_EQ(world.connects.size(), 5);
}

// An attempt that ends without an error is no longer watched, and another
// tunnel's error never brings back this profile's panel.
TEST_F(AuthPanelMgrTest, OnlyTheSubmittedAttemptsOwnErrorReopensThePanel) {
    // Created outside the table so that the lambda below can refer to it. It shares the protocol
    // of the submitted profile but has its own id.
    const VPNProfile ovpnOther = test::openVPNProfile(QStringLiteral("Lab"));
    struct Case {
        const char *what;
        std::function<void(const VPNProfile &)> between; // after the submit, before the error
        std::optional<QString> error;
        MainErrorSource source;
        bool reopens;
    };
    const QList<Case> cases{
        {"cancelled while connecting, then a WireGuard tunnel fails",
         [](const VPNProfile &p) {
             test::setConn(p, VPNStatus::connecting());
             // The record passes through disconnecting and is then removed, which is how an
             // attempt ends without an error.
             AppState::shared().updateStatus(VPNStatus::disconnecting(), p.id);
             AppState::shared().clearConns(VPNProtocol::openVPN);
         },
         QStringLiteral("Handshake failed"), MainErrorSource::wireGuard, false},
        {"cancelled while connecting, then another OpenVPN profile fails",
         [&](const VPNProfile &p) {
             test::setConn(p, VPNStatus::connecting());
             AppState::shared().clearConns(VPNProtocol::openVPN);
             // Now an OpenVPN error does arrive, but the tunnel being set up is Lab's. Matching on
             // the protocol alone would wrongly reopen P's panel.
             test::setConn(ovpnOther, VPNStatus::connecting());
         },
         QStringLiteral("Connection failed"), MainErrorSource::openVPN, false},
        {"still connecting, a WireGuard tunnel fails", [](const VPNProfile &p) { test::setConn(p, VPNStatus::connecting()); },
         QStringLiteral("Handshake failed"), MainErrorSource::wireGuard, false},
        {"refused while connecting", [](const VPNProfile &p) { test::setConn(p, VPNStatus::connecting()); },
         QStringLiteral("Authentication failed"), MainErrorSource::openVPN, true},
        {"refused before the tunnel started", [](const VPNProfile &) {}, QStringLiteral("Connection failed"),
         MainErrorSource::vpnMgr, true},
    };
    // All rows share one manager and the shared AppState, so records, the shown error and the
    // panel list are cleared before each.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AppState::shared().clearConns(VPNProtocol::openVPN);
        AppState::shared().clearConns(VPNProtocol::wireGuard);
        mgr->vm().dismissError();
        host->panels.clear();
        const VPNProfile p = test::openVPNProfile(QStringLiteral("P"));
        mgr->show(p);
        drain();
        fill(QStringLiteral("ann"), QStringLiteral("pw"));
        auto t = mgr->vm().submitAuth();
        drain();
        ASSERT_TRUE(host->openIds().isEmpty());
        c.between(p);
        // Gives the manager the chance to see the status changes before the error comes in.
        settle();
        mgr->vm().handleSourceError(c.error, c.source);
        settle();
        EXPECT_EQ(!host->openIds().isEmpty(), c.reopens);
        if (c.reopens)
            EXPECT_EQ(host->panels.last().profile, QStringLiteral("P"));
        // Has to happen before the next row clears the list, because the fake looks the panel up
        // there by id.
        mgr->closePanel();
        mgr->vm().handleSourceError(std::nullopt, c.source);
    }
}

} // namespace
} // namespace tovi
