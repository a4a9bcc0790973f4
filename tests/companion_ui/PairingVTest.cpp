/*
 * Drives the pairing page by clicking its buttons and reading its labels, against the fake relay
 * and the manual clock. view() builds the page on first use, so a test prepares pairing, settings
 * and storage before its first lookup if the page is to start from them. Widgets are found by
 * object name, and the state behind them is read from the page's vm(). Status changes that depend
 * on the relay are awaited with waitUntil(). The final test reaches the page through the main
 * window instead.
 */
#include "app/AppState.h"
#include "base/AppInfo.h"
#include "companion/RelayTest.h"
#include "companion/widgets/PairingV.h"
#include "ui/main/widgets/MainWindowMgr.h"

#include "support/ScreenshotPalette.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>

using namespace tovi;
using Kind = PairingStatus::Kind;
using Response = test::FakeCompanionRelay::Response;

// Holds one page at a time. Resetting it makes the next lookup build a new one, which is how a
// test shows the page under other conditions.
class PairingVTest : public test::RelayTest {
protected:
    void SetUp() override {
        RelayTest::SetUp();
        (void)AppState::shared();
    }
    // The page uses objects that the base class takes down, so it has to go first.
    void TearDown() override {
        page.reset();
        RelayTest::TearDown();
    }
    PairingV &view() {
        if (!page) {
            // The page calls this when it wants to be closed; the tests count the calls in place
            // of a window that would close it.
            page = std::make_unique<PairingV>([this] { ++completions; });
            page->resize(560, 640);
            page->show();
        }
        return *page;
    }
    template <class W = QWidget>
    W *find(const char *name) {
        // Goes through view(), so the first lookup also builds the page. The result is null when
        // no child has that name and type.
        return view().findChild<W *>(QString::fromLatin1(name));
    }
    // Tries a label first, then a button. An unknown name gives an empty string and not a crash.
    QString text(const char *name) {
        if (auto *l = find<QLabel>(name))
            return l->text();
        if (auto *b = find<QPushButton>(name))
            return b->text();
        return {};
    }
    bool visible(const char *name) {
        QWidget *w = find(name);
        // Visibility is asked relative to the page, so a widget inside a hidden part counts as
        // hidden. find() has run by now, so the page exists.
        return w && w->isVisibleTo(page.get());
    }
    QStackedWidget *stack() { return view().findChild<QStackedWidget *>(); }
    QString shown() { return stack()->currentWidget()->objectName(); }
    // Needs the relay to answer the handshake; the QR code appears once the status reaches
    // waitingScan.
    void toQR() {
        view().vm().startPairing();
        ASSERT_TRUE(waitUntil([&] { return view().vm().status().kind == Kind::waitingScan; }));
    }
    std::unique_ptr<PairingV> page;
    int completions = 0;
};

TEST_F(PairingVTest, UnpairedForm) {
    EXPECT_EQ(shown(), "permissionForm");
    EXPECT_EQ(text("title"), "Login with Tessaron");
    EXPECT_EQ(text("subtitle"), "Choose permissions before generating a QR code");
    EXPECT_TRUE(visible("twoFARowSwitch"));
    EXPECT_TRUE(visible("cloudRowSwitch"));
    EXPECT_FALSE(visible("twoFARowConnected"));
    EXPECT_FALSE(visible("disconnectHint"));
    EXPECT_FALSE(visible("damagedNotice"));
    EXPECT_FALSE(visible("failureTitle"));
    EXPECT_EQ(text("leadingButton"), "Reset pairing identity");
    EXPECT_EQ(text("trailingButton"), "Connect");
    EXPECT_TRUE(find<QPushButton>("trailingButton")->isEnabled());
    // Both permissions start switched on. With both off there is nothing to ask for, so Connect is
    // disabled.
    find<QCheckBox>("twoFARowSwitch")->click();
    find<QCheckBox>("cloudRowSwitch")->click();
    EXPECT_FALSE(view().vm().readsTwoFA());
    EXPECT_FALSE(find<QPushButton>("trailingButton")->isEnabled());
}

TEST_F(PairingVTest, PairedWithTwoFactorAccess) {
    // Saved before the first lookup builds the page. This pairing gives 2FA access but not cloud
    // sync, so one row shows as connected and the other keeps its switch.
    crypto().saveAppPairing("A1", "V1", "N", "n", {"sso", "ap"});
    EXPECT_TRUE(visible("twoFARowConnected"));
    EXPECT_FALSE(visible("twoFARowSwitch"));
    EXPECT_TRUE(visible("disconnectHint"));
    EXPECT_EQ(text("leadingButton"), "Disconnect");
    EXPECT_EQ(text("subtitle"), "Connected");
    EXPECT_FALSE(visible("trailingButton"));
    // Asks for more than the pairing grants, so Connect returns although the device is already
    // paired.
    find<QCheckBox>("cloudRowSwitch")->click();
    EXPECT_TRUE(visible("trailingButton"));
    EXPECT_EQ(text("trailingButton"), "Connect");
    EXPECT_EQ(text("subtitle"), "Choose permissions before generating a QR code");
}

