// The main window under the pointer and the keyboard: rows hold still while
// the pointer works on them, hover follows the pointer, Tab reaches every
// control in reading order with a visible focus ring, Return opens a card.
#include "support/ContrastCheck.h"
#include "support/MainWindowFixture.h"

#include "nodes/manage/HostedVM.h"
#include "traffic/TrafficHistory.h"
#include "traffic/widgets/LiveTrafficV.h"
#include "ui/detail/widgets/ProfileCardV.h"
#include "ui/main/widgets/ConnectionListV.h"
#include "ui/main/widgets/ContentView.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/MainWindowMgr.h"
#include "ui/main/widgets/SystemColors.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QFileDialog>
#include <QHash>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <functional>

namespace tovi {
namespace {

QString rowId(const VPNProfile &p) { return QStringLiteral("profile-") + p.id.toString(QUuid::WithoutBraces).toUpper(); }

class MainWindowPointerKeysTest : public test::MainWindowFixture {
protected:
    void SetUp() override {
        MainWindowFixture::SetUp();
        mgr = &MainWindowMgr::shared();
        mgr->mainVMDeps = [this] { return world.deps(); };
        mgr->host.isExposed = [](QWidget *) { return true; };
        mgr->host.applicationHidden = [] { return false; };
    }
    void TearDown() override {
        // The pointer leaves, so no later window opens under it.
        QCursor::setPos(QPoint(-1000, -1000));
        drain();
        mgr->closeMainWindow();
        drain();
        MainWindowFixture::TearDown();
    }
    void show() {
        mgr->showMainWindow();
        mgr->window()->resize(630, 700);
        QApplication::setActiveWindow(mgr->window());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(mgr->window()));
        drain();
    }
    ContentView &view() { return *mgr->contentView(); }
    ConnectionRowsV *rows() { return view().connectionList()->rows(); }
    void activity(const VPNProfile &p, double at) {
        defaults().setValue(AppState::profileActivityPrefix + p.id.toString(QUuid::WithoutBraces).toUpper(), at);
    }
    QWindow *handle() { return mgr->window()->windowHandle(); }
    QPoint centreOf(QWidget *w) { return w->mapTo(mgr->window(), w->rect().center()); }
    // The id of the row whose card is at `at` (window coordinates), or empty.
    QString rowAt(const QPoint &at) {
        for (QWidget *w = mgr->window()->childAt(at); w; w = w->parentWidget())
            if (w->property("itemId").isValid())
                return w->property("itemId").toString();
        return {};
    }
    // Moves the pointer itself (the desktop sends enter and leave with it).
    void moveTo(const QPoint &at) {
        QTest::mouseMove(mgr->window(), at);
        settle();
    }
    void clickAt(const QPoint &at) {
        QTest::mouseClick(handle(), Qt::LeftButton, {}, at);
        drain();
    }
    // `polls` polls of traffic on `p`'s tunnel, `step` seconds apart; `between` after each.
    void feedTraffic(const VPNProfile &p, int polls, double step, const std::function<void(int)> &between = {}) {
        const QUuid epoch = QUuid::createUuid(), watch = QUuid::createUuid();
        for (int s = 1; s <= polls; ++s) {
            advance(step);
            const std::optional<VPNConn> c = app->conn(p.id);
            c->trafficRecord->stats.record(VPNTraffic{quint64(100000 * s), quint64(5000 * s)}, epoch,
                                           clock().monotonicSeconds(), watch);
            app->setConnTraffic(p.id, c->trafficRecord->stats.total);
            mgr->trafficHistory().refresh();
            if (between)
                between(s);
        }
    }
    QStringList connected() const {
        QStringList names;
        for (const auto &c : world.connects)
            names << c.first.name;
        return names;
    }

