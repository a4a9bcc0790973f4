#include "support/MainWindowFixture.h"
#include "support/ContrastCheck.h"
#include "support/ScreenshotPalette.h"

#include "fakes/RecordingConnectSeams.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "nodes/manage/HostedVM.h"
#include "platform/MotionPreference.h"
#include "platform/vpn/FakeVpnPreferences.h"
#include "ui/main/widgets/ConnectionListV.h"
#include "ui/main/widgets/ContentView.h"
#include "ui/main/widgets/Banners.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/MainWindowMgr.h"
#include "ui/main/widgets/SystemColors.h"
#include "traffic/TrafficHistory.h"
#include "traffic/widgets/LiveTrafficV.h"
#include "vpn/VPNMgr.h"

#include <QApplication>
#include <QCursor>
#include <QScreen>
#include <QDir>
#include <QElapsedTimer>
#include <QStyle>
#include <QStyleFactory>
#include <QToolTip>
#include <QHelpEvent>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpontaneKeyEvent>
#include <QTest>

namespace tovi {
namespace {

// The main window with profiles connected, connecting and in error, on the
// Fusion style in a fixed light and dark palette. PNGs land in
// <build>/screenshots/.
class MainWindowScreenshotTest : public test::MainWindowFixture, public testing::WithParamInterface<test::Scheme> {
protected:
    void SetUp() override {
        MainWindowFixture::SetUp();
        SharedInstances::install<MotionPreference>(std::make_unique<FakeMotionPreference>());
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(test::schemePalette(GetParam()));
        QDir().mkpath(dir());
        MainWindowMgr::shared().mainVMDeps = [this] { return world.deps(); };
    }
    void TearDown() override {
        MainWindowMgr::shared().closeMainWindow();
        drain();
        MainWindowFixture::TearDown();
    }
    static QString dir() { return QStringLiteral(TOVI_BINARY_DIR "/screenshots"); }
    // Xvfb leaves the pointer where it started, often over the list, which
    // then holds its rows and lights one; the shots show the list at rest.
    static void movePointerOff(const QWidget &w) {
        const QRect frame = w.frameGeometry();
        const QRect screen = w.screen()->geometry();
        for (const QPoint &corner : {screen.bottomRight(), screen.topRight(), screen.bottomLeft(), screen.topLeft()})
            if (!frame.contains(corner)) {
                QCursor::setPos(corner);
                return;
            }
    }
    // `seconds` polls of a connection moving a few hundred kB/s.
    // `id` moves data; `stalled`, when given, is polled alongside with what
    // it has (the sum counts only while every member is sampled).
    void feedTraffic(const QUuid &id, int seconds, const std::optional<QUuid> &stalled = std::nullopt) {
        const QUuid epoch = QUuid::createUuid(), watch = QUuid::createUuid();
        VPNTraffic raw;
        TrafficHistory &history = MainWindowMgr::shared().trafficHistory();
        auto sample = [&](const QUuid &conn, const VPNTraffic &total) {
            const std::optional<VPNConn> c = app->conn(conn);
            c->trafficRecord->stats.record(total, epoch, clock().monotonicSeconds(), watch);
            app->setConnTraffic(conn, c->trafficRecord->stats.total);
        };
        const VPNTraffic stalledTotal = stalled ? app->conn(*stalled)->traffic : VPNTraffic{};
        for (int s = 0; s < seconds; ++s) {
            advance(1);
            raw.bytesIn += quint64(300000 + 40000 * (s % 7));
            raw.bytesOut += quint64(60000 + 9000 * (s % 5));
            sample(id, raw);
            if (stalled)
                sample(*stalled, stalledTotal);
            history.refresh();
        }
    }
    // The main window shown at the size the shots take, once exposed; null when it is not.
    QMainWindow *showMainWindow() {
        MainWindowMgr::shared().showMainWindow();
        QMainWindow *w = MainWindowMgr::shared().window();
        w->resize(630, 760);
        if (!QTest::qWaitForWindowExposed(w))
            return nullptr;
        drain();
        return w;
    }
    // The list's row of profile `name` in `w`; null when there is none.
    static QWidget *cardOf(const QWidget *w, const QString &name) {
        for (QWidget *card : w->findChildren<QWidget *>(QStringLiteral("profileCard")))
            if (card->findChild<QLabel *>(QStringLiteral("cardName"))->text() == name)
                return card;
        return nullptr;
    }
    // `pointerOff`: false leaves the pointer where the test put it.
    void save(const QString &base, QSize size = {630, 760}, bool pointerOff = true) {
        QMainWindow *w = MainWindowMgr::shared().window();
        w->resize(size);
        if (pointerOff)
            movePointerOff(*w);
        drain();
        QApplication::processEvents();
        const QString path = dir() + '/' + base + test::schemeSuffix(GetParam()) + ".png";
        ASSERT_TRUE(w->grab().save(path)) << path.toStdString();
        const QStringList unreadable = test::unreadableTexts(*w);
        EXPECT_TRUE(unreadable.isEmpty()) << base.toStdString() << ":\n" << unreadable.join('\n').toStdString();
    }
};

TEST_P(MainWindowScreenshotTest, mainWindowStates) {
    const VPNProfile home = store(wg(QStringLiteral("Home WireGuard")));
    const VPNProfile office = store(ovpn(QStringLiteral("Office & Lab <OpenVPN>")));
    const VPNProfile travel = store(wg(QStringLiteral("Travel")));
    store(wg(QStringLiteral("Backup Frankfurt")));
    defaults().setValue(AppState::lastConnProfileIdKey, home.id.toString(QUuid::WithoutBraces));
    MainWindowMgr::shared().showMainWindow();
    save(QStringLiteral("main-window-idle"));

    setStatus(home, VPNStatus::connected(QStringLiteral("home.example.net")));
    setStatus(travel, VPNStatus::connecting());
    save(QStringLiteral("main-window-connected"));

    app->removeConn(home.id);
    setStatus(travel, VPNStatus::connecting());
    save(QStringLiteral("main-window-connecting"));

    app->removeConn(travel.id);
    setStatus(office, VPNStatus::error(QStringLiteral("TLS handshake failed")));
    MainWindowMgr::shared().contentView()->model().vm().handleSourceError(
        QStringLiteral("OpenVPN connection failed: TLS handshake failed (check the server certificate)"),
        MainErrorSource::openVPN);
    save(QStringLiteral("main-window-error"));
}

// The pointer rests on the list while a tunnel comes up from the tray: the
// connected row keeps its place, and so does the Quick Connect card above
// it, empty, until the pointer leaves.
TEST_P(MainWindowScreenshotTest, heldQuickConnectCard) {
    const VPNProfile home = store(wg(QStringLiteral("Home WireGuard")));
    const VPNProfile travel = store(wg(QStringLiteral("Travel")));
    store(wg(QStringLiteral("Backup Frankfurt")));
    defaults().setValue(AppState::lastConnProfileIdKey, home.id.toString(QUuid::WithoutBraces));
    QMainWindow *w = showMainWindow();
    ASSERT_TRUE(w);
    ContentViewModel &model = MainWindowMgr::shared().contentView()->model();
    QWidget *row = cardOf(w, travel.name);
    ASSERT_TRUE(row);
    // Beside the row's Connect, on its text.
    QCursor::setPos(row->mapToGlobal(QPoint(row->width() / 3, row->height() / 2)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.listHeld(); }, 5000));
    setStatus(travel, VPNStatus::connected(QStringLiteral("travel.example.net")));
    drain();
    EXPECT_TRUE(model.quickConnectInert());
    EXPECT_FALSE(MainWindowMgr::shared().contentView()->connectionList()->quickConnectButton()->isVisible());
    save(QStringLiteral("main-window-held-quick-connect"), {630, 760}, false);
}

// Launched with the pointer resting where the list comes while a tunnel is
// up: the list shows the connected row on top and no Quick Connect card.
TEST_P(MainWindowScreenshotTest, launchUnderARestingPointer) {
    SharedInstances::install<VpnPreferences>(std::make_unique<FakeVpnPreferences>(false));
    world.tunnelsRead = false;
    const VPNProfile home = store(wg(QStringLiteral("Home WireGuard")));
    store(wg(QStringLiteral("Travel")));
    store(wg(QStringLiteral("Backup Frankfurt")));
    defaults().setValue(AppState::lastConnProfileIdKey, home.id.toString(QUuid::WithoutBraces));
    QMainWindow *w = showMainWindow();
    ASSERT_TRUE(w);
    QCursor::setPos(w->mapToGlobal(QPoint(w->width() / 3, 240)));
    drain();
    static_cast<FakeVpnPreferences &>(VpnPreferences::shared()).answered();
    setStatus(home, VPNStatus::connected(QStringLiteral("home.example.net")));
    world.readTunnels();
    ContentViewModel &model = MainWindowMgr::shared().contentView()->model();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.listHeld(); }, 5000));
    drain();
    EXPECT_FALSE(MainWindowMgr::shared().contentView()->connectionList()->quickConnectButton()->isVisible());
    save(QStringLiteral("main-window-launch-held"), {630, 760}, false);
    // Not left where a later case's first move would go nowhere.
    movePointerOff(*w);
}

