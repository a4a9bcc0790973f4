/*
 * Drives the main window through its shared manager and checks what a user would see: window
 * states, header text, cards, banners, sheets, pages and the footer. A typical test stores
 * profiles or sets statuses, calls showMainWindow, lets queued work run with settle, drain or
 * advance, and then reads widgets by object name or the view models behind them. The manager is
 * shared between tests, so SetUp points its hooks at fields of the running test, and TearDown
 * closes the window before the base fixture goes. Visibility is steered by changing those fields
 * and calling refreshVisibility, which keeps the results independent of the real desktop.
 */
#include "support/MainWindowFixture.h"

#include "app/AppDelegate.h"
#include "base/AppInfo.h"
#include "nodes/manage/HostedVM.h"
#include "platform/vpn/FakeVpnPreferences.h"
#include "traffic/TrafficHistory.h"
#include "traffic/TrafficPollingMgr.h"
#include "ui/main/MainWindowVisibility.h"
#include "ui/main/widgets/AppIcon.h"
#include "ui/main/widgets/Banners.h"
#include "ui/main/widgets/ConnectionListV.h"
#include "ui/main/widgets/ContentView.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/detail/widgets/AuthFormV.h"
#include "ui/detail/widgets/NodeCardV.h"
#include "ui/detail/widgets/NodeDetailV.h"
#include "ui/main/widgets/MainWindowMgr.h"
#include "vpn/VPNMgr.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QScreen>
#include <QTest>

namespace tovi {
namespace {

// Stands in for the window system: the manager asks this object whether the window is exposed and
// the application hidden, so a test decides both answers.
class MainWindowTest : public test::MainWindowFixture {
protected:
    void SetUp() override {
        MainWindowFixture::SetUp();
        mgr = &MainWindowMgr::shared();
        // The hooks capture this test and read its fields at the moment they are called. A test
        // can therefore flip exposed or hidden later without installing anything again. They are
        // set here, before a window is shown, and again for each test because they refer to the
        // current test object.
        mgr->mainVMDeps = [this] { return world.deps(); };
        mgr->host.isExposed = [this](QWidget *) { return exposed; };
        mgr->host.applicationHidden = [this] { return hidden; };
    }
    void TearDown() override {
        // Work queued by the test runs first, while its window still exists. The second drain runs
        // what the close itself posted, before the base fixture is torn down.
        drain();
        // Also runs after a test that has closed the window itself, so closing twice in a row must
        // stay harmless.
        MainWindowMgr::shared().closeMainWindow();
        drain();
        MainWindowFixture::TearDown();
    }
    // Replaces the fan-out with one that records its calls.
    void recordFanOut() {
        // All five callbacks append to one list, so a comparison checks the order between them as
        // well as their arguments. A bool is written as 1 or 0: polling with v true and tick false
        // gives "polling 1 0".
        MainWindowVisibilityFanout f;
        f.hosted = [this](bool v) { calls << QStringLiteral("hosted %1").arg(v); };
        f.polling = [this](bool v, bool tick) { calls << QStringLiteral("polling %1 %2").arg(v).arg(tick); };
        f.duration = [this](bool v) { calls << QStringLiteral("duration %1").arg(v); };
        f.history = [this](bool v) { calls << QStringLiteral("history %1").arg(v); };
        f.stopHistory = [this] { calls << QStringLiteral("stop"); };
        mgr->visibilityOverride = f;
    }
    // Usable only while a window is open, since the pointer is dereferenced unchecked. The
    // reference belongs to the current window; fetch it again after a close and a new show.
    ContentView &view() { return *mgr->contentView(); }
    // A companion service in the settings (nothing answers there).
    void offerCompanion() {
        // Both keys are the same 32 bytes, written as base64 text of 44 characters.
        const QString key = QString::fromLatin1(QByteArray(32, '\x01').toBase64());
        defaults().setValue(AppInfo::settingKey(AppInfo::Service::companion), QStringLiteral("https://127.0.0.1:1/v3"));
        defaults().setValue(AppInfo::settingKey(AppInfo::Service::companionSignKey), key);
        defaults().setValue(AppInfo::settingKey(AppInfo::Service::companionBoxKey), key);
    }
    // Settles before it looks, so a line still waiting in the queue is found. The answer does not
    // tell when the line was written: an equal line from an earlier step matches too.
    bool logged(const QString &line) {
        settle();
        return appMessages().contains(line);
    }