    MainWindowMgr *mgr = nullptr;
};

// ---- rows hold still under the pointer

TEST_F(MainWindowPointerKeysTest, ASecondClickAtTheSameSpotActsOnTheSameProfile) {
    const VPNProfile beta = store(wg("Beta")), alpha = store(wg("Alpha")), gamma = store(wg("Gamma"));
    activity(beta, 300);
    activity(alpha, 200);
    activity(gamma, 100);
    show();
    ASSERT_EQ(rows()->builtIds().mid(0, 3), (QStringList{rowId(beta), rowId(alpha), rowId(gamma)}));
    auto *connectAlpha = rows()->card(rowId(alpha))->findChild<QAbstractButton *>(QStringLiteral("cardConnect"));
    const QPoint at = centreOf(connectAlpha);
    moveTo(at);
    clickAt(at);
    ASSERT_EQ(connected(), QStringList{QStringLiteral("Alpha")});
    // The tunnel starts: by the rules Alpha now goes first, Beta's Connect
    // would sit under the pointer.
    setStatus(alpha, VPNStatus::connecting());
    drain();
    EXPECT_EQ(rowAt(at), rowId(alpha)) << "the rows kept their places";
    clickAt(at);
    EXPECT_EQ(connected(), QStringList{QStringLiteral("Alpha")}) << "the second click did not reach Beta";

    // The pointer rests: a second after its last click the rule's order comes.
    advance(ContentViewModel::listHoldSeconds);
    drain();
    EXPECT_EQ(rows()->builtIds().first(), rowId(alpha));
    EXPECT_EQ(rowAt(at), rowId(beta));
}

TEST_F(MainWindowPointerKeysTest, MovingKeepsTheRowsAndLeavingTheListAppliesTheOrderAtOnce) {
    const VPNProfile beta = store(wg("Beta")), alpha = store(wg("Alpha"));
    activity(beta, 300);
    activity(alpha, 200);
    show();
    const QPoint overAlpha = centreOf(rows()->card(rowId(alpha)));
    moveTo(overAlpha);
    setStatus(alpha, VPNStatus::connected(QStringLiteral("s")));
    drain();
    // Still moving over the list: every move starts the second anew.
    for (int i = 0; i < 4; ++i) {
        advance(ContentViewModel::listHoldSeconds * 0.6);
        moveTo(overAlpha + QPoint(i % 2 ? 3 : -3, 0));
        drain();
        EXPECT_EQ(rowAt(overAlpha), rowId(alpha)) << i;
    }
    // Out of the list (onto the footer): the order applies without waiting.
    moveTo(centreOf(mgr->window()->findChild<QWidget *>(QStringLiteral("footer"))));
    drain();
    EXPECT_EQ(rows()->builtIds().first(), rowId(alpha));
}

TEST_F(MainWindowPointerKeysTest, TheQuickConnectCardAndTrafficPanelStayWhileThePointerWorksOnTheList) {
    const VPNProfile home = store(wg("Home")), other = store(wg("Other"));
    defaults().setValue(AppState::lastConnProfileIdKey, home.id.toString(QUuid::WithoutBraces));
    show();
    QAbstractButton *quick = view().connectionList()->quickConnectButton();
    ASSERT_TRUE(quick->isVisible());
    const QPoint overQuick = centreOf(quick);
    moveTo(overQuick);
    // Another profile comes up from the tray: the card would go.
    setStatus(other, VPNStatus::connected(QStringLiteral("s")));
    drain();
    EXPECT_TRUE(quick->isVisible());
    EXPECT_EQ(rowAt(overQuick), QString());
    EXPECT_EQ(mgr->window()->childAt(overQuick), quick);
    advance(ContentViewModel::listHoldSeconds);
    drain();
    EXPECT_FALSE(quick->isVisible());
}

TEST_F(MainWindowPointerKeysTest, TheTrafficPanelKeepsItsPlaceWhileHeld) {
    const VPNProfile up = store(wg("Up"));
    show();
    auto *panel = view().connectionList()->findChild<LiveTrafficV *>();
    ASSERT_TRUE(panel);
    EXPECT_FALSE(panel->isVisible()) << "no traffic yet";
    moveTo(centreOf(rows()->card(rowId(up))));
    // The first traffic arrives while the pointer is on the rows.
    setStatus(up, VPNStatus::connected(QStringLiteral("s")));
    feedTraffic(up, 3, 0.3, [&](int s) { moveTo(centreOf(rows()->card(rowId(up))) + QPoint(s, 0)); });
    drain();
    ASSERT_TRUE(mgr->trafficHistory().hasData());
    EXPECT_FALSE(panel->isVisible()) << "the panel would push the rows down under the pointer";
    advance(ContentViewModel::listHoldSeconds);
    drain();
    EXPECT_TRUE(panel->isVisible());
}

TEST_F(MainWindowPointerKeysTest, HoverFollowsThePointerWhenRowsMoveUnderIt) {
    const VPNProfile beta = store(wg("Beta")), alpha = store(wg("Alpha"));
    activity(beta, 300);
    activity(alpha, 200);
    show();
    const QPoint second = centreOf(rows()->card(rowId(alpha)));
    moveTo(second);
    auto *alphaCard = static_cast<HoverBackground *>(rows()->card(rowId(alpha)));
    auto *betaCard = static_cast<HoverBackground *>(rows()->card(rowId(beta)));
    ASSERT_TRUE(alphaCard->isHovered());
    setStatus(alpha, VPNStatus::connected(QStringLiteral("s")));
    advance(ContentViewModel::listHoldSeconds); // the pointer rests; the rows swap under it
    drain();
    ASSERT_EQ(rowAt(second), rowId(beta));
    EXPECT_TRUE(betaCard->isHovered());
    EXPECT_FALSE(alphaCard->isHovered());
}

// ---- keyboard

TEST_F(MainWindowPointerKeysTest, TabFollowsReadingOrderAndEveryStopShowsItsFocus) {
    const VPNProfile home = store(wg("Home")), office = store(wg("Office"));
    activity(home, 300);
    activity(office, 200);
    defaults().setValue(AppState::lastConnProfileIdKey, home.id.toString(QUuid::WithoutBraces));
    show();
    QWidget *top = mgr->window();
    EXPECT_EQ(QApplication::focusWidget(), &view()) << "the window opens with no control focused";
    QHash<QString, QString> cardNames{{rowId(home), QStringLiteral("card Home")}, {rowId(office), QStringLiteral("card Office")}};
    auto nameOf = [&](QWidget *f) {
        return f->property("itemId").isValid() ? cardNames.value(f->property("itemId").toString()) : f->objectName();
    };
    QList<QPointer<QWidget>> widgets;
    // One round of Tab from the focus now, back to where it started.
    auto round = [&] {
        QStringList stops;
        for (int i = 0; i < 40; ++i) {
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : top, Qt::Key_Tab);
            settle();
            QWidget *f = QApplication::focusWidget();
            if (!f)
                break;
            const QString name = nameOf(f);
            if (!stops.isEmpty() && name == stops.first())
                break;
            stops << name;
            widgets << f;
        }
        return stops;
    };
    // Login is off here (this build names no companion service): not a stop.
    QStringList expected{
        QStringLiteral("versionButton"),                                 // header
        QStringLiteral("quickConnect"),                                  // the list, top to bottom
        QStringLiteral("card Home"),     QStringLiteral("cardConnect"),
        QStringLiteral("card Office"),   QStringLiteral("cardConnect"),
        QStringLiteral("listImport"),                                    // below the rows
        QStringLiteral("launchAtLogin"), QStringLiteral("fullyQuit"),    // footer
    };
    EXPECT_EQ(round().join(QStringLiteral(", ")).toStdString(), expected.join(QStringLiteral(", ")).toStdString());
    // Backtab walks the same stops the other way round.
    QStringList back{nameOf(QApplication::focusWidget())};
    for (qsizetype i = 1; i < expected.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        settle();
        back.prepend(nameOf(QApplication::focusWidget()));
    }
    back.prepend(back.takeLast());
    EXPECT_EQ(back.join(QStringLiteral(", ")).toStdString(), expected.join(QStringLiteral(", ")).toStdString());
    // A row added while the window is open takes its place in the order too.
    const VPNProfile later = store(wg("Later"));
    activity(later, 100);
    drain();
    cardNames.insert(rowId(later), QStringLiteral("card Later"));
    ASSERT_TRUE(rows()->card(rowId(later)));
    view().connectionList()->quickConnectButton()->setFocus(Qt::TabFocusReason);
    expected = QStringList{QStringLiteral("card Home"),   QStringLiteral("cardConnect"), QStringLiteral("card Office"),
                           QStringLiteral("cardConnect"), QStringLiteral("card Later"),  QStringLiteral("cardConnect"),
                           QStringLiteral("listImport"),  QStringLiteral("launchAtLogin"), QStringLiteral("fullyQuit"),
                           QStringLiteral("versionButton"), QStringLiteral("quickConnect")};
    EXPECT_EQ(round().join(QStringLiteral(", ")).toStdString(), expected.join(QStringLiteral(", ")).toStdString());
    for (const QPointer<QWidget> &w : widgets) {
        if (!w)
            continue;
        w->setFocus(Qt::TabFocusReason);
        settle();
        EXPECT_GE(test::focusIndicatorContrast(w), SystemColors::controlContrast) << w->objectName().toStdString();
    }
}