// The pointer rests on a row's Connect when a time-out banner and then the
// service banner come above the list: the list scrolls as much, so the row
// stays under the pointer, with room at the end of the short list.
TEST_P(MainWindowScreenshotTest, bannersAboveAHeldList) {
    const VPNProfile home = store(wg(QStringLiteral("Home WireGuard")));
    const VPNProfile office = store(ovpn(QStringLiteral("Office OpenVPN")));
    store(wg(QStringLiteral("Travel")));
    store(wg(QStringLiteral("Backup Frankfurt")));
    defaults().setValue(AppState::lastConnProfileIdKey, home.id.toString(QUuid::WithoutBraces));
    QMainWindow *w = showMainWindow();
    ASSERT_TRUE(w);
    ContentViewModel &model = MainWindowMgr::shared().contentView()->model();
    QWidget *row = cardOf(w, office.name);
    ASSERT_TRUE(row);
    QWidget *connect = row->findChild<QWidget *>(QStringLiteral("cardConnect"));
    ASSERT_TRUE(connect);
    const QPoint rowAt = row->mapTo(w, QPoint(0, 0));
    QCursor::setPos(connect->mapToGlobal(connect->rect().center()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.listHeld(); }, 5000));
    drain();
    model.vm().handleSourceError(QStringLiteral("Connection timeout"), MainErrorSource::openVPN);
    drain();
    EXPECT_EQ(row->mapTo(w, QPoint(0, 0)), rowAt);
    save(QStringLiteral("main-window-held-banner-timeout"), {630, 760}, false);
    model.vm().handleSourceError(VPNMgr::serviceNotRespondingText(), MainErrorSource::vpnMgr);
    drain();
    EXPECT_EQ(row->mapTo(w, QPoint(0, 0)), rowAt);
    save(QStringLiteral("main-window-held-banner-service"), {630, 760}, false);
    // Off the list: it settles under the banner.
    movePointerOff(*w);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.listHeld(); }, 5000));
    save(QStringLiteral("main-window-banner-service-settled"));
}