    MainWindowMgr *mgr = nullptr;
    // With these two defaults a shown window counts as visible; changing either one is enough to
    // make it occluded.
    bool exposed = true;
    bool hidden = false;
    QStringList calls;
};

// ---- window manager

TEST_F(MainWindowTest, ShowCloseShowBuildsANewWindowAroundTheSameModels) {
    // Taken before the first window exists: the hosted model belongs to the manager, not to the
    // window. The address is compared again after the second show, and the node set here must
    // still be there.
    HostedVM *hosted = &mgr->hostedVM();
    hosted->setNodes({HostedNode{.id = 1, .name = QStringLiteral("n"), .nodeType = QStringLiteral("private")}});
    mgr->showMainWindow();
    EXPECT_TRUE(logged(QStringLiteral("[MainWindowMgr] Main window created and shown")));
    // A QPointer becomes null when its object is destroyed, which is what the check after the
    // close relies on. A plain pointer would dangle and could prove nothing.
    QPointer<QMainWindow> first = mgr->window();
    EXPECT_EQ(mgr->state(), MainWindowState::visible);
    mgr->showMainWindow();
    EXPECT_TRUE(logged(QStringLiteral("[MainWindowMgr] Main window brought to front")));
    EXPECT_EQ(mgr->window(), first.data());

    mgr->closeMainWindow();
    // The manager lets go of the window at once, while the object itself lives on until its
    // deferred deletion is delivered.
    EXPECT_FALSE(mgr->window());
    EXPECT_EQ(mgr->state(), MainWindowState::closed);
    EXPECT_TRUE(logged(QStringLiteral("[MainWindowMgr] Main window closed; switching to accessory mode")));
    settle();
    // Deferred deletions wait for control to return to an event loop, which does not happen inside
    // a test body, so they are delivered by hand.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first) << "closing destroys the window";

    mgr->showMainWindow();
    EXPECT_NE(mgr->window(), nullptr);
    EXPECT_EQ(&mgr->hostedVM(), hosted);
    EXPECT_EQ(mgr->hostedVM().nodes().size(), 1);
}

TEST_F(MainWindowTest, TheWindowStartsAtItsIdealSizeWithinTheScreen) {
    mgr->showMainWindow();
    const QSize size = mgr->window()->size();
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    // The upper bound is the larger of the screen and the minimum side, because on a very small
    // screen the minimum wins and the window may exceed it.
    EXPECT_LE(size.width(), std::max(avail.width(), MainWindowMgr::minimumSide));
    EXPECT_LE(size.height(), std::max(avail.height(), MainWindowMgr::minimumSide));
    // Suppose the ideal width were 900 and the minimum 400. A screen 700 wide then gives min(900,
    // max(700, 400)) = 700, one 2000 wide gives 900, and one 300 wide gives 400.
    EXPECT_EQ(size.width(), std::min(MainWindowMgr::idealWidth, std::max(avail.width(), MainWindowMgr::minimumSide)));
    EXPECT_GE(size.height(), MainWindowMgr::minimumSide);
}

TEST_F(MainWindowTest, VisibilityIsFannedOutInOrder) {
    recordFanOut();
    mgr->showMainWindow();
    // Showing may fan out more than once on the way to visible, so only the last four calls are
    // compared. The size check keeps the start index from going negative.
    ASSERT_GE(calls.size(), 4);
    EXPECT_EQ(calls.mid(calls.size() - 4), (QStringList{"hosted 1", "polling 1 1", "duration 1", "history 1"}));
    calls.clear();
    exposed = false; // covered or on another workspace
    mgr->refreshVisibility();
    // Compared as a whole list this time: one refresh must produce exactly one round. The second
    // polling argument stays 1 for a refresh and is 0 only in the round sent by closing.
    EXPECT_EQ(calls, (QStringList{"hosted 0", "polling 0 1", "duration 0", "history 0"}));
    EXPECT_EQ(mgr->state(), MainWindowState::occluded);
    // Exposed goes back to true so that hidden is the only reason left for the occluded state.
    exposed = true;
    hidden = true;
    mgr->refreshVisibility();
    EXPECT_EQ(mgr->state(), MainWindowState::occluded);
    hidden = false;
    mgr->window()->showMinimized();
    settle();
    EXPECT_EQ(mgr->state(), MainWindowState::occluded);
    mgr->showMainWindow();
    EXPECT_EQ(mgr->state(), MainWindowState::visible);
    calls.clear();
    mgr->closeMainWindow();
    // Closing sends the same round as hiding, in the same order, and adds the stop at the end. The
    // history is thus told that it is hidden before it is stopped.
    EXPECT_EQ(calls, (QStringList{"hosted 0", "polling 0 0", "duration 0", "history 0", "stop"}));
}

TEST_F(MainWindowTest, TheSharedFanOutStopsWindowWorkWhileNobodySees) {
    // No recording fan-out is installed here, so the manager's own one runs and its four receivers
    // are read directly.
    mgr->showMainWindow();
    EXPECT_TRUE(mgr->hostedVM().windowVisible());
    EXPECT_TRUE(TrafficPollingMgr::shared().windowVisible);
    EXPECT_TRUE(MainWindowVisibility::shared().isVisible());
    EXPECT_EQ(mgr->trafficHistory().state(), TrafficHistory::State::running);
    exposed = false;
    mgr->refreshVisibility();
    EXPECT_FALSE(mgr->hostedVM().windowVisible());
    EXPECT_FALSE(TrafficPollingMgr::shared().windowVisible);
    EXPECT_FALSE(MainWindowVisibility::shared().isVisible());
    // Hiding only pauses the history, so it can go on when the window returns. Closing stops it,
    // as checked below.
    EXPECT_EQ(mgr->trafficHistory().state(), TrafficHistory::State::paused);
    exposed = true;
    // This flag lives in the hosted model, which outlives the window. Were it not cleared on
    // closing, the next window would start with the sheet requested.
    mgr->hostedVM().setShowDeploySheet(true);
    mgr->closeMainWindow();
    EXPECT_EQ(mgr->trafficHistory().state(), TrafficHistory::State::stopped);
    EXPECT_FALSE(mgr->hostedVM().showDeploySheet());
}

TEST_F(MainWindowTest, AnAboutRequestIsPostedThreeTimesAndOpensThePageOnce) {
    mgr->showMainWindow();
    QList<QUuid> posted;
    QObject::connect(mgr, &MainWindowMgr::toviShowAbout, mgr, [&](const QUuid &id) { posted << id; });
    int opened = 0;
    // Adds one for each page change that finds About showing. A repeated request that announced
    // the page again would raise the total to 2.
    QObject::connect(&view().model(), &ContentViewModel::pagesChanged, mgr, [&] { opened += view().model().showAbout(); });
    const QUuid id = QUuid::createUuid();
    // The 2 asks for two repeats after the first post, which makes three in all. The requests with
    // 0 further down have no repeats and act before the call returns, so those checks need no
    // waiting.
    mgr->postShowAbout(id, 2);
    advance(0.05);
    advance(0.05);
    advance(0.05);
    settle();
    EXPECT_EQ(posted, (QList<QUuid>{id, id, id}));
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(view().currentPage()->objectName(), QStringLiteral("aboutPage"));
    // The page is closed by hand first. Otherwise it would still be showing and the check could
    // not tell whether the known id was ignored.
    view().model().setShowAbout(false);
    mgr->postShowAbout(id, 0);
    EXPECT_FALSE(view().model().showAbout()) << "a request id acts once";
    // A null id is not treated as already seen, so this request works even though an earlier one
    // has been handled.
    mgr->postShowAbout(QUuid(), 0);
    EXPECT_TRUE(view().model().showAbout()) << "a request without id always opens it";
}

// The app's own icon, with no theme providing one: the header, the About
// page's title and the window itself carry it.
TEST_F(MainWindowTest, TheAppIconShowsInTheHeaderTheAboutTitleAndTheWindow) {
    const QIcon icon = appIcon();
    ASSERT_FALSE(icon.isNull()) << "the built-in copy loads";
    const QImage small = icon.pixmap(16, 16).toImage();
    // QIcon may return a pixmap smaller than the size asked for, so the width is checked before
    // fixed pixel positions are read.
    ASSERT_EQ(small.width(), 16);
    EXPECT_EQ(qAlpha(small.pixel(0, 0)), 0) << "rounded corners";
    // Alpha runs from 0 to 255, so above 200 means the centre is close to opaque, while the corner
    // must be fully transparent.
    EXPECT_GT(qAlpha(small.pixel(8, 8)), 200);
    mgr->showMainWindow();
    settle();
    EXPECT_FALSE(mgr->window()->windowIcon().isNull());
    auto *header = mgr->window()->findChild<QLabel *>(QStringLiteral("appIcon"));
    ASSERT_TRUE(header);
    EXPECT_FALSE(header->pixmap().isNull());
    view().model().setShowAbout(true);
    settle();
    // The header's label has the same object name, so the search starts from the current page.
    // Starting from the window could find the header's icon again.
    auto *about = view().currentPage()->findChild<QLabel *>(QStringLiteral("appIcon"));
    ASSERT_TRUE(about);
    EXPECT_FALSE(about->pixmap().isNull());
}

TEST_F(MainWindowTest, TheSummaryNamesTheWindowStateAndCounts) {
    // Only the start is compared, since the chart value that follows is not fixed by this test.
    // The summary must also work before a window has been opened.
    EXPECT_TRUE(mgr->diagSummary().startsWith(QStringLiteral("window=closed nodes=0 profiles=0 conns=0 connected=0 chart=")));
    store(wg("a"));
    mgr->showMainWindow();
    EXPECT_TRUE(mgr->diagSummary().startsWith(QStringLiteral("window=visible nodes=0 profiles=1 ")));
}

// ---- content

TEST_F(MainWindowTest, HeaderStatusFollowsTheConnections) {
    const VPNProfile a = store(wg("a")), b = store(wg("b")), c = store(wg("c"));
    mgr->showMainWindow();
    EXPECT_EQ(view().statusLabel()->text(), QStringLiteral("Disconnected"));
    for (const VPNProfile &p : {a, b, c})
        setStatus(p, VPNStatus::connected(QStringLiteral("s")));
    settle();
    EXPECT_EQ(view().statusLabel()->text(), QStringLiteral("3 Connected"));
    EXPECT_EQ(ContentViewModel::statusColor(*app), ContentViewModel::StatusHue::green);
    // The connections are removed so that the error set next is the only one the header has to
    // report.
    for (const VPNProfile &p : {a, b, c})
        app->removeConn(p.id);
    setStatus(a, VPNStatus::error(QStringLiteral("handshake failed")));
    settle();
    EXPECT_EQ(view().statusLabel()->text(), QStringLiteral("Error: handshake failed"));
    EXPECT_EQ(ContentViewModel::statusColor(*app), ContentViewModel::StatusHue::red);

    // A stop the tunnel service has not confirmed is not shown as done.
    setStatus(b, VPNStatus::disconnecting());
    // The first profile is still in error at this point, so the check also shows that a disconnect
    // in progress takes precedence over an error, in text and in colour.
    settle();
    EXPECT_EQ(view().statusLabel()->text(), QStringLiteral("Disconnecting..."));
    EXPECT_EQ(ContentViewModel::statusColor(*app), ContentViewModel::StatusHue::yellow);
}

TEST_F(MainWindowTest, HeaderSaysNoReplyWhileNoConnectedServerHasAnswered) {
    const VPNProfile a = store(wg("a")), b = store(wg("b"));
    mgr->showMainWindow();
    setStatus(a, VPNStatus::connected(QStringLiteral("a")));
    // The header counts connected servers that answer. Here that is 0 of 1, which gives the
    // message; with b added it is 1 of 2 and reads "Connected" without a number; once the flag is
    // cleared it is 2 of 2 and reads "2 Connected".
    app->setConnNoReply(a.id, true);
    settle();
    EXPECT_EQ(view().statusLabel()->text(), QStringLiteral("No reply from the server"));
    EXPECT_EQ(ContentViewModel::statusColor(*app), ContentViewModel::StatusHue::green) << "the colour stays";
    // One that answers is what the header counts.
    setStatus(b, VPNStatus::connected(QStringLiteral("b")));
    settle();
    EXPECT_EQ(view().statusLabel()->text(), QStringLiteral("Connected"));
    app->setConnNoReply(a.id, false);
    settle();
    EXPECT_EQ(view().statusLabel()->text(), QStringLiteral("2 Connected"));
}

TEST_F(MainWindowTest, SignedOutWithOnlyBuiltInAndHostedProfilesShowsTheEmptyState) {
    VPNProfile builtIn = wg("built-in");
    // Two profiles are stored, yet the list must look empty: while signed out, neither a built-in
    // profile nor one with a hostedNodeId counts as an entry to show.
    builtIn.isBuiltIn = true;
    VPNProfile hosted = wg("hosted");
    hosted.hostedNodeId = 3;
    store(builtIn);
    store(hosted);
    // Needed for the Login part: without a companion service the button is disabled, and click()
    // on a disabled button does nothing.
    offerCompanion();
    mgr->showMainWindow();
    settle();
    ConnectionListV *list = view().connectionList();
    ASSERT_TRUE(list->showsEmptyState());
    auto *import = list->findChild<QAbstractButton *>(QStringLiteral("emptyImport"));
    auto *login = list->findChild<QAbstractButton *>(QStringLiteral("emptyLogin"));
    ASSERT_TRUE(import && login);
    EXPECT_EQ(import->text(), QStringLiteral("Import Configuration"));
    EXPECT_EQ(login->text(), QStringLiteral("Login"));
    EXPECT_TRUE(login->isVisible());
    login->click();
    EXPECT_TRUE(view().model().showLoginSheet());
    EXPECT_FALSE(mgr->window()->findChild<QAbstractButton *>(QStringLiteral("loginButton"))->isVisible())
        << "no header Login while the pairing page is open";
}

// A build without a companion service cannot sign in: both Login buttons
// say why and lead nowhere.
TEST_F(MainWindowTest, WithoutACompanionServiceBothLoginButtonsSaySoAndOpenNothing) {
    // offerCompanion is not called, and no profile is stored, so the list is in its empty state
    // and its own Login button exists beside the header's.
    mgr->showMainWindow();
    settle();
    const QString why = QStringLiteral("This build has no companion service, so signing in is off.");
    auto *header = mgr->window()->findChild<QAbstractButton *>(QStringLiteral("loginButton"));
    auto *empty = view().connectionList()->findChild<QAbstractButton *>(QStringLiteral("emptyLogin"));
    ASSERT_TRUE(header && empty);
    for (QAbstractButton *b : {header, empty}) {
        EXPECT_TRUE(b->isVisible()) << b->objectName().toStdString();
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
        EXPECT_EQ(b->toolTip(), why) << b->objectName().toStdString();
        // Sends real mouse events to the button, which must not reach a handler while it is
        // disabled.
        QTest::mouseClick(b, Qt::LeftButton);
    }
    EXPECT_FALSE(view().model().showLoginSheet());
}

TEST_F(MainWindowTest, CardsFollowTheSortOrderAndATrafficTickBuildsNone) {
    const VPNProfile idle = store(wg("Idle")), up = store(wg("Up")), busy = store(wg("Busy"));
    // Gives Idle an activity time, yet it comes last at first: connection state ranks before
    // activity, with connected ahead of connecting and connecting ahead of the rest. The settings
    // key ends in the upper-case id without braces, the same form the card ids use.
    defaults().setValue(AppState::profileActivityPrefix + idle.id.toString(QUuid::WithoutBraces).toUpper(), 500.0);
    setStatus(up, VPNStatus::connected(QStringLiteral("s")));
    setStatus(busy, VPNStatus::connecting());
    mgr->showMainWindow();
    settle();
    ConnectionRowsV *rows = view().connectionList()->rows();
    auto id = [](const VPNProfile &p) { return QStringLiteral("profile-") + p.id.toString(QUuid::WithoutBraces).toUpper(); };
    EXPECT_EQ(rows->builtIds(), (QStringList{id(up), id(busy), id(idle)}));
    // cardsBuilt is a running total, so an unchanged number also rules out a card that was thrown
    // away and built again.
    const int built = rows->cardsBuilt();
    app->setConnTraffic(up.id, VPNTraffic{1000, 2000});
    app->setConnTraffic(busy.id, VPNTraffic{10, 20});
    settle();
    EXPECT_EQ(rows->cardsBuilt(), built);
    // Connecting moves the card (newest activity first among the connected)
    // without rebuilding it.
    QWidget *idleCard = rows->card(id(idle));
    setStatus(idle, VPNStatus::connected(QStringLiteral("s")));
    settle();
    EXPECT_EQ(rows->builtIds(), (QStringList{id(idle), id(up), id(busy)}));
    EXPECT_EQ(rows->card(id(idle)), idleCard);
    EXPECT_EQ(rows->cardsBuilt(), built);
}

TEST_F(MainWindowTest, CardsAreBuiltAsTheyScrollIntoView) {
    // Numbers are padded to three digits, P000 to P199, so that sorting by name and by number
    // gives the same order.
    for (int i = 0; i < 200; ++i)
        store(wg(QStringLiteral("P%1").arg(i, 3, 10, QLatin1Char('0'))));
    mgr->showMainWindow();
    settle();
    ConnectionRowsV *rows = view().connectionList()->rows();
    // How many cards fit depends on the window's height, so the test only sets bounds: some, but
    // not all 200.
    const int first = rows->cardsBuilt();
    EXPECT_GT(first, 0);
    EXPECT_LT(first, 200);
    auto *scroll = view().connectionList()->findChild<QScrollArea *>(QStringLiteral("listScroll"));
    // Jumps straight to the end. Cards in the skipped middle never come into view and must stay
    // unbuilt, which is why the total remains below 200.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    settle();
    EXPECT_GT(rows->cardsBuilt(), first);
    EXPECT_LT(rows->cardsBuilt(), 200);
}

TEST_F(MainWindowTest, TheServiceMessageIsAWarningWithAnActionAndOthersAreDismissibleErrors) {
    mgr->showMainWindow();
    MainVM &vm = view().model().vm();
    vm.handleSourceError(VPNMgr::serviceNotRespondingText(), MainErrorSource::vpnMgr);
    settle();
    auto warnings = mgr->window()->findChildren<WarningBannerV *>();
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_EQ(warnings.first()->messageLabel()->text(), VPNMgr::serviceNotRespondingText());
    EXPECT_FALSE(warnings.first()->actionButton()->text().isEmpty());
    EXPECT_TRUE(mgr->window()->findChildren<ErrorBannerV *>().isEmpty());

    // The tags check that the text is carried as it stands: the banner must hand back the same
    // characters it was given.
    vm.handleSourceError(QStringLiteral("<b>Handshake</b> failed"), MainErrorSource::wireGuard);
    settle();
    auto errors = mgr->window()->findChildren<ErrorBannerV *>();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors.first()->msg(), QStringLiteral("<b>Handshake</b> failed"));
    errors.first()->closeButton()->click();
    settle();
    EXPECT_FALSE(vm.errorMsg());
    // Two errors have been handled, so the last generation is 2. Dismissing clears the message but
    // does not set the count back, so a later error cannot reuse an earlier number.
    EXPECT_EQ(vm.bannerError.lastIssuedGen, 2) << "dismissal keeps the generations";
}

TEST_F(MainWindowTest, EveryTunnelServiceProblemIsOneWarningThatSaysWhatToDo) {
    mgr->showMainWindow();
    MainVM &vm = view().model().vm();
    // A service text, and whether its warning offers a button to act on.
    struct Case {
        QString text;
        bool action;
    };
    for (const Case &c : {Case{VPNMgr::serviceNotRespondingText(), true}, Case{VPNMgr::serviceNotPermittedText(), false}}) {
        // The source is wireGuard here, while the test above sends the first text from vpnMgr.
        // Both give a warning, so the text decides the kind of banner, not who reported it.
        vm.handleSourceError(c.text, MainErrorSource::wireGuard);
        settle();
        // The banners replaced go with their deferred deletion.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const QList<WarningBannerV *> shown = mgr->window()->findChildren<WarningBannerV *>();
        ASSERT_EQ(shown.size(), 1) << c.text.toStdString();
        EXPECT_EQ(shown.first()->messageLabel()->text(), c.text);
        // isVisibleTo asks whether the button would show along with the window, so the result does
        // not depend on the window itself being on screen.
        EXPECT_EQ(shown.first()->actionButton()->isVisibleTo(mgr->window()), c.action) << c.text.toStdString();
        EXPECT_TRUE(mgr->window()->findChildren<ErrorBannerV *>().isEmpty());
    }
    // A permission answer that came too late is a failed connect of a
    // service that answers: an error to dismiss, with nothing to start.
    vm.handleSourceError(VPNMgr::permissionTimedOutText(), MainErrorSource::wireGuard);
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(mgr->window()->findChildren<WarningBannerV *>().isEmpty());
    const QList<ErrorBannerV *> errors = mgr->window()->findChildren<ErrorBannerV *>();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors.first()->msg(), VPNMgr::permissionTimedOutText());
}

