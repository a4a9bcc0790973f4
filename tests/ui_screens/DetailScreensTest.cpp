/*
 * Draws the profile cards, profile pages, credential forms, sign-in panel and deploy sheet once
 * per palette and saves each as a picture whose texts are checked for contrast. A test first
 * brings the view model, AppState or the fake world into the state to be shown, then builds the
 * widget and hands it to save(). Where a state is reached through background work, drain() runs
 * before the picture is taken.
 */
#include "DetailScreenFixture.h"

#include "../ui_detail_core/DetailFixtures.h"
#include "app/AppState.h"
#include "fakes/RecordingConnectSeams.h"
#include "platform/Clipboard.h"
#include "storage/ProfileStorage.h"
#include "ui/detail/widgets/AuthFormV.h"
#include "ui/detail/widgets/AuthPanelWindow.h"
#include "ui/detail/widgets/DeploySheetV.h"
#include "ui/detail/widgets/ProfileCardV.h"
#include "ui/detail/widgets/ProfileDetailV.h"
#include "ui/main/MainVM.h"
#include "ui/main/widgets/Banners.h"

#include <QFrame>
#include <QHelpEvent>
#include <QToolTip>
#include <QVBoxLayout>

namespace tovi {
namespace {

class DetailScreens : public test::DetailScreenFixture {
protected:
    void SetUp() override {
        DetailScreenFixture::SetUp();
        // Put in place before the view model and any widget exist, so that copying in a test goes
        // to the fake.
        SharedInstances::install<Clipboard>(std::make_unique<FakeClipboard>());
        vm = std::make_unique<MainVM>(world.deps());
    }
    void TearDown() override {
        // Background work is finished while the view model still exists; the view model then goes
        // before the base class takes down the shared state.
        drain();
        vm.reset();
        DetailScreenFixture::TearDown();
    }
    // Connecting is what raises the credential prompt; the forms built afterwards draw the state
    // this leaves in the view model.
    void openPrompt(const VPNProfile &p) {
        vm->select(p);
        vm->connect();
        drain();
    }
    // Declared before vm, which is built from its dependencies, so it is destroyed after it.
    test::FakeMainVMWorld world;
    std::unique_ptr<MainVM> vm;
};

TEST_P(DetailScreens, profileCards) {
    // The names and messages here hold &, < and >, so the pictures show whether such characters
    // are drawn as plain text.
    VPNProfile idle = test::wireGuardProfile(QStringLiteral("Home <Router> & NAS"), QStringLiteral("10.0.0.0/8"));
    VPNProfile busy = test::openVPNProfile(QStringLiteral("Office"));
    VPNProfile up = test::wireGuardProfile(QStringLiteral("Frankfurt – a rather long profile name that needs eliding"));
    VPNProfile err = test::openVPNProfile(QStringLiteral("Old server"), {}, false);
    test::setConn(busy, VPNStatus::connecting());
    AppState::shared().appendProgressMsg(QStringLiteral("Resolving vpn.example"), busy.id);
    AppState::shared().appendProgressMsg(QStringLiteral("TLS handshake & <auth>"), busy.id);
    // The clock goes back 3725 seconds for the connect and then forward again. The card thus shows
    // a connection 1 hour, 2 minutes and 5 seconds old, and the wall time is back at its fixed
    // value.
    clock().setNow(clock().now().addSecs(-3725));
    test::setConn(up, VPNStatus::connected(QStringLiteral("fra")));
    clock().setNow(clock().now().addSecs(3725));
    // Shifting by 20 multiplies by 1024 * 1024, so the counters stand at 734 MiB and 41 MiB.
    AppState::shared().setConnTraffic(up.id, {quint64(734) << 20, quint64(41) << 20});
    test::setConn(err, VPNStatus::error(QStringLiteral("Authentication failed")));
    QWidget host;
    host.resize(440, 1);
    auto *col = new QVBoxLayout(&host);
    col->setContentsMargins(8, 8, 8, 8);
    col->setSpacing(0);
    bool first = true;
    for (const VPNProfile &p : {idle, busy, up, err}) {
        // A line goes before every card but the first, which makes three lines for four cards.
        if (!first) {
            auto *line = new QFrame(&host);
            line->setFrameShape(QFrame::HLine);
            line->setForegroundRole(QPalette::Mid);
            col->addWidget(line);
        }
        first = false;
        auto *card = new ProfileCardV(p, *vm, AppState::shared(), [] {}, &host);
        card->setFixedHeight(ProfileCardV::rowHeight);
        col->addWidget(card);
    }
    // The host started one pixel high; its size is now taken from the cards in the layout.
    host.adjustSize();
    save(host, QStringLiteral("profile-cards"));
}

TEST_P(DetailScreens, profilePageWireGuard) {
    const VPNProfile p = test::wireGuardProfile(QStringLiteral("Home"));
    test::setConn(p, VPNStatus::connected(QStringLiteral("home")));
    ProfileDetailV page([] {}, *vm, AppState::shared(), p);
    page.resize(480, 520);
    page.comeOnScreen();
    save(page, QStringLiteral("profile-page-wireguard"));
    // The same page is kept, so the second picture shows how it follows a status change while on
    // screen.
    test::setConn(p, VPNStatus::disconnecting());
    save(page, QStringLiteral("profile-page-disconnecting"));
}

TEST_P(DetailScreens, profilePageOpenVPN) {
    ASSERT_TRUE(test::logInForTest());
    world.entries = {{QStringLiteral("f1"), QStringLiteral("Work VPN"), QStringLiteral("ACME")}};
    VPNProfile p = test::openVPNProfile(QStringLiteral("Office"), QStringLiteral("otp_pin"));
    // Matches the id of the entry above, which lets the page find the linked two-factor entry.
    p.twoFAFileId = QStringLiteral("f1");
    ASSERT_TRUE(ProfileStorage::shared().addOrUpdate(p));
    ProfileDetailModel::Deps deps;
    // The refresh ends at once and changes nothing; the entries come straight from the fake world.
    deps.refreshTwoFA = [](bool) -> QCoro::Task<void> { co_return; };
    deps.twoFAEntries = [this] { return world.entries; };
    ProfileDetailV page([] {}, *vm, AppState::shared(), p, deps);
    page.resize(480, 640);
    page.comeOnScreen();
    drain();
    page.model().setEditName(QStringLiteral("Office (new)"));
    // The space makes this no valid host name, so the picture is taken after a save was tried with
    // bad input.
    page.model().setEditServerAddr(QStringLiteral("bad address"));
    page.model().save();
    save(page, QStringLiteral("profile-page-openvpn"));
}

TEST_P(DetailScreens, credentialForms) {
    ASSERT_TRUE(test::logInForTest());
    world.loggedIn = true;
    world.entries = {{QStringLiteral("f1"), QStringLiteral("Work VPN"), QStringLiteral("ACME")}};
    struct Case {
        // Serves as the trace label, as part of the picture's file name and as the key for the
        // special steps in the loop.
        const char *name;
        VPNProfile profile;
        bool fetching;
    };
    VPNProfile otpPin = test::openVPNProfile(QStringLiteral("Office"), QStringLiteral("otp_pin"));
    otpPin.twoFAFileId = QStringLiteral("f1");
    const QList<Case> cases{
        {"password", test::openVPNProfile(QStringLiteral("Office & <Lab>")), false},
        {"otp-pin", otpPin, false},
        {"otp-pin-fetching", otpPin, true},
        {"pin", test::openVPNProfile(QStringLiteral("Token"), QStringLiteral("pin")), false},
        {"otp", test::openVPNProfile(QStringLiteral("Codes"), QStringLiteral("otp")), false},
        {"certificate", test::openVPNProfile(QStringLiteral("Cert only"), {}, false), false},
    };
    // The test never advances the clock, so a code fetch is still running when the form is drawn,
    // unless the case cancels it.
    world.codeDelay = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        openPrompt(c.profile);
        if (QLatin1String(c.name) == QLatin1String("password")) {
            vm->authUsername = QStringLiteral("ann");
            // The credential fields are plain members, so writing to them tells nobody; the change
            // has to be announced by hand.
            vm->notifyAuthFieldsChanged();
        }
        if (QLatin1String(c.name) == QLatin1String("otp-pin")) {
            // Ends the pending fetch, so this picture shows the form with a typed PIN, while the
            // otp-pin-fetching case leaves the fetch running.
            vm->cancelOTPFetch();
            vm->authPin = QStringLiteral("1234");
            vm->notifyAuthFieldsChanged();
        }
        AuthFormV form(*vm);
        save(form, QStringLiteral("form-") + QLatin1String(c.name));
    }
}

TEST_P(DetailScreens, credentialPanelWithError) {
    auto hostOwned = std::make_unique<AuthPanelWindowHost>();
    // The manager takes over the host below. This pointer is kept to look up the panel's window
    // and is good only as long as the manager lives.
    AuthPanelWindowHost *host = hostOwned.get();
    // Set before the panel is shown, so that the connect attempt fails and the banner has a
    // message to display.
    world.extensionReady = false;
    AuthPanelMgr mgr(std::move(hostOwned), std::make_unique<MainVM>(world.deps()));
    mgr.show(test::openVPNProfile(QStringLiteral("Office")));
    drain();
    AuthPanelV *w = host->window(*mgr.panel());
    ASSERT_TRUE(w);
    save(*w, QStringLiteral("panel-error"));
    // What the panel's two lines cut off is read in the banner's tool tip.
    auto *banner = w->window()->findChild<ErrorBannerV *>();
    ASSERT_TRUE(banner);
    ASSERT_FALSE(banner->fullTextTip().isEmpty()) << "the panel is narrow enough to cut this message";
    // No mouse hovers in a test, so the tool tip event is sent by hand, with the same point given
    // in local and in screen coordinates.
    QHelpEvent tip(QEvent::ToolTip, QPoint(30, 8), banner->mapToGlobal(QPoint(30, 8)));
    QApplication::sendEvent(banner, &tip);
    drain();
    // Qt shows a tool tip in a top-level label of its own and offers no access to it, so it is
    // found by its object name.
    for (QWidget *t : QApplication::topLevelWidgets())
        if (t->objectName() == QLatin1String("qtooltip_label") && t->isVisible())
            save(*t, QStringLiteral("panel-banner-tooltip"));
    QToolTip::hideText();
    mgr.closePanel();
}

TEST_P(DetailScreens, deploySheet) {
    ASSERT_TRUE(test::logInForTest());
    DeploySheetV sheet([] {}, nullptr, QStringLiteral("curl -fsSL https://tovi.example/setup | bash"));
    // Copies before the picture is taken, so the sheet is drawn as it looks after a copy.
    sheet.model().copyCommand();
    save(sheet, QStringLiteral("deploy-sheet"));
    DeploySheetV none([] {}, nullptr, QString());
    save(none, QStringLiteral("deploy-sheet-no-site"));
}

// Runs each test once per scheme; the scheme's suffix in the file name keeps the pictures from
// overwriting each other.
INSTANTIATE_TEST_SUITE_P(Palettes, DetailScreens, test::allSchemes, test::schemeTestName);

} // namespace
} // namespace tovi