// On a real X server: the pointer rests on a row of a long list and the
// wheel scrolls it; the row now under the pointer is the one lit, no other.
TEST_P(MainWindowScreenshotTest, hoverAfterWheelScroll) {
    if (GetParam() != test::Scheme::light)
        GTEST_SKIP() << "the palette plays no part";
    for (int i = 0; i < 14; ++i)
        store(wg(QStringLiteral("Server %1").arg(i + 1, 2, 10, QLatin1Char('0'))));
    QMainWindow *w = showMainWindow();
    ASSERT_TRUE(w);
    const QList<HoverBackground *> cards = w->findChildren<HoverBackground *>(QStringLiteral("profileCard"));
    auto lit = [&] {
        QStringList names;
        for (HoverBackground *c : w->findChildren<HoverBackground *>(QStringLiteral("profileCard")))
            if (c->isHovered())
                names << c->findChild<QLabel *>(QStringLiteral("cardName"))->text();
        return names;
    };
    auto under = [&]() -> QString {
        for (QWidget *x = QApplication::widgetAt(QCursor::pos()); x; x = x->parentWidget())
            if (x->objectName() == QStringLiteral("profileCard"))
                return x->findChild<QLabel *>(QStringLiteral("cardName"))->text();
        return {};
    };
    QWidget *row = nullptr;
    for (HoverBackground *c : cards)
        if (c->findChild<QLabel *>(QStringLiteral("cardName"))->text() == QStringLiteral("Server 04"))
            row = c;
    ASSERT_TRUE(row);
    QCursor::setPos(row->mapToGlobal(QPoint(row->width() / 3, row->height() / 2)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return lit() == QStringList{QStringLiteral("Server 04")}; }, 5000));
    auto *bar = w->findChild<QScrollArea *>(QStringLiteral("listScroll"))->verticalScrollBar();
    const int before = bar->value();
    QWindow *handle = w->windowHandle();
    const QPointF local = handle->mapFromGlobal(QPointF(QCursor::pos()));
    QWheelEvent wheel(local, QPointF(QCursor::pos()), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    qApp->notify(handle, &wheel);
    ASSERT_NE(bar->value(), before);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !under().isEmpty() && under() != QStringLiteral("Server 04"); }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return lit() == QStringList{under()}; }, 5000))
        << lit().join(", ").toStdString() << " lit, " << under().toStdString() << " under the pointer";
    // Saved as is: the rows just past the viewport's edges are built but
    // clipped, which the readable-text sampling of save() would read as text
    // on black.
    const QString path = dir() + QStringLiteral("/main-window-hover-after-wheel") + test::schemeSuffix(GetParam()) +
                         QStringLiteral(".png");
    ASSERT_TRUE(w->grab().save(path)) << path.toStdString();
}