// Launched beside a tunnel service that has not answered yet: the content
// area waits, and no service banner shows before the service time-out brings
// one; a self-contained install not activated shows its banner once the
// service state is known.
TEST_F(MainWindowTest, NothingIsClaimedBeforeTheTunnelServiceFirstAnswers) {
    // Both instances are replaced before the window is shown, so that it starts out against them.
    // The false makes the preferences begin unanswered. Ownership passes to SharedInstances, and
    // the reference is kept only to trigger the answer later.
    auto &prefs = static_cast<FakeVpnPreferences &>(
        SharedInstances::install<VpnPreferences>(std::make_unique<FakeVpnPreferences>(false)));
    SharedInstances::install<SystemExtMgr>(std::make_unique<SystemExtMgr>(true));
    mgr->showMainWindow();
    settle();
    EXPECT_EQ(view().model().contentMode(), ContentViewModel::ContentMode::loading);
    EXPECT_TRUE(view().model().banners().isEmpty());
    EXPECT_TRUE(mgr->window()->findChildren<WarningBannerV *>().isEmpty());

    // This is the only change between the two halves of the test, so the switch from loading to
    // list and the arrival of the banner both depend on the answer.
    prefs.answered();
    settle();
    EXPECT_EQ(view().model().contentMode(), ContentViewModel::ContentMode::list);
    const auto banners = view().model().banners();
    ASSERT_EQ(banners.size(), 1);
    EXPECT_EQ(banners.first().kind, ContentViewModel::Banner::Kind::systemExtension);
    EXPECT_EQ(mgr->window()->findChildren<WarningBannerV *>().size(), 1);
}

