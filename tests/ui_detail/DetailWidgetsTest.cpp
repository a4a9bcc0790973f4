/*
 * Drives the profile card, credential form, credential panel, profile page and deploy sheet as
 * real widgets, with simulated clicks and keys, and reads back what they show. The view models get
 * their dependencies from a fake world that records connects, while connection states are put into
 * the shared AppState, which the widgets follow. Work may pass through the thread pool and the
 * event loop, so tests call settle or drain between an action and its check. Delays pass when a
 * test advances the clock.
 */
#include "DetailFixtures.h"
#include "support/ContrastCheck.h"
#include "support/FakeMainVMDeps.h"
#include "support/ToviTest.h"

#include "app/AppState.h"
#include "fakes/RecordingConnectSeams.h"
#include "platform/MotionPreference.h"
#include "storage/ProfileStorage.h"
#include "ui/detail/widgets/AuthFormV.h"
#include "ui/detail/widgets/AuthPanelWindow.h"
#include "ui/detail/widgets/DeploySheetV.h"
#include "ui/detail/widgets/ElidedLabel.h"
#include "ui/detail/widgets/ProfileCardV.h"
#include "ui/detail/widgets/ProfileDetailV.h"
#include "ui/main/MainVM.h"
#include "ui/main/widgets/Banners.h"
#include "ui/main/widgets/ConnTrafficText.h"
#include "ui/main/widgets/HoverStyles.h"
#include "vpn/VPNMgr.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QStackedWidget>
#include <QTest>
#include <QThreadPool>

