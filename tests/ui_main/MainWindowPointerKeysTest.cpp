// The main window under the pointer and the keyboard: rows hold still while
// the pointer rests on them, hover follows the pointer, Tab reaches every
// control in reading order with a visible focus ring, Return opens a card
// and presses a card's button.
#include "support/ContrastCheck.h"
#include "support/MainWindowFixture.h"

#include "nodes/manage/HostedVM.h"
#include "platform/tunnel/TunnelProtocol.h"
#include "platform/vpn/FakeVpnPreferences.h"
#include "storage/ProfileStorage.h"
#include "traffic/TrafficHistory.h"
#include "traffic/widgets/LiveTrafficV.h"
#include "ui/detail/widgets/ProfileCardV.h"
#include "ui/main/MainErrorSource.h"
#include "ui/main/widgets/Banners.h"
#include "ui/main/widgets/ConnectionListV.h"
#include "ui/main/widgets/ContentView.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/MainWindowMgr.h"
#include "ui/main/widgets/SystemColors.h"
#include "vpn/VPNMgr.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QFileDialog>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSemaphore>
#include <QSpontaneKeyEvent>
#include <QTest>
#include <QThreadPool>
#include <QWindow>

#include <functional>

namespace tovi {
namespace {

// Hands every event `target` receives to `seen`, for as long as it lives.
class EventWatch : public QObject {
public:
    EventWatch(QObject *target, std::function<void(QEvent *)> seen) : m_target(target), m_seen(std::move(seen)) {
        target->installEventFilter(this);
    }
    ~EventWatch() override {
        if (m_target)
            m_target->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *e) override {
        m_seen(e);
        return false;
    }

private:
    QPointer<QObject> m_target;
    std::function<void(QEvent *)> m_seen;
};

// Tunnels stopped from a card, by profile name.
struct Stops {
    QStringList names;
};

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
    QScrollArea *scroll() { return view().connectionList()->findChild<QScrollArea *>(QStringLiteral("listScroll")); }
    // Lets `seconds` of the manual clock pass, the pointer resting.
    void rest(double seconds) {
        for (double t = 0; t < seconds; t += 0.5) {
            advance(0.5);
            drain();
        }
    }
    // The rows drawn as under the pointer.
    QStringList lit() {
        QStringList ids;
        for (const QString &id : rows()->builtIds())
            if (static_cast<HoverBackground *>(rows()->card(id))->isHovered())
                ids << id;
        return ids;
    }
    // The built cards' Disconnect and Cancel stop nothing real from now on; `stops` records them.
    void recordStops() {
        stops.names.clear();
        for (const QString &id : rows()->builtIds())
            if (auto *card = qobject_cast<ProfileCardV *>(rows()->card(id)))
                card->model().disconnectHook = [this](const VPNProfile &p) { stops.names << p.name; };
    }
    // Everything the clicks asked for: connects, stops, the page opened.
    QStringList acts() {
        QStringList all = connected() + stops.names;
        if (view().model().showProfileDetail())
            all << view().model().detailProfile()->name;
        return all;
    }
    void forget(const QList<VPNProfile> &ps) {
        moveTo(QPoint(-1000, -1000));
        mgr->closeMainWindow();
        drain();
        for (const VPNProfile &p : ps) {
            app->removeConn(p.id);
            ProfileStorage::shared().deleteProfile(p);
        }
        world.connects.clear();
        drain();
    }
    QStringList connected() const {
        QStringList names;
        for (const auto &c : world.connects)
            names << c.first.name;
        return names;
    }