// A WireGuard server that never answered beside one that did, and a stop the
// tunnel service has not confirmed yet, with the service banner and what
// "Start Tunnel Service" did.
TEST_P(MainWindowScreenshotTest, noReplyAndDisconnecting) {
    SharedInstances::install<SystemExtMgr>(std::make_unique<test::UnitlessSystemExtMgr>());
    const VPNProfile home = store(wg(QStringLiteral("Home WireGuard")));
    const VPNProfile silent = store(wg(QStringLiteral("Frankfurt (no answer)")));
    const VPNProfile office = store(ovpn(QStringLiteral("Office OpenVPN")));
    MainWindowMgr::shared().showMainWindow();
    setStatus(silent, VPNStatus::connected(QStringLiteral("frankfurt.example.net")));
    app->setConnTraffic(silent.id, VPNTraffic{0, 444});
    app->setConnNoReply(silent.id, true);
    save(QStringLiteral("main-window-no-reply"));

    setStatus(home, VPNStatus::connected(QStringLiteral("home.example.net")));
    feedTraffic(home.id, 40, silent.id);
    save(QStringLiteral("main-window-no-reply-beside-traffic"));

    app->removeConn(silent.id);
    app->removeConn(home.id);
    setStatus(home, VPNStatus::disconnecting());
    setStatus(office, VPNStatus::disconnecting());
    MainWindowMgr::shared().contentView()->model().vm().handleSourceError(VPNMgr::serviceNotRespondingText(),
                                                                         MainErrorSource::vpnMgr);
    save(QStringLiteral("main-window-disconnecting"));

    // "Start Tunnel Service" on a machine without the service's unit.
    auto *warning = MainWindowMgr::shared().window()->findChild<WarningBannerV *>();
    ASSERT_TRUE(warning);
    warning->actionButton()->click();
    save(QStringLiteral("main-window-service-not-installed"));
}