namespace tovi {
namespace {

class DetailWidgetsTest : public test::ToviTest {
protected:
    // The fake motion preference goes in after the base set-up and before the model and any widget
    // exist, so that none of them starts with another one.
    void SetUp() override {
        ToviTest::SetUp();
        SharedInstances::install<MotionPreference>(std::make_unique<FakeMotionPreference>());
        vm = std::make_unique<MainVM>(world.deps());
    }
    // Queued work is finished while the model still exists; then the model goes, and the shared
    // instances it may use are left to the base class last.
    void TearDown() override {
        drain();
        vm.reset();
        ToviTest::TearDown();
    }
    // waitForDone ends the pool's jobs and settle lets their results reach the main thread, where
    // they may start new jobs. Five rounds cover chains of that length; a test with a longer chain
    // needs another drain.
    static void drain() {
        for (int i = 0; i < 5; ++i) {
            QThreadPool::globalInstance()->waitForDone();
            settle();
        }
    }
    // Clicks the centre unless a point is given. QPoint(0, 0) counts as null, so the exact top
    // left corner cannot be asked for; use a point such as (5, 5).
    static void click(QWidget *w, QPoint at = {}) {
        QTest::mouseClick(w, Qt::LeftButton, {}, at.isNull() ? w->rect().center() : at);
    }
    static void key(QWidget *w, Qt::Key k) { QTest::keyClick(w, k); }
    // Declared before vm and so destroyed after it, since the model is built on this world's
    // dependencies.
    test::FakeMainVMWorld world;
    std::unique_ptr<MainVM> vm;
};

// ---- profile card

TEST_F(DetailWidgetsTest, CardBodyTapsAndTheControlDoesNot) {
    const VPNProfile p = test::wireGuardProfile(QStringLiteral("Home"));
    int taps = 0;
    ProfileCardV card(p, *vm, AppState::shared(), [&] { ++taps; });
    card.resize(420, ProfileCardV::rowHeight);
    card.show();
    settle();
    // One click near the corner and one in the middle, at x = 210 of 420: the whole body has to
    // react, not just its texts.
    click(&card, QPoint(5, 5));
    click(&card, QPoint(card.width() / 2, card.height() / 2));
    EXPECT_EQ(taps, 2);
    auto *connect = card.findChild<QAbstractButton *>(QStringLiteral("cardConnect"));
    ASSERT_TRUE(connect && connect->isVisible());
    click(connect);
    drain();
    // Still 2: the button keeps its click to itself and does not pass it on to the card, which
    // would open the profile as well as connect it.
    EXPECT_EQ(taps, 2);
    ASSERT_EQ(world.connects.size(), 1);
    EXPECT_EQ(world.connects.at(0).first.id, p.id);
}

// Takes one card through four states in a row, so each step also proves that the control of the
// step before has gone or changed.
TEST_F(DetailWidgetsTest, CardControlFollowsTheRecordAndStopsTheTunnel) {
    const VPNProfile p = test::wireGuardProfile(QStringLiteral("Home"));
    int taps = 0;
    ProfileCardV card(p, *vm, AppState::shared(), [&] { ++taps; });
    QStringList stopped;
    // Notes each stop by profile name, so the clicks on Cancel and Disconnect can be counted.
    card.model().disconnectHook = [&](const VPNProfile &pr) { stopped << pr.name; };
    card.resize(420, ProfileCardV::rowHeight);
    card.show();
    // A null control stands for a state in which the card shows no button.
    struct Step {
        VPNStatus status;
        const char *control;
    };
    // A stop the tunnel service has not confirmed offers no control at all.
    const QList<Step> steps{{VPNStatus::connecting(), "cardCancel"},
                            {VPNStatus::connected(QStringLiteral("s")), "cardDisconnect"},
                            {VPNStatus::disconnecting(), nullptr},
                            {VPNStatus::error(QStringLiteral("x")), "cardConnect"}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.control ? s.control : "none");
        test::setConn(p, s.status);
        settle();
        // Collects the visible buttons only, because the card keeps the hidden ones as children
        // too.
        const QList<QAbstractButton *> shown = [&] {
            QList<QAbstractButton *> out;
            for (QAbstractButton *b : card.findChildren<QAbstractButton *>())
                if (b->isVisible())
                    out << b;
            return out;
        }();
        auto *line = card.findChild<QLabel *>(QStringLiteral("cardDisconnecting"));
        ASSERT_TRUE(line);
        EXPECT_EQ(line->isVisible(), !s.control);
        if (!s.control) {
            EXPECT_TRUE(shown.isEmpty());
            EXPECT_EQ(line->text(), "Disconnecting...");
            continue;
        }
        // findChild also finds hidden widgets, so finding the button proves little without the
        // visibility check.
        auto *b = card.findChild<QAbstractButton *>(QLatin1String(s.control));
        ASSERT_TRUE(b);
        EXPECT_TRUE(b->isVisible());
        // The Connect button of the error step is only looked at; a click on it would be a connect
        // and not a stop.
        if (QLatin1String(s.control) != QLatin1String("cardConnect")) {
            click(b);
            // The list grows over the steps: one stop after Cancel in the connecting step, two
            // after Disconnect in the connected step.
            EXPECT_EQ(stopped.size(), s.status.is(VPNStatus::Kind::connecting) ? 1 : 2);
        }
    }
    EXPECT_EQ(taps, 0);
}

TEST_F(DetailWidgetsTest, CardShowsOutsideTextVerbatimAndUpdatesInPlace) {
    // Name and address hold tags and an entity. A QLabel left to detect the format itself could
    // render them, so plain text has to be set explicitly.
    VPNProfile p = test::wireGuardProfile(QStringLiteral("<b>Lab</b> & Co"));
    p.serverAddress = QStringLiteral("<i>host</i>&amp;:51820");
    ProfileCardV card(p, *vm, AppState::shared(), [] {});
    card.resize(420, ProfileCardV::rowHeight);
    card.show();
    auto *name = card.findChild<ElidedLabel *>(QStringLiteral("cardName"));
    auto *address = card.findChild<ElidedLabel *>(QStringLiteral("cardAddress"));
    ASSERT_TRUE(name && address);
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    // Compares the full text, as the visible one may be shortened to fit the card.
    EXPECT_EQ(name->fullText(), p.name);
    EXPECT_EQ(address->fullText(), p.serverAddress);
    test::setConn(p, VPNStatus::connecting());
    AppState::shared().appendProgressMsg(QStringLiteral("Step <1> & 2"), p.id);
    settle();
    auto *progress = card.findChild<ElidedLabel *>(QStringLiteral("cardProgress"));
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->fullText(), QStringLiteral("Step <1> & 2"));
    EXPECT_EQ(progress->textFormat(), Qt::PlainText);
    p.name = QStringLiteral("Renamed");
    card.setProfile(p);
    EXPECT_EQ(name->fullText(), QStringLiteral("Renamed"));
    // The card must change its label and not build a new one, or pointers to it, like the one held
    // here, would go stale.
    EXPECT_EQ(card.findChild<ElidedLabel *>(QStringLiteral("cardName")), name) << "the same label, updated";
}