TEST_F(MainWindowTest, StartTunnelServiceShowsWhatItDidInTheBanner) {
    SharedInstances::install<SystemExtMgr>(std::make_unique<test::UnitlessSystemExtMgr>());
    mgr->showMainWindow();
    view().model().vm().handleSourceError(VPNMgr::serviceNotRespondingText(), MainErrorSource::vpnMgr);
    settle();
    // Looked up anew on each use, because the click below replaces the banner and a stored pointer
    // would be left dangling.
    auto warning = [&] { return mgr->window()->findChild<WarningBannerV *>(); };
    ASSERT_TRUE(warning() && warning()->detailLabel());
    const QString guidance = SystemExtMgr::shared().approvalGuidance();
    EXPECT_EQ(warning()->detailLabel()->text(), guidance);
    warning()->actionButton()->click();
    settle();
    // The replaced banner remains a child of the window until it is deleted, and findChild could
    // return it with the old text.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(warning() && warning()->detailLabel());
    // The outcome of the attempt is put in front of the guidance, which stays in place so the user
    // still knows what to do next.
    EXPECT_EQ(warning()->detailLabel()->text(),
              "The tunnel service is not installed as a system service. " + guidance);
}

TEST_F(MainWindowTest, TheCredentialSheetIsWindowModalAndCancelClosesThePrompt) {
    const VPNProfile p = store(ovpn("Office"));
    mgr->showMainWindow();
    MainVM &vm = view().model().vm();
    vm.select(p);
    // For this profile connect stops to ask for credentials first; the sheet appears only after
    // the queued work has run.
    vm.connect();
    drain();
    QDialog *sheet = view().openSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(sheet->findChild<AuthFormV *>());
    sheet->findChild<QAbstractButton *>(QStringLiteral("authCancel"))->click();
    settle();
    EXPECT_FALSE(vm.showAuthSheet());
    EXPECT_FALSE(view().openSheet());
    // Cancelling must end the attempt: no connection request has reached the world's record.
    EXPECT_TRUE(world.connects.isEmpty());
}