    MainWindowMgr *mgr = nullptr;
    Stops stops;
};

// ---- rows hold still under the pointer

TEST_F(MainWindowPointerKeysTest, ASecondClickAtTheSameSpotAfterAnyRestActsOnTheSameProfile) {
    struct Case {
        const char *name;
        bool disconnect; // else Connect
        bool scrolled;
    };
    for (const Case &c : {Case{"connect", false, false}, Case{"connect, scrolled", false, true},
                          Case{"disconnect", true, false}, Case{"disconnect, scrolled", true, true}}) {
        SCOPED_TRACE(c.name);
        QList<VPNProfile> ps;
        const int n = c.scrolled ? 14 : 3;
        for (int i = 0; i < n; ++i) {
            ps << store(wg(QStringLiteral("P%1").arg(i + 1, 2, 10, QLatin1Char('0'))));
            activity(ps.last(), 1000 - i);
        }
        // Connect: a row low in the list, whose tunnel by the rules goes to
        // the top. Disconnect: the last of the connected rows at the top
        // (the only one unscrolled: the Quick Connect card then comes),
        // which by the rules drops to its place by activity.
        const VPNProfile target = c.disconnect && !c.scrolled ? ps[n - 1] : ps[n - 2];
        QList<VPNProfile> up;
        if (c.disconnect)
            up = c.scrolled ? QList<VPNProfile>{ps[0], ps[1], target} : QList<VPNProfile>{target};
        for (const VPNProfile &p : up)
            setStatus(p, VPNStatus::connected(QStringLiteral("s")));
        // Quick Connect would come (after Disconnect) or go (after Connect).
        defaults().setValue(AppState::lastConnProfileIdKey, target.id.toString(QUuid::WithoutBraces));
        show();
        auto *bar = scroll()->verticalScrollBar();
        if (c.scrolled) {
            ASSERT_GT(bar->maximum(), 0);
            bar->setValue(c.disconnect ? 60 : bar->maximum());
            drain();
        }
        QWidget *card = rows()->card(rowId(target));
        ASSERT_TRUE(card && card->isVisible());
        QWidget *control = card->findChild<QWidget *>(c.disconnect ? QStringLiteral("cardDisconnect")
                                                                   : QStringLiteral("cardConnect"));
        ASSERT_TRUE(control && control->isVisible());
        const QPoint at = centreOf(control);
        ASSERT_TRUE(scroll()->viewport()->rect().contains(scroll()->viewport()->mapFrom(mgr->window(), at)));
        recordStops();
        moveTo(at);
        clickAt(at);
        // The tunnel answers as it would.
        if (c.disconnect) {
            ASSERT_EQ(stops.names, QStringList{target.name});
            setStatus(target, VPNStatus::disconnecting());
            drain();
            setStatus(target, VPNStatus::disconnected());
        } else {
            ASSERT_EQ(connected(), QStringList{target.name});
            setStatus(target, VPNStatus::connecting());
            drain();
            setStatus(target, VPNStatus::connected(QStringLiteral("s")));
        }
        drain();
        // The user watches the row change, well past any short grace.
        rest(5);
        EXPECT_EQ(rowAt(at), rowId(target)) << "the rows kept their places";
        EXPECT_EQ(bar->value(), c.scrolled ? (c.disconnect ? 60 : bar->maximum()) : 0);
        recordStops();
        world.connects.clear();
        clickAt(at);
        const QStringList all = acts();
        EXPECT_FALSE(all.isEmpty()) << "the second click did something";
        for (const QString &name : all)
            EXPECT_EQ(name, target.name);
        forget(ps);
    }
}

TEST_F(MainWindowPointerKeysTest, TheOrderAppliesWhenThePointerLeavesOrTheWindowIsHidden) {
    enum class Way { leave, hide, minimize };
    for (const Way way : {Way::leave, Way::hide, Way::minimize}) {
        SCOPED_TRACE(int(way));
        const VPNProfile beta = store(wg("Beta")), alpha = store(wg("Alpha"));
        activity(beta, 300);
        activity(alpha, 200);
        show();
        const QPoint overAlpha = centreOf(rows()->card(rowId(alpha)));
        moveTo(overAlpha);
        setStatus(alpha, VPNStatus::connected(QStringLiteral("s")));
        drain();
        // Moving over the list and resting on it: the rows stay.
        for (int i = 0; i < 4; ++i) {
            rest(2);
            moveTo(overAlpha + QPoint(i % 2 ? 3 : -3, 0));
            EXPECT_EQ(rowAt(overAlpha), rowId(alpha)) << i;
        }
        switch (way) {
        case Way::leave: // onto the footer
            moveTo(centreOf(mgr->window()->findChild<QWidget *>(QStringLiteral("footer"))));
            break;
        case Way::hide:
            mgr->window()->hide();
            drain();
            show();
            break;
        case Way::minimize:
            mgr->window()->showMinimized();
            drain();
            show();
            break;
        }
        EXPECT_EQ(rows()->builtIds().first(), rowId(alpha));
        EXPECT_EQ(rowAt(overAlpha).toStdString(), rowId(beta).toStdString()) << "the rows on screen moved too";
        forget({alpha, beta});
    }
}

TEST_F(MainWindowPointerKeysTest, AHeldQuickConnectCardWhoseOfferEndedKeepsItsPlaceUndrawn) {
    const VPNProfile home = store(wg("Home")), other = store(wg("Other"));
    defaults().setValue(AppState::lastConnProfileIdKey, home.id.toString(QUuid::WithoutBraces));
    show();
    QAbstractButton *quick = view().connectionList()->quickConnectButton();
    ASSERT_TRUE(quick->isVisible());
    ASSERT_TRUE(quick->isEnabled());
    const QPoint overQuick = centreOf(quick);
    const QPoint overRow = centreOf(rows()->card(rowId(home)));
    const auto rowsTop = [&] { return rows()->mapTo(mgr->window(), QPoint(0, 0)).y(); };
    const int heldTop = rowsTop();
    moveTo(overQuick);
    // Another profile comes up from the tray: the card would go.
    setStatus(other, VPNStatus::connected(QStringLiteral("s")));
    drain();
    rest(5);
    EXPECT_FALSE(quick->isVisible()) << "a card that is not due is not drawn";
    EXPECT_NE(mgr->window()->childAt(overQuick), quick);
    EXPECT_EQ(rowAt(overRow), rowId(home)) << "the rows below its place did not move up";
    clickAt(overQuick);
    QTest::keyClick(quick, Qt::Key_Return);
    drain();
    EXPECT_TRUE(connected().isEmpty());
    EXPECT_FALSE(view().model().vm().selectedProfile().has_value());
    EXPECT_FALSE(view().model().showProfileDetail());
    // The tunnel goes down again while the pointer still rests: the offer is true again.
    setStatus(other, VPNStatus::disconnected());
    drain();
    EXPECT_TRUE(quick->isVisible());
    EXPECT_TRUE(quick->isEnabled());
    EXPECT_EQ(mgr->window()->childAt(overQuick), quick);
    setStatus(other, VPNStatus::connected(QStringLiteral("s")));
    drain();
    EXPECT_FALSE(quick->isVisible());
    EXPECT_EQ(rowAt(overRow), rowId(home));
    // Off the list: the place goes too.
    moveTo(centreOf(mgr->window()->findChild<QWidget *>(QStringLiteral("footer"))));
    EXPECT_FALSE(quick->isVisible());
    EXPECT_LT(rowsTop(), heldTop) << "the rows took the card's place";
}

// The card's own click: its tunnel comes up under the resting pointer, the
// card goes undrawn and nothing below it moves until the pointer leaves.
TEST_F(MainWindowPointerKeysTest, TheQuickConnectCardsOwnConnectLeavesItsPlaceEmptyUnderThePointer) {
    const VPNProfile home = store(wg("Home")), other = store(wg("Other"));
    activity(home, 300);
    activity(other, 200);
    defaults().setValue(AppState::lastConnProfileIdKey, home.id.toString(QUuid::WithoutBraces));
    show();
    QAbstractButton *quick = view().connectionList()->quickConnectButton();
    ASSERT_TRUE(quick->isVisible());
    const QPoint overQuick = centreOf(quick);
    const QPoint overOther = centreOf(rows()->card(rowId(other)));
    moveTo(overQuick);
    clickAt(overQuick);
    ASSERT_EQ(connected(), QStringList{home.name});
    for (const VPNStatus &s : {VPNStatus::connecting(), VPNStatus::connected(QStringLiteral("s"))}) {
        setStatus(home, s);
        drain();
        EXPECT_FALSE(quick->isVisible());
        EXPECT_EQ(rowAt(overOther), rowId(other)) << "the rows kept their places";
    }
    rest(5);
    world.connects.clear();
    clickAt(overQuick);
    EXPECT_TRUE(connected().isEmpty()) << "a second click on the empty place connects nothing";
    moveTo(centreOf(mgr->window()->findChild<QWidget *>(QStringLiteral("footer"))));
    EXPECT_FALSE(quick->isVisible());
}

// Launched with the pointer resting where the list comes and a tunnel up:
// the list shows once the tunnel managers have read what the service runs,
// so the card, which is not due, is never drawn, whichever of the service's
// first answer and the managers' reads comes first.
TEST_F(MainWindowPointerKeysTest, ALaunchUnderARestingPointerBesideARunningTunnelNeverShowsQuickConnect) {
    for (const bool readFirst : {false, true}) {
        SCOPED_TRACE(readFirst ? "read before the answer" : "answered before the read");
        auto &prefs = static_cast<FakeVpnPreferences &>(
            SharedInstances::install<VpnPreferences>(std::make_unique<FakeVpnPreferences>(false)));
        world.tunnelsRead = false;
        const VPNProfile home = store(wg("Home")), other = store(wg("Other"));
        activity(home, 300);
        activity(other, 200);
        defaults().setValue(AppState::lastConnProfileIdKey, home.id.toString(QUuid::WithoutBraces));
        show();
        ASSERT_EQ(view().model().contentMode(), ContentViewModel::ContentMode::loading);
        QAbstractButton *quick = view().connectionList()->quickConnectButton();
        int shown = 0;
        EventWatch watch(quick, [&](QEvent *e) { shown += e->type() == QEvent::Show || e->type() == QEvent::Paint; });
        const QPoint resting(mgr->window()->width() / 2, mgr->window()->height() / 3);
        moveTo(resting);
        const auto serviceAnswers = [&] {
            prefs.answered();
            drain();
        };
        const auto tunnelsRead = [&] {
            setStatus(home, VPNStatus::connected(QStringLiteral("s")));
            world.readTunnels();
            drain();
        };
        if (readFirst) {
            tunnelsRead();
            EXPECT_EQ(view().model().contentMode(), ContentViewModel::ContentMode::loading);
            serviceAnswers();
        } else {
            serviceAnswers();
            EXPECT_EQ(view().model().contentMode(), ContentViewModel::ContentMode::loading);
            tunnelsRead();
        }
        ASSERT_EQ(view().model().contentMode(), ContentViewModel::ContentMode::list);
        moveTo(resting + QPoint(2, 0));
        EXPECT_TRUE(view().model().listHeld()) << "the pointer rests on the list";
        rest(5);
        EXPECT_FALSE(quick->isVisible());
        EXPECT_EQ(rows()->builtIds().first(), rowId(home)) << "the connected row on top";
        moveTo(centreOf(mgr->window()->findChild<QWidget *>(QStringLiteral("footer"))));
        EXPECT_FALSE(quick->isVisible());
        EXPECT_EQ(shown, 0) << "the card was drawn";
        forget({home, other});
    }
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
    rest(5);
    EXPECT_FALSE(panel->isVisible()) << "the panel would push the rows down under the pointer";
    moveTo(centreOf(mgr->window()->findChild<QWidget *>(QStringLiteral("footer"))));
    EXPECT_TRUE(panel->isVisible());
}

TEST_F(MainWindowPointerKeysTest, AnImportUnderARestingPointerShowsItsRowAtOnceInView) {
    // Never connected: listed by name.
    QList<VPNProfile> ps;
    for (int i = 0; i < 14; ++i)
        ps << store(wg(QStringLiteral("P%1").arg(i + 1, 2, 10, QLatin1Char('0'))));
    show();
    ASSERT_GT(scroll()->verticalScrollBar()->maximum(), 0);
    const QPoint at = centreOf(rows()->card(rowId(ps[1])));
    moveTo(at);
    // By the rules it would go first: its name sorts first.
    QFile file(tempPath() + QStringLiteral("/AAA new.conf"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.0.0.2/32\n"
               "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nAllowedIPs = 0.0.0.0/0\n"
               "Endpoint = 203.0.113.7:51820\n");
    file.close();
    // What the file dialog answers.
    QCoro::connect(view().model().vm().importURLs({file.fileName()}), mgr->window(), [] {});
    const auto imported = [&]() -> std::optional<VPNProfile> {
        for (const VPNProfile &p : ProfileStorage::shared().profiles())
            if (p.name == QStringLiteral("AAA new"))
                return p;
        return std::nullopt;
    };
    for (int i = 0; i < 200 && !imported(); ++i)
        drain();
    ASSERT_TRUE(imported());
    drain();
    // No time passes: it shows now, at the end of the rows, scrolled into view.
    const QString id = rowId(*imported());
    const ConnectionListModel &m = view().model().listModel();
    ASSERT_EQ(m.rowCount(), 15);
    EXPECT_EQ(m.row(14).item.id(), id);
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(m.row(i).item.id(), rowId(ps[i])) << "the rows shown before kept their order";
    QWidget *card = rows()->card(id);
    ASSERT_TRUE(card && card->isVisible());
    const QRect inViewport(card->mapTo(scroll()->viewport(), QPoint(0, 0)), card->size());
    EXPECT_TRUE(scroll()->viewport()->rect().contains(inViewport));
    const QString under = rowAt(mgr->window()->mapFromGlobal(QCursor::pos()));
    EXPECT_EQ(lit(), under.isEmpty() ? QStringList{} : QStringList{under});
    // Off the list, the rules place it.
    moveTo(centreOf(mgr->window()->findChild<QWidget *>(QStringLiteral("footer"))));
    EXPECT_EQ(m.row(0).item.id(), id);
}

TEST_F(MainWindowPointerKeysTest, ADeletedRowGoesAtOnceWhileHeld) {
    const VPNProfile a = store(wg("A")), b = store(wg("B")), c = store(wg("C"));
    activity(a, 300);
    activity(b, 200);
    activity(c, 100);
    show();
    const QPoint overC = centreOf(rows()->card(rowId(c)));
    moveTo(overC);
    setStatus(c, VPNStatus::connected(QStringLiteral("s"))); // would go first
    ProfileStorage::shared().deleteProfile(b);
    drain();
    EXPECT_EQ(rows()->builtIds(), (QStringList{rowId(a), rowId(c)}));
    EXPECT_FALSE(rows()->card(rowId(b)));
}

// The same launch with the app's own tunnel managers: the service answers at
// once, the managers' reads of the running tunnel come a second later. The
// window waits for them, then shows the connected row and no card.
TEST_F(MainWindowPointerKeysTest, ALaunchWaitsForTheTunnelManagersReadsBeforeShowingTheList) {
    auto &prefs = static_cast<FakeVpnPreferences &>(
        SharedInstances::install<VpnPreferences>(std::make_unique<FakeVpnPreferences>(false)));
    mgr->mainVMDeps = [] { return MainVMDeps::live(); };
    const VPNProfile home = store(wg("Home")), other = store(wg("Other"));
    activity(home, 200);
    activity(other, 300);
    defaults().setValue(AppState::lastConnProfileIdKey, home.id.toString(QUuid::WithoutBraces));
    TunnelConfiguration running;
    running.enabled = true;
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = QString::fromLatin1(kWireGuardProviderId);
    protocol.providerConfiguration = {{QStringLiteral("profileId"), uuidText(home.id)}};
    running.protocol = protocol;
    prefs.addConfiguration(running, VpnStatus::connected);
    prefs.setLatency(1);
    show();
    QAbstractButton *quick = view().connectionList()->quickConnectButton();
    int shown = 0;
    EventWatch watch(quick, [&](QEvent *e) { shown += e->type() == QEvent::Show || e->type() == QEvent::Paint; });
    const QPoint resting(mgr->window()->width() / 2, mgr->window()->height() / 3);
    moveTo(resting);
    prefs.answered();
    drain();
    EXPECT_EQ(view().model().contentMode(), ContentViewModel::ContentMode::loading) << "the tunnels are not read yet";
    rest(2);
    ASSERT_EQ(view().model().contentMode(), ContentViewModel::ContentMode::list);
    ASSERT_TRUE(app->conn(home.id) && app->conn(home.id)->status.is(VPNStatus::Kind::connected));
    moveTo(resting + QPoint(2, 0));
    EXPECT_TRUE(view().model().listHeld());
    rest(5);
    EXPECT_EQ(rows()->builtIds().first(), rowId(home)) << "the connected row on top";
    EXPECT_FALSE(quick->isVisible());
    EXPECT_EQ(shown, 0) << "the card was drawn";
}

// ---- banners above a resting pointer

// Banners and the "Importing..." row come, go and replace each other above
// the list while the pointer rests on a row's Connect: the row stays where
// it is, lit, and a click there connects that profile. Off the list, the
// list is where it would have been had nothing been kept.
TEST_F(MainWindowPointerKeysTest, BannersAboveTheListMoveNoRowUnderARestingPointer) {
    struct Case {
        const char *name;
        int profiles;
        int target; // row index
        bool atEnd; // scrolled to the end, else at the top
    };
    for (const Case &c : {Case{"short list", 5, 3, false}, Case{"long list at the top", 14, 3, false},
                          Case{"long list at its end", 14, 11, true}}) {
        SCOPED_TRACE(c.name);
        QList<VPNProfile> ps;
        for (int i = 0; i < c.profiles; ++i) {
            ps << store(wg(QStringLiteral("P%1").arg(i + 1, 2, 10, QLatin1Char('0'))));
            activity(ps.last(), 1000 - i);
        }
        show();
        auto *bar = scroll()->verticalScrollBar();
        ASSERT_EQ(bar->maximum() > 0, c.profiles > 5);
        if (c.atEnd)
            bar->setValue(bar->maximum());
        drain();
        const int restValue = bar->value();
        const VPNProfile target = ps[c.target];
        QWidget *card = rows()->card(rowId(target));
        ASSERT_TRUE(card && card->isVisible());
        QWidget *connect = card->findChild<QWidget *>(QStringLiteral("cardConnect"));
        ASSERT_TRUE(connect && connect->isVisible());
        const QPoint at = centreOf(connect);
        const QPoint cardAt = card->mapTo(mgr->window(), QPoint(0, 0));
        moveTo(at);
        ASSERT_EQ(lit(), QStringList{rowId(target)});
        MainVM &vm = view().model().vm();
        auto *banners = view().findChild<QWidget *>(QStringLiteral("banners"));
        int step = 0;
        const auto expectKept = [&](const char *what, int bannersShown) {
            drain();
            SCOPED_TRACE(testing::Message() << "step " << ++step << ": " << what);
            int shown = 0;
            for (QWidget *w : banners->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
                shown += w->isVisible();
            EXPECT_EQ(shown, bannersShown);
            EXPECT_EQ(rowAt(at), rowId(target)) << "the row under the pointer";
            EXPECT_EQ(rows()->card(rowId(target))->mapTo(mgr->window(), QPoint(0, 0)), cardAt) << "at its place";
            EXPECT_EQ(centreOf(rows()->card(rowId(target))->findChild<QWidget *>(QStringLiteral("cardConnect"))), at)
                << "its Connect too (no scroll bar came or went)";
            EXPECT_EQ(lit(), QStringList{rowId(target)});
            EXPECT_TRUE(view().model().listHeld());
        };
        vm.handleSourceError(QStringLiteral("Connection timeout"), MainErrorSource::openVPN);
        expectKept("the time-out banner comes", 1);
        vm.handleSourceError(VPNMgr::serviceNotRespondingText(), MainErrorSource::vpnMgr);
        expectKept("the taller service banner takes its place", 1);
        mgr->hostedVM().setSuccessMsg(QStringLiteral("Node added"));
        expectKept("a second banner joins", 2);
        vm.handleSourceError(std::nullopt, MainErrorSource::vpnMgr);
        expectKept("the service banner goes", 1);
        mgr->hostedVM().setSuccessMsg(std::nullopt);
        expectKept("the last banner goes", 0);
        EXPECT_EQ(bar->value(), restValue) << "scrolled back";
        // An import that cannot read its file: the row shows while the work
        // waits for a free worker, then the failure's banner takes its place.
        {
            QSemaphore gate;
            QThreadPool &pool = *QThreadPool::globalInstance();
            const int workers = pool.maxThreadCount();
            for (int i = 0; i < workers; ++i)
                pool.start([&gate] { gate.acquire(); });
            bool opened = false;
            const auto open = qScopeGuard([&] {
                if (!opened)
                    gate.release(workers);
            });
            QCoro::connect(vm.importURLs({tempPath() + QStringLiteral("/missing.conf")}), mgr->window(), [] {});
            // Layouts and queued calls only: painting needs the workers held here.
            for (int i = 0; i < 5; ++i) {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
            }
            ASSERT_TRUE(vm.isImporting());
            EXPECT_EQ(rowAt(at), rowId(target)) << "under the \"Importing...\" row";
            EXPECT_EQ(rows()->card(rowId(target))->mapTo(mgr->window(), QPoint(0, 0)), cardAt);
            opened = true;
            gate.release(workers);
            drain();
            ASSERT_FALSE(vm.isImporting());
            expectKept("the import failed", 1);
        }
        vm.dismissError();
        expectKept("its banner is dismissed", 0);
        // The trial: a time-out banner comes, and the retry clicks where the pointer rested.
        vm.handleSourceError(QStringLiteral("Connection timeout"), MainErrorSource::openVPN);
        expectKept("the time-out banner comes again", 1);
        recordStops();
        world.connects.clear();
        clickAt(at);
        EXPECT_EQ(connected(), QStringList{target.name}) << "the click connected the row under the pointer";
        EXPECT_TRUE(stops.names.isEmpty());
        EXPECT_FALSE(view().model().showProfileDetail());
        // Leaving the list: it is where it would be had nothing been kept.
        vm.handleSourceError(QStringLiteral("Connection timeout"), MainErrorSource::openVPN);
        drain();
        moveTo(centreOf(mgr->window()->findChild<QWidget *>(QStringLiteral("footer"))));
        EXPECT_FALSE(view().model().listHeld());
        EXPECT_EQ(bar->value(), std::min(restValue, bar->maximum()));
        vm.dismissError();
        forget(ps);
    }
}

// The pointer rests on a banner while one above it goes: the list below
// does not come up under the pointer until the pointer leaves the banners.
TEST_F(MainWindowPointerKeysTest, ABannerGoingAboveTheOneUnderThePointerBringsNoRowUnderIt) {
    for (int i = 0; i < 3; ++i)
        store(wg(QStringLiteral("P%1").arg(i)));
    show();
    MainVM &vm = view().model().vm();
    vm.handleSourceError(QStringLiteral("Connection timeout"), MainErrorSource::openVPN);
    mgr->hostedVM().bannerError.record(QStringLiteral("Node unreachable"), HostedErrorSource::nodeList());
    mgr->hostedVM().syncErrorMsg();
    drain();
    QList<ErrorBannerV *> shown;
    for (ErrorBannerV *b : view().findChildren<ErrorBannerV *>())
        if (b->isVisible())
            shown << b;
    ASSERT_EQ(shown.size(), 2);
    ErrorBannerV *lower = shown[0]->y() > shown[1]->y() ? shown[0] : shown[1];
    const QPoint at = centreOf(lower) + QPoint(-100, lower->height() / 2 - 2);
    moveTo(at);
    auto *list = view().connectionList();
    const auto overList = [&] {
        QWidget *w = mgr->window()->childAt(at);
        return w && (w == list || list->isAncestorOf(w));
    };
    ASSERT_FALSE(overList());
    const int listTop = list->mapTo(mgr->window(), QPoint(0, 0)).y();
    vm.handleSourceError(std::nullopt, MainErrorSource::openVPN); // a tunnel came up
    drain();
    EXPECT_FALSE(overList()) << "the list came up under the pointer";
    EXPECT_EQ(list->mapTo(mgr->window(), QPoint(0, 0)).y(), listTop);
    // Off the banners, onto the footer: the list takes the room back.
    moveTo(centreOf(mgr->window()->findChild<QWidget *>(QStringLiteral("footer"))));
    EXPECT_LT(list->mapTo(mgr->window(), QPoint(0, 0)).y(), listTop);
}

// ---- hover follows the pointer

TEST_F(MainWindowPointerKeysTest, ExactlyTheRowUnderThePointerIsLitAfterContentMovesUnderIt) {
    enum class Move { wheel, scrollBar, rowDeleted, bannerAbove, windowResize };
    for (const Move how : {Move::wheel, Move::scrollBar, Move::rowDeleted, Move::bannerAbove, Move::windowResize}) {
        SCOPED_TRACE(int(how));
        QList<VPNProfile> ps;
        for (int i = 0; i < 14; ++i) {
            ps << store(wg(QStringLiteral("P%1").arg(i + 1, 2, 10, QLatin1Char('0'))));
            activity(ps.last(), 1000 - i);
        }
        show();
        if (how == Move::windowResize) // at the end, where a taller window shows more above
            scroll()->verticalScrollBar()->setValue(scroll()->verticalScrollBar()->maximum());
        drain();
        QString first;
        for (const QString &id : rows()->builtIds()) {
            QWidget *card = rows()->card(id);
            if (card->visibleRegion().boundingRect() == card->rect()) {
                first = id;
                break;
            }
        }
        const QPoint at = centreOf(rows()->card(first)) + QPoint(0, 2 * 57);
        const QString before = rowAt(at);
        moveTo(at);
        ASSERT_EQ(lit(), QStringList{before});
        switch (how) {
        case Move::wheel: {
            const QPointF local = handle()->mapFromGlobal(QPointF(QCursor::pos()));
            QWheelEvent wheel(local, QPointF(QCursor::pos()), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            // As the desktop delivers it: to the row under the pointer, which passes it up.
            QSpontaneKeyEvent::setSpontaneous(&wheel);
            qApp->notify(handle(), &wheel);
            break;
        }
        case Move::scrollBar:
            scroll()->verticalScrollBar()->setValue(scroll()->verticalScrollBar()->value() + 2 * 57 + 20);
            break;
        case Move::rowDeleted: // the rows below move up
            ProfileStorage::shared().deleteProfile(ps[1]);
            break;
        case Move::bannerAbove:
            view().model().vm().handleSourceError(QStringLiteral("Handshake failed"), MainErrorSource::wireGuard);
            break;
        case Move::windowResize:
            mgr->window()->resize(630, 820);
            break;
        }
        drain();
        const QString under = rowAt(at);
        ASSERT_FALSE(under.isEmpty());
        // A banner moves the list, which scrolls its rows back under the pointer.
        if (how == Move::bannerAbove)
            ASSERT_EQ(under, before) << "the row kept its place";
        else
            ASSERT_NE(under, before) << "the content moved";
        EXPECT_EQ(lit(), QStringList{under});
        // On to another row: the toolkit's own tracking still agrees.
        const QPoint next = at + QPoint(0, 57);
        moveTo(next);
        EXPECT_EQ(lit(), QStringList{rowAt(next)});
        moveTo(QPoint(-1000, -1000));
        EXPECT_EQ(lit(), QStringList{});
        view().model().vm().dismissError();
        mgr->window()->resize(630, 700);
        forget(ps);
    }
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

TEST_F(MainWindowPointerKeysTest, ReturnOrEnterOnAFocusedButtonInACardPressesThatButton) {
    struct Case {
        const char *button;
        std::optional<VPNStatus> status;
    };
    const QList<Case> cases{{"cardConnect", std::nullopt},
                            {"cardDisconnect", VPNStatus::connected(QStringLiteral("s"))},
                            {"cardCancel", VPNStatus::connecting()}};
    for (const Case &c : cases) {
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
            SCOPED_TRACE(std::string(c.button) + (key == Qt::Key_Return ? " Return" : " Enter"));
            const VPNProfile p = store(wg(QStringLiteral("P")));
            if (c.status)
                setStatus(p, *c.status);
            show();
            recordStops();
            auto *button = rows()->card(rowId(p))->findChild<QAbstractButton *>(QLatin1String(c.button));
            ASSERT_TRUE(button && button->isVisible());
            button->setFocus(Qt::TabFocusReason);
            QTest::keyClick(button, key);
            drain();
            EXPECT_FALSE(view().model().showProfileDetail()) << "the page stays closed";
            EXPECT_EQ(connected() + stops.names, QStringList{p.name});
            EXPECT_EQ(c.status.has_value(), !stops.names.isEmpty()) << "Connect connects, the others stop";
            forget({p});
        }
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