// Everything Tab reaches in a busy window shows where the focus is: banners,
// the traffic panel's controls, cards and their controls, the footer.
TEST_F(MainWindowPointerKeysTest, EveryStopOfABusyWindowShowsItsFocus) {
    const VPNProfile up = store(wg("Up")), idle = store(wg("Idle"));
    (void)idle;
    setStatus(up, VPNStatus::connected(QStringLiteral("s")));
    show();
    feedTraffic(up, 3, 1);
    MainVM &vm = view().model().vm();
    vm.handleSourceError(QStringLiteral("Handshake failed"), MainErrorSource::wireGuard);
    mgr->hostedVM().setSuccessMsg(QStringLiteral("Node added"));
    drain();
    ASSERT_TRUE(view().connectionList()->findChild<LiveTrafficV *>()->isVisible());
    const QList<QPointer<QWidget>> stops = test::tabStops(*mgr->window());
    QStringList seen;
    for (const QPointer<QWidget> &w : stops)
        seen << test::describeWidget(w);
    EXPECT_GE(stops.size(), 12) << seen.join(", ").toStdString();
    const QStringList faint = test::stopsWithoutVisibleFocus(stops);
    EXPECT_TRUE(faint.isEmpty()) << faint.join('\n').toStdString();
}

TEST_F(MainWindowPointerKeysTest, ReturnOrSpaceOnAFocusedCardOpensItsPage) {
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        const VPNProfile p = store(wg(QStringLiteral("P%1").arg(int(key))));
        show();
        view().model().setShowProfileDetail(false);
        drain();
        QWidget *card = rows()->card(rowId(p));
        ASSERT_TRUE(card);
        card->setFocus(Qt::TabFocusReason);
        QTest::keyClick(card, key);
        drain();
        ASSERT_TRUE(view().model().showProfileDetail()) << int(key);
        EXPECT_EQ(view().model().detailProfile()->id, p.id);
        EXPECT_TRUE(world.connects.isEmpty()) << "opening is not connecting";
    }
}