// A launch beside a tunnel service that does not answer: the content area
// waits and the header states nothing; past the service time-out the
// service banner shows too; then the service answers.
TEST_P(MainWindowScreenshotTest, launchBesideASilentService) {
    auto &prefs = static_cast<FakeVpnPreferences &>(
        SharedInstances::install<VpnPreferences>(std::make_unique<FakeVpnPreferences>(false)));
    SharedInstances::install<SystemExtMgr>(std::make_unique<test::UnitlessSystemExtMgr>());
    store(wg(QStringLiteral("Home WireGuard")));
    store(ovpn(QStringLiteral("Office OpenVPN")));
    MainWindowMgr::shared().showMainWindow();
    ContentViewModel &model = MainWindowMgr::shared().contentView()->model();
    EXPECT_EQ(model.contentMode(), ContentViewModel::ContentMode::loading);
    save(QStringLiteral("main-window-silent-service"));

    model.vm().handleSourceError(VPNMgr::serviceNotRespondingText(), MainErrorSource::vpnMgr);
    save(QStringLiteral("main-window-silent-service-banner"));

    prefs.answered();
    model.vm().handleSourceError(std::nullopt, MainErrorSource::vpnMgr);
    EXPECT_EQ(model.contentMode(), ContentViewModel::ContentMode::list);
    save(QStringLiteral("main-window-silent-service-answered"));
}

// Keyboard focus where a reviewer can see it: a card, a card's control and
// the footer's filled button each with its ring.
TEST_P(MainWindowScreenshotTest, keyboardFocus) {
    const VPNProfile home = store(wg(QStringLiteral("Home WireGuard")));
    store(wg(QStringLiteral("Travel")));
    setStatus(home, VPNStatus::connected(QStringLiteral("home.example.net")));
    MainWindowMgr::shared().showMainWindow();
    QMainWindow *w = MainWindowMgr::shared().window();
    QApplication::setActiveWindow(w);
    drain();
    const auto cards = w->findChildren<QWidget *>(QStringLiteral("profileCard"));
    ASSERT_EQ(cards.size(), 2);
    QWidget *connect = nullptr; // the idle card's (the connected one's is hidden)
    for (QWidget *b : w->findChildren<QWidget *>(QStringLiteral("cardConnect")))
        if (b->isVisible())
            connect = b;
    const struct {
        QWidget *widget;
        const char *name;
    } stops[] = {
        {cards.first()->y() < cards.last()->y() ? cards.last() : cards.first(), "main-window-focus-card"},
        {connect, "main-window-focus-connect"},
        {w->findChild<QWidget *>(QStringLiteral("fullyQuit")), "main-window-focus-quit"},
        {w->findChild<QWidget *>(QStringLiteral("versionButton")), "main-window-focus-version"},
        {w->findChild<QWidget *>(QStringLiteral("cardDisconnect")), "main-window-focus-disconnect"},
    };
    for (const auto &stop : stops) {
        ASSERT_TRUE(stop.widget) << stop.name;
        stop.widget->setFocus(Qt::TabFocusReason);
        save(QString::fromLatin1(stop.name));
        ASSERT_TRUE(stop.widget->hasFocus()) << stop.name;
        EXPECT_GE(test::focusIndicatorContrast(stop.widget), SystemColors::controlContrast) << stop.name;
    }
}

// A connected tunnel moving data and a long error banner at once: both show,
// and the banner's cut text is readable in its tool tip.
TEST_P(MainWindowScreenshotTest, bannerOverLiveTraffic) {
    const VPNProfile home = store(wg(QStringLiteral("Home WireGuard")));
    store(wg(QStringLiteral("Travel")));
    setStatus(home, VPNStatus::connected(QStringLiteral("home.example.net")));
    MainWindowMgr::shared().showMainWindow();
    feedTraffic(home.id, 40);
    MainWindowMgr::shared().contentView()->model().vm().handleSourceError(
        QStringLiteral("Configuration invalid: line 3: PrivateKey is not a WireGuard key, and line 4: PublicKey is "
                       "not a WireGuard key either. Copy both keys again from the server's configuration, check "
                       "that nothing was cut off at the end of a line, then try the import again."),
        MainErrorSource::wireGuard);
    save(QStringLiteral("main-window-banner-traffic"));
    auto *panel = MainWindowMgr::shared().window()->findChild<LiveTrafficV *>();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isVisible()) << "the banner and the traffic panel show together";

    auto *banner = MainWindowMgr::shared().window()->findChild<ErrorBannerV *>();
    ASSERT_TRUE(banner);
    QHelpEvent tip(QEvent::ToolTip, QPoint(40, 10), banner->mapToGlobal(QPoint(40, 10)));
    QApplication::sendEvent(banner, &tip);
    drain();
    QWidget *label = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("qtooltip_label") && w->isVisible())
            label = w;
    ASSERT_TRUE(label) << "the cut banner shows its whole text on hover";
    const QString path = dir() + "/banner-tooltip" + test::schemeSuffix(GetParam()) + ".png";
    ASSERT_TRUE(label->grab().save(path)) << path.toStdString();
    // The tip follows the scheme: dark on a dark desktop, and readable.
    const QImage tipImage = label->grab().toImage();
    const QColor tipBg = test::dominantColor(tipImage, tipImage.rect());
    if (GetParam() != test::Scheme::light)
        EXPECT_LT(SystemColors::luminance(tipBg), 0.2) << tipBg.name().toStdString();
    EXPECT_TRUE(test::unreadableTexts(*label).isEmpty()) << test::unreadableTexts(*label).join('\n').toStdString();
    QToolTip::hideText();
}