// Guards the cost of a traffic update: forty cards listen to the same AppState, and one tunnel's
// counters must not make the other thirty-nine update.
TEST_F(DetailWidgetsTest, ATrafficTickChangesOnlyTheConnectedCardsTraffic) {
    QList<VPNProfile> profiles;
    std::vector<std::unique_ptr<ProfileCardV>> cards;
    for (int i = 0; i < 40; ++i) {
        profiles << test::wireGuardProfile(QStringLiteral("P%1").arg(i));
        cards.push_back(std::make_unique<ProfileCardV>(profiles.last(), *vm, AppState::shared(), [] {}));
    }
    test::setConn(profiles[7], VPNStatus::connected(QStringLiteral("s")));
    AppState::shared().setConnTraffic(profiles[7].id, {1 << 10, 1 << 10});
    settle();
    // Taken after settle, so updates from building the cards and from the first counters are not
    // counted.
    QList<int> before;
    for (const auto &c : cards)
        before << c->updatesApplied();
    // Raises the first counter from 1024 to 1048576 and leaves the second. The check follows
    // without settle, so the card has to apply the change within this call.
    AppState::shared().setConnTraffic(profiles[7].id, {1 << 20, 1 << 10});
    for (int i = 0; i < int(cards.size()); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cards[i]->updatesApplied() - before[i], i == 7 ? 1 : 0);
    }
    auto *traffic = cards[7]->findChild<ConnTrafficText *>(QStringLiteral("cardTraffic"));
    EXPECT_EQ(traffic->parts().size(), 2);
}

// ---- credential form

TEST_F(DetailWidgetsTest, FormFocusesTheFirstEmptyFieldAfterItsDelay) {
    const VPNProfile p = test::openVPNProfile(QStringLiteral("Office"));
    vm->select(p);
    vm->connect();
    drain();
    // With the user name filled in, the password is the first empty field and the one that should
    // get the focus.
    vm->authUsername = QStringLiteral("ann"); // remembered
    vm->notifyAuthFieldsChanged();
    AuthFormV form(*vm);
    form.show();
    // A widget only holds the keyboard focus in the active window, so the form is made active
    // before its focus is checked.
    QApplication::setActiveWindow(&form);
    settle();
    // Nothing has the focus until the delay has run out on the test's clock; the advance below
    // covers it exactly.
    EXPECT_FALSE(form.focusedField());
    advance(AuthFormV::focusDelay);
    settle();
    EXPECT_EQ(form.focusedField(), AuthFormV::Field::pswd);
}

// The form is destroyed at the end of the inner block while its focus job is still waiting.
// Advancing the clock would then let a job that outlived the form reach into deleted fields.
TEST_F(DetailWidgetsTest, FocusJobOfAClosedFormNeverRuns) {
    const VPNProfile p = test::openVPNProfile(QStringLiteral("Office"));
    vm->select(p);
    vm->connect();
    drain();
    {
        AuthFormV form(*vm);
        form.show();
        settle();
    }
    advance(AuthFormV::focusDelay); // must not crash
    settle();
}

// A QDialog answers an unhandled Return by pressing its default button. The form sits in a dialog
// here to show that Return stays with the field: it moves on from the user name and submits from
// the password, once.
TEST_F(DetailWidgetsTest, ReturnInAFieldRunsOnlyTheFieldSubmit) {
    const VPNProfile p = test::openVPNProfile(QStringLiteral("Office"));
    vm->select(p);
    vm->connect();
    drain();
    QDialog sheet;
    auto *form = new AuthFormV(*vm, &sheet);
    int accepted = 0;
    QObject::connect(&sheet, &QDialog::accepted, [&] { ++accepted; });
    sheet.show();
    QApplication::setActiveWindow(&sheet);
    QTest::keyClicks(form->field(AuthFormV::Field::username), QStringLiteral("ann"));
    form->field(AuthFormV::Field::username)->setFocus();
    key(form->field(AuthFormV::Field::username), Qt::Key_Return);
    drain();
    // Return in the user name field with the password still empty must not connect; it hands the
    // focus on.
    EXPECT_TRUE(world.connects.isEmpty());
    EXPECT_EQ(form->focusedField(), AuthFormV::Field::pswd);
    QTest::keyClicks(form->field(AuthFormV::Field::pswd), QStringLiteral("pw"));
    key(form->field(AuthFormV::Field::pswd), Qt::Key_Return);
    drain();
    ASSERT_EQ(world.connects.size(), 1);
    EXPECT_EQ(world.connects.at(0).second->pswd, QStringLiteral("pw"));
    // The dialog never saw the key: had Return reached it too, one press could have submitted
    // twice.
    EXPECT_EQ(accepted, 0);
}

