// The node card and the node page on the offscreen platform: clicks,
// Escape's scope, texts shown verbatim, and updates that touch one card.
#include "nodes_manage/HostedVMTestSupport.h"
#include "support/ContrastCheck.h"

#include "nodes/HostedClientConfig.h"
#include "platform/MotionPreference.h"
#include "ui/detail/widgets/NodeCardV.h"
#include "ui/detail/widgets/NodeDetailV.h"
#include "ui/main/widgets/SystemColors.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTest>
#include <QThreadPool>

namespace tovi {
namespace {

// Drives the node card and the node page with synthetic clicks and keys, then checks the widgets,
// the view model and the stored settings behind them. A typical test publishes its nodes with
// shownWith, builds a widget on the returned view model and the shared AppState, shows it, and
// calls settle() before looking children up by object name. A count raised in the widget's
// callback tells whether a tap or a close got through. AppState and the profile storage are shared
// instances, so a connection begun in one step is still there for the next.
class NodeWidgetsTest : public test::HostedVMTest {
protected:
    // The base fixture is set up first, so the fake motion preference goes in on top of what the
    // base prepares and before a widget exists.
    void SetUp() override {
        HostedVMTest::SetUp();
        SharedInstances::install<MotionPreference>(std::make_unique<FakeMotionPreference>());
    }
    // A default QPoint is (0, 0), which isNull() reports as null, so leaving out the point means
    // the centre: (209, 27) on a 420 by 56 card. For the same reason the exact top left corner
    // cannot be asked for.
    static void click(QWidget *w, QPoint at = {}) {
        QTest::mouseClick(w, Qt::LeftButton, {}, at.isNull() ? w->rect().center() : at);
    }
    // The uid is read from AppState at the moment of the call, so a test that signs in has to do
    // so before it builds its node.
    HostedNode owned(qint64 id = 7) {
        HostedNode n = test::makeNode(id, "Home");
        n.uid = AppState::shared().uid();
        return n;
    }
    // The access list answers at once with no entries and disconnecting does nothing. A test that
    // needs a slow or filled list replaces listACL in its own copy.
    NodeDetailModel::Deps deps() {
        NodeDetailModel::Deps d;
        d.listACL = [](qint64, CancellationToken) -> QCoro::Task<QList<ToviAPI::ACLUser>> { co_return {}; };
        d.disconnect = [](const VPNProfile &) {};
        return d;
    }
};

TEST_F(NodeWidgetsTest, CardBodyTapsAndItsControlsDoNot) {
    HostedNode n = test::makeNode(7, "Home");
    HostedVM &vm = shownWith({n});
    int taps = 0;
    NodeCardV card(n, vm, AppState::shared(), [&] { ++taps; });
    card.resize(420, 56);
    card.show();
    settle();
    // A point near the corner lands on the card's body; the centre is avoided because a control
    // could lie there.
    click(&card, QPoint(5, 5));
    EXPECT_EQ(taps, 1);
    auto *add = card.findChild<QAbstractButton *>(QStringLiteral("cardAdd"));
    ASSERT_TRUE(add && add->isVisible());
    click(add);
    EXPECT_EQ(taps, 1);
    // The press starts asynchronous work, so either stage counts: the node is still marked as
    // preparing, or the peer call has already gone out.
    EXPECT_TRUE(vm.preparingConnectNodeIds().contains(7) || !api->peerCalls.isEmpty());
}

// Return or Enter on a focused button of a node's card (an invited
// member's Accept and Decline among them) presses that button; the card's
// page is for Return on the card itself.
TEST_F(NodeWidgetsTest, ReturnOnAFocusedCardButtonPressesItAndOpensNoPage) {
    struct Case {
        const char *button;
        bool invite;
        std::optional<VPNStatus> status;
    };
    // Each row needs a node in the state that brings its button up: an invitation for Accept and
    // Decline, a connection status for Disconnect and Cancel, neither for Add.
    const QList<Case> cases{{"cardAdd", false, std::nullopt},
                            {"cardAccept", true, std::nullopt},
                            {"cardDecline", true, std::nullopt},
                            {"cardDisconnect", false, VPNStatus::connected("s")},
                            {"cardCancel", false, VPNStatus::connecting()}};
    qint64 nextId = 7; // a node of its own each time: a press leaves its node busy
    // Five buttons with two keys each make ten rounds, with node ids 7 to 16.
    for (const Case &c : cases) {
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
            SCOPED_TRACE(std::string(c.button) + (key == Qt::Key_Return ? " Return" : " Enter"));
            HostedNode n = owned(nextId++);
            n.isInvite = c.invite;
            HostedVM &vm = shownWith({n});
            std::optional<VPNProfile> p;
            // The profile is saved and its connection started before the status is set, and all of
            // it before the card is built, so the card comes up with the wanted button.
            if (c.status) {
                p = saveHostedProfile(n.id, "Home");
                AppState::shared().startConn(*p);
                AppState::shared().updateStatus(*c.status, p->id);
            }
            int taps = 0;
            NodeCardV card(n, vm, AppState::shared(), [&] { ++taps; });
            // An empty hook stands in for the card's disconnect action; the connection is removed
            // by hand at the end of the round.
            card.model().disconnectHook = [](const VPNProfile &) {};
            card.resize(420, 56);
            card.show();
            settle();
            auto *button = card.findChild<QAbstractButton *>(QLatin1String(c.button));
            ASSERT_TRUE(button && button->isVisible());
            int presses = 0;
            QObject::connect(button, &QAbstractButton::clicked, &card, [&] { ++presses; });
            button->setFocus(Qt::TabFocusReason);
            QTest::keyClick(button, key);
            // Qt passes a key event that a widget does not accept on to its parent. A button that
            // ignored Return would leave presses at 0 and could let the card count a tap.
            EXPECT_EQ(presses, 1);
            EXPECT_EQ(taps, 0);
            // On the card itself Return still opens its page.
            card.setFocus(Qt::TabFocusReason);
            QTest::keyClick(&card, key);
            EXPECT_EQ(taps, 1);
            // Both counts run on through the round, so presses staying at 1 shows that the second
            // key went to the card alone.
            EXPECT_EQ(presses, 1);
            // Both stores outlive the card, so the round takes out its connection and then its
            // profile before the next one starts.
            if (p) {
                AppState::shared().removeConn(p->id);
                ProfileStorage::shared().deleteProfile(*p);
            }
            settle();
        }
    }
}

TEST_F(NodeWidgetsTest, OutsideTextsAreShownVerbatim) {
    // A QLabel left on automatic format would take this name for rich text and show a bold Lab
    // without its tags. The uid and the address below try an entity and another tag.
    HostedNode n = test::makeNode(7, "<b>Lab</b> & Co");
    n.uid = "&amp;owner";
    n.serverAddr = "<i>host</i>";
    HostedVM &vm = shownWith({n});
    NodeCardV card(n, vm, AppState::shared(), [] {});
    NodeDetailV page([] {}, vm, AppState::shared(), n, deps());
    // Only labels holding a < or an & are checked, since these are the characters that markup
    // could swallow. Neither widget has to be shown for this.
    for (QWidget *w : {static_cast<QWidget *>(&card), static_cast<QWidget *>(&page)})
        for (QLabel *l : w->findChildren<QLabel *>())
            if (l->text().contains('<') || l->text().contains('&'))
                EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->text().toStdString();
}

TEST_F(NodeWidgetsTest, EscapeLeavesTheEditorThenClosesButNotWhileASheetIsOpen) {
    HostedVM &vm = shownWith({test::makeNode(7, "Home")});
    const HostedNode n = owned();
    QWidget window;
    int closes = 0;
    // The window owns the page, so the page shares a top-level window with the sheet opened below
    // and goes away with it.
    auto *page = new NodeDetailV([&] { ++closes; }, vm, AppState::shared(), n, deps(), &window);
    window.resize(480, 700);
    window.show();
    settle();
    auto *rename = page->findChild<QAbstractButton *>(QStringLiteral("detailRename"));
    ASSERT_TRUE(rename);
    click(rename);
    auto *field = page->findChild<QLineEdit *>(QStringLiteral("renameField"));
    ASSERT_TRUE(field && field->isVisible());

    // The sheet is a child of the same window, so a handler that caught Escape for the whole
    // window would also catch the one typed here.
    auto *sheet = new QDialog(&window);
    sheet->setWindowModality(Qt::WindowModal);
    auto *sheetField = new QLineEdit(sheet);
    sheet->show();
    QTest::keyClick(sheetField, Qt::Key_Escape);
    EXPECT_TRUE(page->model().isRenaming()) << "the sheet took its own Escape";
    EXPECT_EQ(closes, 0);
    // Deleting the sheet also takes it off the window's child list, and the later keys meet no
    // modal dialog.
    delete sheet;

    // A second top-level window checks the other limit: Escape typed there must not reach a page
    // that is not in it.
    QWidget other;
    auto *otherField = new QLineEdit(&other);
    other.show();
    QTest::keyClick(otherField, Qt::Key_Escape);
    EXPECT_TRUE(page->model().isRenaming());

    // Escape works in two steps: the first ends the renaming and leaves closes at 0, the second,
    // sent to the page itself, brings it to 1.
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_FALSE(page->model().isRenaming());
    EXPECT_EQ(closes, 0);
    QTest::keyClick(page, Qt::Key_Escape);
    EXPECT_EQ(closes, 1);
}

TEST_F(NodeWidgetsTest, ThePortsFieldActsOnTypingOnly) {
    const HostedNode n = owned();
    HostedVM &vm = shownWith({n});
    // The mode and the port are stored before the page is built, so the field's first text comes
    // from the view model and not from typing.
    vm.setRouteMode(HostedRouteMode::sshOnly, n);
    vm.setCustomPorts("443", n);
    NodeDetailV page([] {}, vm, AppState::shared(), n, deps());
    page.show();
    settle();
    auto *ports = page.findChild<QLineEdit *>(QStringLiteral("portsField"));
    ASSERT_TRUE(ports && ports->isVisible());
    EXPECT_EQ(ports->text(), "443") << "set by the page, stored nothing";
    EXPECT_EQ(vm.customPorts(7), QList<int>{443});
    ports->clear();
    // The keys arrive one by one, so the stored ports follow each edit. At the end the field keeps
    // the full text "8080, x", while the list holds just 8080 because x is not a number.
    QTest::keyClicks(ports, "8080, x");
    EXPECT_EQ(ports->text(), "8080, x");
    EXPECT_EQ(vm.customPorts(7), QList<int>{8080});
    auto *label = page.findChild<QLabel *>(QStringLiteral("routeLabel"));
    // The label is built from the route mode and the parsed port, so the x does not show up in it.
    EXPECT_EQ(label->text(), "SSH+8080");
}

TEST_F(NodeWidgetsTest, ARouteChoiceIsExclusiveAndStored) {
    const HostedNode n = owned();
    HostedVM &vm = shownWith({n});
    NodeDetailV page([] {}, vm, AppState::shared(), n, deps());
    page.show();
    settle();
    auto *full = page.findChild<QAbstractButton *>(QStringLiteral("routeFull"));
    auto *ssh = page.findChild<QAbstractButton *>(QStringLiteral("routeSSH"));
    // With nothing stored for the node, the full route is the one checked at the start.
    EXPECT_TRUE(full->isChecked());
    click(ssh);
    // The stored setting is read back by node id, apart from the page, so a button that merely
    // looked checked would fail here.
    EXPECT_TRUE(isHostedSSHOnly(7));
    EXPECT_TRUE(ssh->isChecked());
    EXPECT_FALSE(full->isChecked());
    click(full);
    EXPECT_FALSE(isHostedSSHOnly(7));
}

TEST_F(NodeWidgetsTest, BackClosesThePageAlsoWhileRenaming) {
    HostedVM &vm = shownWith({test::makeNode(7, "Home")});
    int closes = 0;
    NodeDetailV page([&] { ++closes; }, vm, AppState::shared(), owned(), deps());
    page.show();
    settle();
    // Renaming is begun through the model, so the test does not depend on the rename button.
    page.model().startRename();
    settle();
    // One click has to be enough, unlike Escape, which leaves the editor first.
    click(page.findChild<QAbstractButton *>(QStringLiteral("pageBackButton")));
    EXPECT_EQ(closes, 1);
}

// The window hidden while the access list loads: shown again, the page loads
// it anew instead of showing an empty list until it is reopened.
TEST_F(NodeWidgetsTest, TheAccessListLoadCutShortByHidingRunsAgainWhenShown) {
    signIn();
    const HostedNode n = owned();
    HostedVM &vm = shownWith({n});
    int asks = 0;
    NodeDetailModel::Deps d = deps();
    d.listACL = [&](qint64, CancellationToken token) -> QCoro::Task<QList<ToviAPI::ACLUser>> {
        // Counted before the wait, so a load that is cut short still counts as asked.
        ++asks;
        // The wait keeps the load open long enough to hide the page in the middle of it, and the
        // token lets a cancelled load leave the wait.
        co_await Clock::shared().sleep(2, token);
        co_return QList<ToviAPI::ACLUser>{{"u1", "Ann", false}};
    };
    NodeDetailV page([] {}, vm, AppState::shared(), n, d);
    page.show();
    settle();
    ASSERT_EQ(asks, 1);
    page.hide(); // the window goes to the tray mid-load
    // Passing 3 outlasts the wait of 2: a load that had survived the hiding would have filled the
    // list by now.
    pass(3);
    EXPECT_TRUE(vm.aclList().isEmpty());
    page.show();
    pass(3);
    // Two asks are the one cut short and the one begun on showing; the single entry comes from the
    // second.
    EXPECT_EQ(asks, 2);
    EXPECT_EQ(vm.aclList().size(), 1);
    EXPECT_FALSE(page.model().isLoadingACL());
}

// What stands below the header and the title does not move when the control
// or the rename editor comes and goes.
TEST_F(NodeWidgetsTest, TheHeaderAndTitleKeepOneHeightInEveryState) {
    HostedVM &vm = shownWith({test::makeNode(7, "Home")});
    NodeDetailV page([] {}, vm, AppState::shared(), owned(), deps());
    page.resize(520, 800);
    page.show();
    settle();
    auto *control = page.findChild<QStackedWidget *>(QStringLiteral("detailControl"));
    QWidget *info = page.findChild<QWidget *>(QStringLiteral("infoCard"));
    QWidget *routing = page.findChild<QWidget *>(QStringLiteral("routingCard"));
    ASSERT_TRUE(control && info && routing);
    // Positions are measured in the page's own coordinates, so nesting inside layouts does not
    // matter.
    auto top = [&](QWidget *w) { return w->mapTo(&page, QPoint(0, 0)).y(); };
    const int infoTop = top(info), routingTop = top(routing);
    // Each page of the control is brought up directly, which covers them all without putting a
    // node through the matching connection states.
    for (int i = 0; i < control->count(); ++i) {
        control->setCurrentIndex(i);
        settle();
        EXPECT_EQ(top(info), infoTop) << "control page " << i;
    }
    page.model().startRename();
    settle();
    EXPECT_EQ(top(routing), routingTop) << "renaming";
    page.model().cancelRename();
    settle();
    EXPECT_EQ(top(routing), routingTop);
}

// A locked route picker shows its choice in the disabled colours, not the accent.
TEST_F(NodeWidgetsTest, ALockedRoutePickerLooksDisabled) {
    const HostedNode n = owned();
    HostedVM &vm = shownWith({n});
    NodeDetailV page([] {}, vm, AppState::shared(), n, deps());
    page.show();
    settle();
    auto *full = page.findChild<QAbstractButton *>(QStringLiteral("routeFull"));
    ASSERT_TRUE(full->isChecked() && full->isEnabled());
    // The checked fill is compared with the page's plain button colour, so the test first proves
    // that there is a highlight to lose.
    const QColor accentFill = full->palette().color(QPalette::Active, QPalette::Button);
    EXPECT_NE(accentFill, page.palette().color(QPalette::Active, QPalette::Button)) << "the choice stands out";
    // Locked (connected or busy): drawn from the disabled group.
    full->setEnabled(false);
    // The palette is fetched again after disabling, since the button may set other colours when
    // its state changes.
    QPalette p = full->palette();
    const QColor disabledButton = p.color(QPalette::Disabled, QPalette::Button);
    EXPECT_EQ(disabledButton, page.palette().color(QPalette::Disabled, QPalette::Button));
    const QColor ink = p.color(QPalette::Disabled, QPalette::ButtonText);
    EXPECT_NE(ink, QColor(Qt::white));
    // The ink is laid over the fill before measuring, so a partly transparent colour is judged as
    // it appears on the button.
    EXPECT_GE(SystemColors::contrast(SystemColors::over(ink, disabledButton), disabledButton),
              SystemColors::disabledContrast);
}

// Tab reaches every control of the page, and each shows where the focus is.
TEST_F(NodeWidgetsTest, EveryStopOfThePageShowsItsFocus) {
    signIn();
    const HostedNode n = owned();
    HostedVM &vm = shownWith({n});
    QWidget window;
    auto *page = new NodeDetailV([] {}, vm, AppState::shared(), n, deps(), &window);
    window.resize(520, 800);
    window.show();
    // Qt gives keyboard focus to widgets of the active window, so the window is made active before
    // the stops are walked.
    QApplication::setActiveWindow(&window);
    settle();
    const QList<QPointer<QWidget>> stops = test::tabStops(window);
    // Without a lower bound, an empty list of stops would pass the focus check below.
    EXPECT_GE(stops.size(), 6);
    const QStringList faint = test::stopsWithoutVisibleFocus(stops);
    EXPECT_TRUE(faint.isEmpty()) << faint.join('\n').toStdString();
    (void)page;
}

TEST_F(NodeWidgetsTest, ANodeListUpdateChangesOnlyThatNodesCard) {
    QList<HostedNode> nodes;
    for (int i = 1; i <= 5; ++i)
        nodes << test::makeNode(i, QStringLiteral("Node %1").arg(i));
    HostedVM &vm = shownWith(nodes);
    std::vector<std::unique_ptr<NodeCardV>> cards;
    for (const HostedNode &n : nodes)
        cards.push_back(std::make_unique<NodeCardV>(n, vm, AppState::shared(), [] {}));
    // Index 2 is node 3, the one node whose data differs when the whole list is handed out again.
    nodes[2].name = "Renamed";
    nodes[2].online = "offline";
    for (int i = 0; i < 5; ++i)
        cards[i]->setNode(nodes[i]);
    // Saving a profile for node 4, at index 3, is the second change. Together they explain the
    // expected indexes 2 and 3; the other three cards were given equal nodes and must have applied
    // nothing.
    const VPNProfile p = saveHostedProfile(4, "Node 4");
    settle();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(cards[i]->updatesApplied() > 0, i == 2 || i == 3) << i;
    // Card 3 has already been updated once, so the status change is measured against this count
    // and not against zero.
    const int before = cards[3]->updatesApplied();
    AppState::shared().startConn(p);
    AppState::shared().updateStatus(VPNStatus::connected("s"), p.id);
    for (int i = 0; i < 5; ++i)
        if (i != 3)
            EXPECT_EQ(cards[i]->updatesApplied() > 0, i == 2) << i;
    // There is no settle() after the status calls, so the card's count has to rise during the
    // calls themselves.
    EXPECT_GT(cards[3]->updatesApplied(), before);
}


// While the tunnel service has not confirmed a member's stop, its card and
// page offer no Connect: the member may still carry traffic.
TEST_F(NodeWidgetsTest, AStopNotYetConfirmedOffersNoConnectOnCardOrPage) {
    const HostedNode n = owned();
    HostedVM &vm = shownWith({n});
    const VPNProfile p = saveHostedProfile(7, "Home");
    NodeCardV card(n, vm, AppState::shared(), [] {});
    QWidget window;
    auto *page = new NodeDetailV([] {}, vm, AppState::shared(), n, deps(), &window);
    card.resize(420, 56);
    card.show();
    window.resize(480, 700);
    window.show();
    // The connection goes through started and connected before disconnecting, so both widgets see
    // a running member being stopped.
    AppState::shared().startConn(p);
    AppState::shared().updateStatus(VPNStatus::connected("s"), p.id);
    AppState::shared().updateStatus(VPNStatus::disconnecting(), p.id);
    settle();
    // Hidden labels are skipped, because a text held by a label that is not showing tells the user
    // nothing.
    auto visibleText = [](QWidget *w, const QString &text) {
        for (QLabel *l : w->findChildren<QLabel *>())
            if (l->isVisible() && l->text() == text)
                return true;
        return false;
    };
    for (QWidget *w : {static_cast<QWidget *>(&card), static_cast<QWidget *>(page)}) {
        // All four names are tried on both widgets. A button that does not exist passes just as a
        // hidden one does.
        for (const char *name : {"cardConnect", "cardAdd", "detailConnect", "detailAdd"}) {
            auto *b = w->findChild<QAbstractButton *>(QLatin1String(name));
            EXPECT_FALSE(b && b->isVisible()) << name;
        }
        EXPECT_TRUE(visibleText(w, QStringLiteral("Disconnecting..."))) << w->metaObject()->className();
    }
    // The confirmed stop is the turning point: with the profile still saved, the card must now
    // offer Connect again, which shows that the button was held back and not lost.
    AppState::shared().updateStatus(VPNStatus::disconnected(), p.id);
    settle();
    auto *connect = card.findChild<QAbstractButton *>(QStringLiteral("cardConnect"));
    EXPECT_TRUE(connect && connect->isVisible());
}

} // namespace
} // namespace tovi