// Self-hosted nodes beside profiles, with a node error in the banner.
TEST_P(MainWindowScreenshotTest, windowWithNodes) {
    store(wg(QStringLiteral("Home WireGuard")));
    const auto node = [](qint64 id, const char *name, bool online) {
        HostedNode n;
        n.id = id;
        n.name = QString::fromUtf8(name);
        n.nodeType = QStringLiteral("private");
        n.online = online ? QStringLiteral("online") : QStringLiteral("offline");
        return n;
    };
    HostedVM &hosted = MainWindowMgr::shared().hostedVM();
    ASSERT_TRUE(test::logInForTest());
    {
        // Signed in without a node service: the list shown is the one set here.
        QMutexLocker lock(&HostedPeerRegistry::shared().lock);
        HostedPeerRegistry::shared().closed = true;
    }
    hosted.setNodes({node(3, "Frankfurt VPS", true), node(7, "Home & <b>Lab</b>", true), node(12, "Old box", false)});
    hosted.handleRequestFailure(ToviAPI::ToviAPIError::reqFailed(403, QStringLiteral("node_locked")),
                                HostedErrorSource::connectTo(7), std::nullopt);
    MainWindowMgr::shared().showMainWindow();
    save(QStringLiteral("main-window-nodes"));
}

// The window as it opens on a 1366×768 screen under a desktop's top bar:
// the footer and "Fully Quit" whole inside it.
TEST_P(MainWindowScreenshotTest, defaultSizeOn1366x768) {
    for (const char *name : {"Home WireGuard", "Office", "Travel", "Backup Frankfurt", "Lab", "Parents", "Cloud"})
        store(wg(QString::fromUtf8(name)));
    MainWindowMgr::shared().showMainWindow();
    const QRect g = MainWindowMgr::fitGeometry(QRect(0, 27, 1366, 741), MainWindowMgr::frameAllowance);
    save(QStringLiteral("main-window-1366x768"), g.size());
    QMainWindow *w = MainWindowMgr::shared().window();
    auto *quit = w->findChild<QWidget *>(QStringLiteral("fullyQuit"));
    ASSERT_TRUE(quit);
    EXPECT_TRUE(w->rect().contains(QRect(quit->mapTo(w, QPoint(0, 0)), quit->size())));
    EXPECT_LE(g.height() + MainWindowMgr::frameAllowance.top() + MainWindowMgr::frameAllowance.bottom(), 741);
}

TEST_P(MainWindowScreenshotTest, emptyWindow) {
    MainWindowMgr::shared().showMainWindow();
    save(QStringLiteral("main-window-empty"));
}

TEST_P(MainWindowScreenshotTest, aboutPage) {
    store(wg(QStringLiteral("Home WireGuard")));
    MainWindowMgr::shared().showMainWindow();
    MainWindowMgr::shared().contentView()->model().setShowAbout(true);
    // Let the page's entrance finish.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 400)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    save(QStringLiteral("main-window-about"));
}

INSTANTIATE_TEST_SUITE_P(Palettes, MainWindowScreenshotTest, test::allSchemes, test::schemeTestName);

} // namespace
} // namespace tovi