// Cancelling has to clear the typed password in the model as well as in the field, so that it does
// not turn up again when the form is next opened.
TEST_F(DetailWidgetsTest, EscapeCancelsTheForm) {
    const VPNProfile p = test::openVPNProfile(QStringLiteral("Office"));
    vm->select(p);
    vm->connect();
    drain();
    AuthFormV form(*vm);
    form.show();
    QTest::keyClicks(form.field(AuthFormV::Field::pswd), QStringLiteral("typed"));
    key(form.field(AuthFormV::Field::pswd), Qt::Key_Escape);
    EXPECT_FALSE(vm->showAuthSheet());
    EXPECT_TRUE(vm->authPswd.isEmpty());
    EXPECT_TRUE(form.field(AuthFormV::Field::pswd)->text().isEmpty());
}

// The profile is made without a login, so there is nothing to type and the submit button has to be
// enabled from the start.
TEST_F(DetailWidgetsTest, CertificateModeShowsOnlyTheHeaderAndButtons) {
    vm->select(test::openVPNProfile(QStringLiteral("Cert"), {}, false));
    AuthFormV form(*vm);
    form.show();
    settle();
    // The blocks exist in every mode and are only hidden, which is why they can be looked up by
    // name here.
    for (const char *name : {"usernameBlock", "passwordBlock", "pinBlock", "twoFABlock", "otpBlock"})
        EXPECT_FALSE(form.findChild<QWidget *>(QLatin1String(name))->isVisible()) << name;
    EXPECT_TRUE(form.findChild<QAbstractButton *>(QStringLiteral("authSubmit"))->isEnabled());
    EXPECT_EQ(form.width(), AuthFormV::formWidth);
}

// ---- credential panel window

TEST_F(DetailWidgetsTest, PanelWindowIsAFittedStaysOnTopWindowWithTheErrorAboveTheForm) {
    auto hostOwned = std::make_unique<AuthPanelWindowHost>();
    // The manager takes the host over, so a plain pointer is kept to reach the windows; it stays
    // valid as long as mgr does.
    AuthPanelWindowHost *host = hostOwned.get();
    // With the service not ready, showing the panel sets an error, which gives the banner
    // something to show.
    world.extensionReady = false;
    // The panel gets a view model of its own on the same fake world; the fixture's vm takes no
    // part.
    AuthPanelMgr mgr(std::move(hostOwned), std::make_unique<MainVM>(world.deps()));
    mgr.show(test::openVPNProfile(QStringLiteral("Office")));
    drain();
    AuthPanelV *w = host->window(*mgr.panel());
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->windowTitle(), QStringLiteral("VPN Authentication"));
    EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(w->width(), AuthFormV::formWidth);
    ASSERT_TRUE(w->errorBanner()->isVisible());
    EXPECT_FALSE(w->errorBanner()->msg().isEmpty());
    // The user closes the window.
    QPointer<AuthPanelV> guard(w);
    w->close();
    drain();
    // Closing the window has to reach the manager too, or it would go on holding a panel that no
    // longer has a window.
    EXPECT_FALSE(mgr.panel());
    // The QPointer turns null when the window is deleted, so this tells a window that is gone from
    // one that is just hidden.
    EXPECT_FALSE(guard);
}