TEST_F(MainWindowPointerKeysTest, TheImportButtonIsReachedByTabAndOpensThePicker) {
    store(wg("Home"));
    show();
    auto *import = view().findChild<QAbstractButton *>(QStringLiteral("listImport"));
    for (int i = 0; i < 30 && QApplication::focusWidget() != import; ++i)
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : mgr->window(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), import);
    QTest::keyClick(import, Qt::Key_Space);
    drain();
    QFileDialog *picker = mgr->window()->findChild<QFileDialog *>();
    ASSERT_TRUE(picker) << "Space on Import opens the file picker";
    picker->reject();
}

// ---- window size

TEST_F(MainWindowPointerKeysTest, TheDefaultWindowFitsTheWorkAreaWithItsFrame) {
    const QMargins frame(4, 37, 4, 4);
    struct Case {
        QRect avail;
        QSize size;
    };
    const QList<Case> cases{
        {{0, 27, 1366, 741}, {630, 741 - 41}},      // 1366×768 under a top bar
        {{0, 0, 1366, 768}, {630, 768 - 41}},
        {{0, 0, 1920, 1050}, {630, 900}},           // room for the ideal size
        {{0, 0, 800, 600}, {630, 600}},             // never below the minimum
    };
    for (const Case &c : cases) {
        const QRect g = MainWindowMgr::fitGeometry(c.avail, frame);
        EXPECT_EQ(g.size(), c.size) << c.avail.height();
        if (c.avail.height() >= MainWindowMgr::minimumSide + frame.top() + frame.bottom()) {
            EXPECT_TRUE(c.avail.contains(g.marginsAdded(frame))) << c.avail.height();
        } else {
            EXPECT_GE(g.top() - frame.top(), c.avail.top()) << "the title bar stays on screen";
        }
    }
}

} // namespace
} // namespace tovi