TEST_F(MainWindowTest, SigningOutClosesOnlyTheDetailPagesThatNeedASession) {
    mgr->showMainWindow();
    ContentViewModel &m = view().model();
    // Neither profile in this test is stored. The detail page works from the value it is given, so
    // the flags on that value decide whether it needs a session.
    VPNProfile builtIn = wg("built-in");
    builtIn.isBuiltIn = true;
    m.openProfileDetail(builtIn);
    m.handleLoginChange(false);
    EXPECT_FALSE(m.showProfileDetail());
    EXPECT_EQ(view().currentPage()->objectName(), QStringLiteral("listPage"));
    const VPNProfile imported = wg("imported");
    m.openProfileDetail(imported);
    // Handled like the sign-out above, but this profile is neither built in nor hosted, so its
    // page stays open.
    m.handleLoginChange(false);
    EXPECT_TRUE(m.showProfileDetail());
    EXPECT_EQ(view().currentPage()->objectName(), QStringLiteral("profileDetail"));
    m.openNodeDetail(HostedNode{.id = 5, .name = QStringLiteral("n"), .nodeType = QStringLiteral("private")});
    m.handleLoginChange(false);
    EXPECT_FALSE(m.showNodeDetail());
    m.showAboutPage();
    EXPECT_FALSE(m.showProfileDetail()) << "About closes the detail pages";
}