// From the tray while the tunnel service is away: the panel says so and
// offers no form whose input would be dropped; dismissing the message
// closes it.
TEST_F(DetailWidgetsTest, PanelWhileTheServiceIsAwayShowsItsTextWithoutTheForm) {
    auto hostOwned = std::make_unique<AuthPanelWindowHost>();
    AuthPanelWindowHost *host = hostOwned.get();
    world.extensionReady = false;
    AuthPanelMgr mgr(std::move(hostOwned), std::make_unique<MainVM>(world.deps()));
    mgr.show(test::openVPNProfile(QStringLiteral("Office")));
    drain();
    QPointer<AuthPanelV> w = host->window(*mgr.panel());
    ASSERT_TRUE(w);
    EXPECT_EQ(w->errorBanner()->msg(), VPNMgr::serviceNotRespondingText());
    EXPECT_FALSE(w->form()->isVisible());
    EXPECT_EQ(w->width(), AuthFormV::formWidth);
    // With no form behind it, the message is all the panel has, so closing the banner ends the
    // panel and deletes its window.
    click(w->errorBanner()->closeButton());
    drain();
    EXPECT_FALSE(w);
    EXPECT_FALSE(mgr.panel());
    EXPECT_TRUE(world.connects.isEmpty());

    // With the service back, the same tray click opens the form.
    world.extensionReady = true;
    // The same manager is used again, which proves that the dismissed panel left nothing behind
    // that blocks the next one.
    mgr.show(test::openVPNProfile(QStringLiteral("Office")));
    drain();
    QPointer<AuthPanelV> again = host->window(*mgr.panel());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->form()->isVisible());
    EXPECT_FALSE(again->errorBanner()->isVisible());
}

// A submit has two results to check: the panel and its window are gone, and exactly one connect
// has reached the fake world. The first alone would also hold for a cancel.
TEST_F(DetailWidgetsTest, ASubmitInThePanelClosesItsWindow) {
    auto hostOwned = std::make_unique<AuthPanelWindowHost>();
    AuthPanelWindowHost *host = hostOwned.get();
    AuthPanelMgr mgr(std::move(hostOwned), std::make_unique<MainVM>(world.deps()));
    mgr.show(test::openVPNProfile(QStringLiteral("Office")));
    drain();
    QPointer<AuthPanelV> w = host->window(*mgr.panel());
    QTest::keyClicks(w->form()->field(AuthFormV::Field::username), QStringLiteral("ann"));
    QTest::keyClicks(w->form()->field(AuthFormV::Field::pswd), QStringLiteral("pw"));
    click(w->form()->findChild<QAbstractButton *>(QStringLiteral("authSubmit")));
    drain();
    EXPECT_FALSE(mgr.panel());
    EXPECT_FALSE(w);
    EXPECT_EQ(world.connects.size(), 1);
}

// ---- profile page

TEST_F(DetailWidgetsTest, PageEscapeSavesAndClosesButNotWhileASheetIsOpenOrForAnotherWindow) {
    const VPNProfile p = test::wireGuardProfile(QStringLiteral("Home"));
    ASSERT_TRUE(ProfileStorage::shared().addOrUpdate(p));
    QWidget window;
    int closes = 0;
    // The page belongs to the window, which deletes it. It lies inside a parent so that sheets can
    // open over that window.
    auto *page = new ProfileDetailV([&] { ++closes; }, *vm, AppState::shared(), p, &window);
    window.resize(480, 600);
    window.show();
    page->comeOnScreen();
    auto *name = page->findChild<QLineEdit *>(QStringLiteral("detailName"));
    // Typed at the end of the loaded name, which makes it "Home 2" and gives the later Escape
    // something to save.
    QTest::keyClicks(name, QStringLiteral(" 2"));
    EXPECT_TRUE(page->model().hasChanges());

    // A sheet over the window (the credential sheet opened from the page).
    auto *sheet = new QDialog(&window);
    sheet->setWindowModality(Qt::WindowModal);
    auto *field = new QLineEdit(sheet);
    sheet->show();
    // The sheet's own field gets the key. The page watches for Escape as well, so it has to tell
    // that a sheet is open and leave the key alone.
    key(field, Qt::Key_Escape);
    EXPECT_EQ(closes, 0);
    EXPECT_FALSE(sheet->isVisible()) << "the sheet took its own Escape";
    // Storage still holds the old name: the Escape neither closed the page nor saved its edit.
    EXPECT_EQ(ProfileStorage::shared().profile(p.id)->name, QStringLiteral("Home"));
    // Removed before the next part, so that only the foreign window, and not an open sheet, can be
    // what keeps the page open there.
    delete sheet;

    // Another window of the app.
    QWidget other;
    auto *otherField = new QLineEdit(&other);
    other.show();
    key(otherField, Qt::Key_Escape);
    EXPECT_EQ(closes, 0);

    // Now the key comes from the page's own field with nothing over the window, so the same Escape
    // saves and then closes.
    key(name, Qt::Key_Escape);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(ProfileStorage::shared().profile(p.id)->name, QStringLiteral("Home 2"));
}