TEST_F(PairingVTest, TransientAndCorruptStorage) {
    // A locked store may become readable later, so the page offers no reset for it.
    secrets().readStatus = SecretStatus::locked;
    // A new Keychain is installed so that the changed read status takes effect. The same is done
    // below, where the page is also rebuilt.
    SharedInstances::install<Keychain>(std::make_unique<Keychain>());
    EXPECT_FALSE(visible("leadingButton"));
    page.reset();
    secrets().readStatus.reset();
    // An entry that can be read but not parsed counts as damaged, and there a reset is offered.
    secrets().put(Keychain::keychainService, "app.tovi.secrets.v1", "not json");
    SharedInstances::install<Keychain>(std::make_unique<Keychain>());
    crypto().saveAppPairing("A1", "V1", "N", "n", {"sso", "ap"});
    EXPECT_EQ(text("leadingButton"), "Reset secure storage"); // also when paired
    EXPECT_TRUE(visible("damagedNotice"));
}

TEST_F(PairingVTest, FailureOffersRetry) {
    // The server answers the handshake with status 500 and an empty body, which the page reports
    // as a connection failure.
    relay->onHandshake = [](const MsgValue::Map &) { return Response::raw(500, {}); };
    view().vm().setReadsTwoFA(false);
    find<QPushButton>("trailingButton")->click();
    ASSERT_TRUE(waitUntil([&] { return view().vm().status().kind == Kind::failed; }));
    EXPECT_EQ(shown(), "permissionForm");
    EXPECT_EQ(text("failureTitle"), "Cannot connect to server");
    EXPECT_EQ(text("failureDetail"), "Please check network and retry");
    // Now both permissions are off, which disables Connect on a fresh form. Retry stays enabled
    // all the same.
    view().vm().setSyncsAppData(false);
    EXPECT_EQ(text("trailingButton"), "Retry");
    EXPECT_TRUE(find<QPushButton>("trailingButton")->isEnabled());
}

// A build without a companion service says so where the user looks and
// offers nothing that could only fail.
TEST_F(PairingVTest, WithoutACompanionServiceThePageSaysSoAndOffersNoConnect) {
    // Removed before the first lookup, so the page is built without a service.
    defaults().remove(AppInfo::settingKey(AppInfo::Service::companion));
    EXPECT_EQ(text("subtitle"), "This build has no companion service, so signing in is off.");
    EXPECT_FALSE(visible("trailingButton"));
    EXPECT_FALSE(find<QCheckBox>("twoFARowSwitch")->isEnabled());
    EXPECT_FALSE(find<QCheckBox>("cloudRowSwitch")->isEnabled());
    // Calls the model directly, past the hidden button, to show that the model itself refuses to
    // start.
    view().vm().startPairing();
    settle();
    EXPECT_EQ(view().vm().status().kind, Kind::idle) << "no handshake, no failure to retry";
    EXPECT_TRUE(relay->handshakes.isEmpty());
    EXPECT_TRUE(appMessages().contains("[PairingVM] This build has no companion service; pairing is off"));
}

TEST_F(PairingVTest, QRContentAndClosingCancels) {
    toQR();
    EXPECT_EQ(shown(), "qrContent");
    EXPECT_EQ(text("subtitle"), "Scan QR code with Tessaron app");
    // Names both permissions because toQR() starts pairing without touching the switches.
    EXPECT_EQ(text("authorizeTitle"), "Authorize 2FA access + Authorize encrypted cloud sync");
    EXPECT_EQ(find<QLabel>("qrImage")->size(), QSize(200, 200));
    EXPECT_FALSE(find<QLabel>("qrImage")->pixmap().isNull());
    // The countdown follows the manual clock: it starts at 120 and one advanced second makes it
    // 119.
    EXPECT_EQ(text("countdown"), "120s");
    advance(1);
    EXPECT_EQ(text("countdown"), "119s");
    // Hiding the page is enough to cancel a pairing in progress; no button is involved.
    view().hide();
    EXPECT_EQ(view().vm().status().kind, Kind::idle);
}

TEST_F(PairingVTest, SuccessAndClose) {
    toQR();
    // Delivers the phone's approval as a sealed push over the relay, the route a real answer
    // takes.
    relay->sendFrame(relay->seal("app_auth_result", relay->authResult(true, true)));
    ASSERT_TRUE(waitUntil([&] { return view().vm().status().kind == Kind::success; }));
    EXPECT_EQ(shown(), "successContent");
    EXPECT_EQ(text("successTitle"), "Connected");
    EXPECT_EQ(text("subtitle"), "Choose permissions before generating a QR code");
    find<QPushButton>("closeButton")->click();
    EXPECT_EQ(completions, 1);
}