TEST_F(MainWindowTest, TheFooterSwitchesLaunchAtLoginAndConfirmsTheFullQuit) {
    int quits = 0;
    // Replaces the real quit with a counter; otherwise confirming the box would go on to quit for
    // real.
    mgr->fullQuit = [&] { ++quits; };
    mgr->showMainWindow();
    auto *toggle = mgr->window()->findChild<HoverToggle *>(QStringLiteral("launchAtLogin"));
    ASSERT_TRUE(toggle);
    EXPECT_FALSE(toggle->isChecked());
    // The first click turns the switch on and registers, the second turns it off and unregisters,
    // so each count ends at 1.
    toggle->click();
    toggle->click();
    EXPECT_EQ(loginItems->registerCalls, 1);
    EXPECT_EQ(loginItems->unregisterCalls, 1);

    // Presses the footer's quit button and then answers the box with the button of the given text.
    // The box must open without blocking, because it is looked up only after the click has
    // returned.
    auto pressQuit = [&](const QString &button) {
        mgr->window()->findChild<QAbstractButton *>(QStringLiteral("fullyQuit"))->click();
        settle();
        auto *box = mgr->window()->findChild<QMessageBox *>(QStringLiteral("quitConfirm"));
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(),
                  QStringLiteral("Are you sure you want to fully quit Tovi? VPN connections will be disconnected."));
        for (QAbstractButton *b : box->buttons())
            if (b->text() == button)
                b->click();
        settle();
    };
    // Cancel comes first, while the shared flag is still false. After a confirmed quit the flag is
    // true and could no longer show that Cancel leaves it alone.
    pressQuit(QStringLiteral("Cancel"));
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(QuitFlags::shared().fullQuitRequested);
    pressQuit(QStringLiteral("Quit"));
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(QuitFlags::shared().fullQuitRequested);
}