// The order matters: the save comes first and the page closes only if it succeeds, so rejected
// input stays on screen to be corrected.
TEST_F(DetailWidgetsTest, PageEscapeWithAFailingSaveKeepsThePageWithTheBanner) {
    const VPNProfile p = test::wireGuardProfile(QStringLiteral("Home"));
    ASSERT_TRUE(ProfileStorage::shared().addOrUpdate(p));
    int closes = 0;
    ProfileDetailV page([&] { ++closes; }, *vm, AppState::shared(), p);
    page.resize(480, 600);
    page.show();
    auto *server = page.findChild<QLineEdit *>(QStringLiteral("detailServer"));
    // Selects the old address so that the typing replaces it and does not add to it.
    server->selectAll();
    QTest::keyClicks(server, QStringLiteral("not an address"));
    key(server, Qt::Key_Escape);
    EXPECT_EQ(closes, 0);
    auto *banner = page.findChild<ErrorBannerV *>(QStringLiteral("saveError"));
    ASSERT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->msg(), QStringLiteral("Configuration invalid"));
}

// Only the first showing loads the fields from the profile. Loading them again on each show would
// throw away unsaved typing whenever the window is restored.
TEST_F(DetailWidgetsTest, PageFieldsLoadWhenPutUpNotOnAWindowRestore) {
    const VPNProfile p = test::wireGuardProfile(QStringLiteral("Home"));
    ProfileDetailV page([] {}, *vm, AppState::shared(), p);
    page.show();
    auto *name = page.findChild<QLineEdit *>(QStringLiteral("detailName"));
    EXPECT_EQ(name->text(), QStringLiteral("Home"));
    QTest::keyClicks(name, QStringLiteral("X"));
    page.hide();
    page.show(); // minimise and restore
    // "HomeX" and not "Home": the edit has outlived hiding and showing.
    EXPECT_EQ(name->text(), QStringLiteral("HomeX"));
    EXPECT_TRUE(page.hasKeyMonitor());
    page.hide();
    // The monitor goes when the page is hidden, so an unseen page cannot react to Escape.
    EXPECT_FALSE(page.hasKeyMonitor());
}

// Until the tunnel service confirms a stop, the page shows it and offers no
// Connect for a tunnel that may still carry traffic.
TEST_F(DetailWidgetsTest, PageOffersNoConnectUntilTheStopIsConfirmed) {
    const VPNProfile p = test::wireGuardProfile(QStringLiteral("Home"));
    ASSERT_TRUE(ProfileStorage::shared().addOrUpdate(p));
    ProfileDetailV page([] {}, *vm, AppState::shared(), p);
    page.resize(480, 600);
    page.show();
    auto *connect = page.findChild<QAbstractButton *>(QStringLiteral("detailConnect"));
    ASSERT_TRUE(connect);
    // Searches by text and visibility, since the line may sit in any label of the page.
    auto disconnectingShown = [&] {
        for (QLabel *l : page.findChildren<QLabel *>())
            if (l->isVisible() && l->text() == QStringLiteral("Disconnecting..."))
                return true;
        return false;
    };
    test::setConn(p, VPNStatus::connected(QStringLiteral("s")));
    // Set straight after the connected state, without settle between them, so the page has to end
    // up with the later of the two.
    test::setConn(p, VPNStatus::disconnecting());
    settle();
    EXPECT_FALSE(connect->isVisible());
    EXPECT_TRUE(disconnectingShown());
    // Connect comes back only with this confirmation.
    test::setConn(p, VPNStatus::disconnected());
    settle();
    EXPECT_TRUE(connect->isVisible());
    EXPECT_FALSE(disconnectingShown());
}