TEST_F(PairingVTest, EscapeGoesBack) {
    QApplication::setActiveWindow(&view());
    // The key goes to a child button and not to the page, so Escape has to work from wherever the
    // focus is.
    QTest::keyClick(find<QPushButton>("trailingButton"), Qt::Key_Escape);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(text("backButton"), "Back [ESC]");
}

TEST_F(PairingVTest, ResetNeedsConfirmation) {
    // The public key stands for the identity: unchanged after a cancel, different after a reset.
    const QByteArray pk = *crypto().encPk();
    find<QPushButton>("leadingButton")->click();
    QMessageBox *box = view().confirmation();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Remove the old Tovi authorization in Tessaron before resetting. Imported VPN profiles remain on this Mac.");
    ASSERT_EQ(box->buttons().size(), 2);
    // Gives the dialog time to lay out its buttons; their x positions mean nothing before that.
    QTest::qWait(20);
    // The destructive button comes first, the cancel button second.
    EXPECT_LT(box->findChild<QAbstractButton *>("destructiveButton")->x(),
              box->findChild<QAbstractButton *>("cancelConfirmation")->x());
    box->findChild<QAbstractButton *>("cancelConfirmation")->click();
    settle();
    EXPECT_EQ(*crypto().encPk(), pk);

    find<QPushButton>("leadingButton")->click();
    view().confirmation()->findChild<QAbstractButton *>("destructiveButton")->click();
    // The status is already idle before the click, so the changed key is what shows that the reset
    // has finished.
    ASSERT_TRUE(waitUntil([&] { return view().vm().status().kind == Kind::idle && *crypto().encPk() != pk; }));
}

// Saves what a reviewer looks at. Runs under xvfb-run through its own CTest
// entry, which sets TOVI_SCREENSHOT_DIR; elsewhere it has nothing to do.
TEST_F(PairingVTest, Screenshots) {
    const QString dir = qEnvironmentVariable("TOVI_SCREENSHOT_DIR");
    if (dir.isEmpty())
        GTEST_SKIP() << "screenshots are taken by the xvfb run";
    QDir().mkpath(dir);
    // Qt draws Fusion itself, so the pictures do not depend on the platform's own style.
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    const QPalette light = QApplication::style()->standardPalette();
    const QPalette dark = test::darkPalette();
    for (const auto &[name, palette] : {std::pair{QString("light"), light}, std::pair{QString("dark"), dark}}) {
        QApplication::setPalette(palette);
        // Builds a new page under each palette, so nothing is carried over from the previous
        // colours.
        page.reset();
        view();
        QTest::qWait(50);
        ASSERT_TRUE(view().grab().save(dir + "/pairing-permissions-" + name + ".png"));
        toQR();
        QTest::qWait(50);
        ASSERT_TRUE(view().grab().save(dir + "/pairing-qr-" + name + ".png"));
        // Ends the pairing, so the next round does not begin with one still running.
        view().vm().cancelPairing();
    }
    // Kept so the setting can be put back after the pictures of a build without a service.
    const QString url = defaults().value(AppInfo::settingKey(AppInfo::Service::companion)).toString();
    defaults().remove(AppInfo::settingKey(AppInfo::Service::companion));
    for (const auto &[name, palette] : {std::pair{QString("light"), light}, std::pair{QString("dark"), dark}}) {
        QApplication::setPalette(palette);
        page.reset();
        view();
        QTest::qWait(50);
        ASSERT_TRUE(view().grab().save(dir + "/pairing-no-service-" + name + ".png"));
    }
    defaults().setValue(AppInfo::settingKey(AppInfo::Service::companion), url);
    // The palette belongs to the whole application and would otherwise stay dark for what runs
    // next.
    QApplication::setPalette(light);
}

TEST_F(PairingVTest, MainWindowShowsThePageInPlaceOfItsContent) {
    MainWindowMgr &mgr = MainWindowMgr::shared();
    mgr.showMainWindow();
    // The page does not exist in the window until this click, so it is looked up afterwards.
    mgr.window()->findChild<QAbstractButton *>("loginButton")->click();
    ASSERT_TRUE(mgr.showLoginSheet());
    auto *pairing = mgr.window()->findChild<PairingV *>();
    ASSERT_TRUE(pairing);
    EXPECT_TRUE(pairing->isVisible());
    // Back must clear the manager's flag as well, or the window would go on showing the page in
    // place of its content.
    pairing->findChild<QPushButton *>("backButton")->click();
    EXPECT_FALSE(mgr.showLoginSheet());
    // The manager is shared and outlives the test, so its window is closed here.
    mgr.closeMainWindow();
}