TEST_F(MainWindowTest, AFailedRegistrationLeavesTheSwitchOnUntilTheWindowIsRebuilt) {
    // Makes the registration fail with "permission denied".
    loginItems->failWithErrno = EACCES;
    mgr->showMainWindow();
    auto *toggle = mgr->window()->findChild<HoverToggle *>(QStringLiteral("launchAtLogin"));
    toggle->click();
    EXPECT_TRUE(toggle->isChecked());
    mgr->closeMainWindow();
    mgr->showMainWindow();
    // The new window reads the actual registration, which never succeeded, so the switch is off.
    // It has to be searched for again because the earlier one belonged to the closed window.
    EXPECT_FALSE(mgr->window()->findChild<HoverToggle *>(QStringLiteral("launchAtLogin"))->isChecked());
}

} // namespace
} // namespace tovi

namespace tovi {
namespace {

TEST_F(MainWindowTest, TheAccountPanelShowsTheVaultCloudSyncAndTwoFactorEntries) {
    // Set before the panel opens, since its first load takes the entries from here.
    world.entries = {{QStringLiteral("a"), QStringLiteral("GitHub"), QStringLiteral("")},
                     {QStringLiteral("b"), QStringLiteral("Mail"), QStringLiteral("ACME")}};
    mgr->showMainWindow();
    ContentViewModel &m = view().model();
    m.setShowMyInfo(true);
    // The entries are loaded by queued work, so the panel is read only after a drain.
    drain();
    EXPECT_EQ(view().currentContent()->objectName(), QStringLiteral("accountPanel"));
    EXPECT_EQ(view().findChild<QLabel *>(QStringLiteral("vaultId"))->text(), QStringLiteral("-"));
    EXPECT_EQ(view().findChild<QLabel *>(QStringLiteral("cloudStatus"))->text(), QStringLiteral("Disconnected"));
    EXPECT_EQ(view().findChild<QAbstractButton *>(QStringLiteral("cloudButton"))->text(), QStringLiteral("Connect"));
    EXPECT_EQ(world.refreshes, 1) << "the block loads when it comes on screen";
    const auto rows = view().findChildren<QWidget *>(QStringLiteral("twoFAEntry"));
    ASSERT_EQ(rows.size(), 2);
    // The issuer label is left out altogether for this row, not merely blank, while the second row
    // wraps its issuer in parentheses.
    EXPECT_FALSE(rows[0]->findChild<QLabel *>(QStringLiteral("entryIssuer"))) << "an empty issuer shows no parentheses";
    EXPECT_EQ(rows[1]->findChild<QLabel *>(QStringLiteral("entryIssuer"))->text(), QStringLiteral("(ACME)"));

    world.entries.clear();
    // The source is emptied first, so the second load has to replace the two rows with the
    // placeholder, and the refresh count goes from 1 to 2.
    view().findChild<QAbstractButton *>(QStringLiteral("twoFARefresh"))->click();
    drain();
    EXPECT_EQ(world.refreshes, 2);
    EXPECT_TRUE(view().findChild<QLabel *>(QStringLiteral("noEntries")));

    view().findChild<QAbstractButton *>(QStringLiteral("copyVaultId"))->click();
    view().findChild<QAbstractButton *>(QStringLiteral("cloudButton"))->click();
    // The panel and the pairing page are not open together: Connect closes the one as it opens the
    // other.
    EXPECT_FALSE(m.showMyInfo());
    EXPECT_TRUE(m.showLoginSheet()) << "Connect opens the pairing page";
}

} // namespace
} // namespace tovi