// The two-factor picker names the chosen entry, or shows nothing: never its id.
TEST_F(DetailWidgetsTest, TheTwoFactorPickerShowsTheEntrysNameOrNothing) {
    ASSERT_TRUE(test::logInForTest());
    VPNProfile p = test::openVPNProfile(QStringLiteral("Office"), QStringLiteral("otp"));
    p.twoFAFileId = QStringLiteral("entry-7f3a");
    QList<TwoFAEntry> entries;
    ProfileDetailModel::Deps deps;
    // Takes one second of the test's clock, so the list counts as loading until the advance(1)
    // below. The lambda captures nothing, as captures of a coroutine lambda are gone once the
    // lambda object is.
    deps.refreshTwoFA = [](bool) -> QCoro::Task<void> { co_await Clock::shared().sleep(1); };
    // Reads the local list by reference, so each case can set its own entries before its page is
    // built.
    deps.twoFAEntries = [&] { return entries; };
    struct Case {
        const char *what;
        QList<TwoFAEntry> entries;
        QString shown;
    };
    const QList<Case> cases{
        {"listed", {{QStringLiteral("entry-7f3a"), QStringLiteral("Work"), QStringLiteral("ACME")}}, QStringLiteral("Work (ACME)")},
        {"deleted meanwhile", {{QStringLiteral("other"), QStringLiteral("Mail"), std::nullopt}}, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        entries = c.entries;
        ProfileDetailV page([] {}, *vm, AppState::shared(), p, deps);
        page.comeOnScreen();
        page.show();
        settle();
        auto *picker = page.findChild<QComboBox *>(QStringLiteral("detailTwoFA"));
        ASSERT_TRUE(picker && picker->isVisible());
        // Before the list is there the name is unknown, and the picker must stay blank and not
        // fall back on the stored id.
        EXPECT_EQ(picker->currentText(), QString()) << "while the list loads";
        advance(1);
        drain();
        EXPECT_EQ(picker->currentText(), c.shown);
        // Looks at each item and not just the current one, since a raw id must not be on offer in
        // the open list either.
        for (int i = 0; i < picker->count(); ++i)
            EXPECT_NE(picker->itemText(i), p.twoFAFileId);
    }
}

// A connecting row keeps its server address whole; the progress lines take
// the room that is left, not a fixed 120 px.
TEST_F(DetailWidgetsTest, AConnectingRowKeepsItsAddressAndWidensItsProgressLines) {
    const VPNProfile p = test::openVPNProfile(QStringLiteral("Office"));
    // The connecting state and its progress text are in place before the card is built, so the
    // card has to pick them up from AppState at once.
    test::setConn(p, VPNStatus::connecting());
    AppState::shared().appendProgressMsg(QStringLiteral("Resolving vpn.example and waiting for the server"), p.id);
    ProfileCardV card(p, *vm, AppState::shared(), [] {});
    card.resize(400, ProfileCardV::rowHeight); // a narrow window
    card.show();
    settle();
    auto *address = card.findChild<ElidedLabel *>(QStringLiteral("cardAddress"));
    ASSERT_TRUE(address);
    // Here text() and not fullText(): the check is that the address is really drawn whole at a
    // width of 400.
    EXPECT_EQ(address->text(), QStringLiteral("vpn.example:1194"));
    card.resize(560, ProfileCardV::rowHeight);
    settle();
    const auto lines = card.findChildren<ElidedLabel *>(QStringLiteral("cardProgress"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_GT(lines.first()->width(), 120);
}

// The page below the header stays put whatever the connection control shows.
TEST_F(DetailWidgetsTest, TheProfilePageHeaderKeepsOneHeight) {
    const VPNProfile p = test::wireGuardProfile(QStringLiteral("Home"));
    ProfileDetailV page([] {}, *vm, AppState::shared(), p);
    page.resize(480, 600);
    page.comeOnScreen();
    page.show();
    settle();
    auto *control = page.findChild<QStackedWidget *>(QStringLiteral("detailControl"));
    QWidget *box = page.findChild<QWidget *>(QStringLiteral("detailsBox"));
    ASSERT_TRUE(control && box);
    // Measured in page coordinates, so that a shift shows whichever layout above the box has
    // caused it.
    const int top = box->mapTo(&page, QPoint(0, 0)).y();
    for (int i = 0; i < control->count(); ++i) {
        // Switches the stack directly, which covers each of its pages without having to bring
        // about the connection state behind it.
        control->setCurrentIndex(i);
        settle();
        EXPECT_EQ(box->mapTo(&page, QPoint(0, 0)).y(), top) << "control page " << i;
    }
}

// Tab reaches every control of the profile page and the credential form,
// and each shows where the focus is.
TEST_F(DetailWidgetsTest, EveryStopOfThePageAndTheFormShowsItsFocus) {
    ASSERT_TRUE(test::logInForTest());
    world.entries = {{QStringLiteral("f1"), QStringLiteral("Work"), QStringLiteral("ACME")}};
    // This mode asks for a code and a PIN besides the login, so the page and the form have more
    // fields for the focus to visit.
    VPNProfile p = test::openVPNProfile(QStringLiteral("Office"), QStringLiteral("otp_pin"));
    auto expectRings = [](QWidget &window, const char *what) {
        const QList<QPointer<QWidget>> stops = test::tabStops(window);
        // Keeps the test from passing on nothing: with no stops found, the list of faint ones
        // would be empty as well.
        EXPECT_GE(stops.size(), 4) << what;
        const QStringList faint = test::stopsWithoutVisibleFocus(stops);
        EXPECT_TRUE(faint.isEmpty()) << what << ":\n" << faint.join('\n').toStdString();
    };
    {
        // The inner block destroys this window before the form opens, so the two do not compete
        // for the active window.
        QWidget window;
        auto *page = new ProfileDetailV([] {}, *vm, AppState::shared(), p, &window);
        page->comeOnScreen();
        window.resize(480, 700);
        window.show();
        QApplication::setActiveWindow(&window);
        drain();
        expectRings(window, "profile page");
    }
    {
        vm->select(p);
        vm->connect();
        drain();
        AuthFormV form(*vm);
        form.show();
        QApplication::setActiveWindow(&form);
        drain();
        expectRings(form, "credential form");
    }
}

// ---- deploy sheet

// Without a command the sheet says only that it has none to show.
TEST_F(DetailWidgetsTest, TheDeploySheetWithoutAWebSiteOffersNoStepsToRun) {
    struct Case {
        QString command;
        bool steps;
    };
    // Each case checks both texts, one present and the other absent, so a sheet that showed both
    // would fail as well.
    for (const Case &c : {Case{QStringLiteral("curl -fsSL https://t.test/setup | bash"), true}, Case{QString(), false}}) {
        DeploySheetV sheet([] {}, nullptr, c.command);
        QStringList texts;
        // Takes all labels without asking for visibility, since the sheet is never shown in this
        // test and none of them would count as visible.
        for (QLabel *l : sheet.findChildren<QLabel *>())
            texts << l->text();
        const QString all = texts.join('\n');
        EXPECT_EQ(all.contains(QStringLiteral("Run the command")), c.steps) << all.toStdString();
        EXPECT_EQ(all.contains(QStringLiteral("names no web site")), !c.steps) << all.toStdString();
    }
}

TEST_F(DetailWidgetsTest, DeploySheetEscapeRejectsAndDismisses) {
    int dismissed = 0;
    QWidget window;
    window.show();
    auto *sheet = new DeploySheetV([&] { ++dismissed; }, nullptr, QStringLiteral("curl -fsSL https://t.test/setup | bash"),
                                   &window);
    sheet->setWindowModality(Qt::WindowModal);
    // open() returns at once, whereas exec() would hold the test in its own event loop before the
    // key could be sent.
    sheet->open();
    key(sheet, Qt::Key_Escape);
    // Exactly once: closing by Escape must not report the dismissal a second time as the sheet
    // hides.
    EXPECT_EQ(dismissed, 1);
    EXPECT_FALSE(sheet->isVisible());
    auto *copy = sheet->findChild<QAbstractButton *>(QStringLiteral("copyVeskId"));
    EXPECT_FALSE(copy->isEnabled());
}

} // namespace
} // namespace tovi
