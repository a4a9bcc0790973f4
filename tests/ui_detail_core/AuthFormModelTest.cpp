/*
 * Checks AuthFormModel on top of a real MainVM that runs against a FakeMainVMWorld. A test chooses
 * a profile with vm->select or the fixture's open, fills in text, and then reads the model's
 * output or the connects the world has recorded. The text lives in the MainVM, so writing a field
 * there and calling setText on the model lead to the same state. Part of the work runs on the
 * global thread pool and comes back through the event loop, so results that arrive later may be
 * read only after drain.
 */
#include "DetailFixtures.h"
#include "support/FakeMainVMDeps.h"
#include "support/ToviTest.h"

#include "app/AppState.h"
#include "fakes/RecordingConnectSeams.h"
#include "ui/detail/AuthFormModel.h"
#include "ui/main/MainVM.h"

#include <QThreadPool>

namespace tovi {
namespace {

using Field = AuthFormModel::Field;
using Mode = AuthFormModel::Mode;

// The world is declared before the two objects built from it, so it is also destroyed after them.
class AuthFormModelTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        vm = std::make_unique<MainVM>(world.deps());
        model = std::make_unique<AuthFormModel>(*vm, AppState::shared());
    }
    // Pending work is finished while both objects still exist. The form model goes before the view
    // model because it was built on a reference to it.
    void TearDown() override {
        drain();
        model.reset();
        vm.reset();
        ToviTest::TearDown();
    }
    // Each round waits for the pool's workers and then lets the main thread handle what they
    // handed back. That handling may start another pool job, so one round is not enough. Five
    // rounds cover a chain of up to five such hops; a longer chain would need a higher count.
    static void drain() {
        for (int i = 0; i < 5; ++i) {
            QThreadPool::globalInstance()->waitForDone();
            settle();
        }
    }
    // Goes through connect, so the credential prompt is really open afterwards. Tests that only
    // read the form's layout call vm->select alone.
    void open(const VPNProfile &p) {
        vm->select(p);
        vm->connect();
        drain();
    }
    // The fake world and the shared AppState each hold their own idea of being signed in, so both
    // are set. A failed ASSERT leaves only this helper, not the test that called it.
    void signIn() {
        world.loggedIn = true;
        ASSERT_TRUE(test::logInForTest());
    }
    test::FakeMainVMWorld world;
    std::unique_ptr<MainVM> vm;
    std::unique_ptr<AuthFormModel> model;
};

TEST_F(AuthFormModelTest, RequiredFieldsFocusAndFirstEmptyFieldByMode) {
    struct Case {
        const char *what;
        std::optional<VPNProfile> profile;
        QString username, pswd, pin, otp;
        bool disabled;
        // firstEmpty is where Return would send the cursor, and initial is where it starts. They
        // differ once a form is full: with pin 1234 and otp 99 there is no empty field, yet the
        // cursor still starts in otp.
        std::optional<Field> firstEmpty, initial;
    };
    const VPNProfile pw = test::openVPNProfile(QStringLiteral("pw"));
    const VPNProfile otpPin = test::openVPNProfile(QStringLiteral("op"), QStringLiteral("otp_pin"));
    const VPNProfile pin = test::openVPNProfile(QStringLiteral("pin"), QStringLiteral("pin"));
    const VPNProfile otp = test::openVPNProfile(QStringLiteral("otp"), QStringLiteral("otp"));
    const VPNProfile cert = test::openVPNProfile(QStringLiteral("cert"), {}, false);
    // Two blanks are not an empty string, so a form holding them can be submitted. Trimming the
    // fields in the model would break the row that uses this.
    const QString blank = QStringLiteral("  ");
    const QList<Case> cases{
        {"no profile, empty", std::nullopt, {}, {}, {}, {}, true, Field::username, Field::username},
        {"password, empty", pw, {}, {}, {}, {}, true, Field::username, Field::username},
        {"password, remembered name", pw, QStringLiteral("ann"), {}, {}, {}, true, Field::pswd, Field::pswd},
        {"password, blanks count as filled", pw, blank, blank, {}, {}, false, std::nullopt, Field::pswd},
        {"otpPin, empty", otpPin, {}, {}, {}, {}, true, Field::pin, Field::pin},
        {"otpPin, pin only", otpPin, {}, {}, QStringLiteral("1234"), {}, true, Field::otp, Field::otp},
        {"otpPin, full", otpPin, {}, {}, QStringLiteral("1234"), QStringLiteral("99"), false, std::nullopt, Field::otp},
        {"pin, empty: one-field modes never move the focus", pin, {}, {}, {}, {}, true, std::nullopt, Field::pin},
        {"otp, empty", otp, {}, {}, {}, {}, true, std::nullopt, Field::otp},
        {"otp, filled", otp, {}, {}, {}, QStringLiteral("1"), false, std::nullopt, Field::otp},
        {"certificate: never disabled, no focus", cert, {}, {}, {}, {}, false, std::nullopt, std::nullopt},
    };
    // One model serves the whole table, so every row writes all four fields, empty ones included.
    // Without that, "ann" or a pin would leak into later rows. The writes come after select, so
    // the row's text is what the checks see.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vm->select(c.profile);
        vm->authUsername = c.username;
        vm->authPswd = c.pswd;
        vm->authPin = c.pin;
        vm->authOtp = c.otp;
        EXPECT_EQ(model->isSubmitDisabled(), c.disabled);
        EXPECT_EQ(model->firstEmptyField(), c.firstEmpty);
        EXPECT_EQ(model->initialFocus(), c.initial);
    }
}

TEST_F(AuthFormModelTest, BlocksShownByModeAndSignIn) {
    struct Case {
        const char *what;
        VPNProfile profile;
        bool signedIn;
        // The username flag also stands for the password field and the remember-username box; the
        // three are expected to appear together.
        bool username, pin, twoFA, otp, rememberPin, autoConnect;
    };
    const QList<Case> cases{
        {"password", test::openVPNProfile(QStringLiteral("a")), true, true, false, false, false, false, false},
        {"otpPin signed in", test::openVPNProfile(QStringLiteral("b"), QStringLiteral("otp_pin")), true, false, true,
         true, true, true, true},
        {"otpPin signed out: no picker, no auto connect", test::openVPNProfile(QStringLiteral("c"), QStringLiteral("otp_pin")),
         false, false, true, false, true, true, false},
        {"pin never shows the picker", test::openVPNProfile(QStringLiteral("d"), QStringLiteral("pin")), true, false,
         true, false, false, true, false},
        {"otp signed in", test::openVPNProfile(QStringLiteral("e"), QStringLiteral("otp")), true, false, false, true,
         true, false, true},
        {"certificate: buttons only", test::openVPNProfile(QStringLiteral("f"), {}, false), true, false, false, false,
         false, false, false},
    };
    // Signed-out cases first, then the same model after signing in.
    QList<Case> ordered;
    // Nothing in the loop signs out again. A signed-out row placed after a signed-in one would be
    // read in the wrong state, so the one signed-out otpPin row has to run first.
    for (const Case &c : cases)
        if (!c.signedIn)
            ordered << c;
    for (const Case &c : cases)
        if (c.signedIn)
            ordered << c;
    for (const Case &c : ordered) {
        SCOPED_TRACE(c.what);
        // Runs once, at the first row that needs it; later rows find the session already there.
        if (c.signedIn && !AppState::shared().isLoggedIn())
            signIn();
        vm->select(c.profile);
        const AuthFormOutput o = model->output();
        EXPECT_EQ(o.profileName, c.profile.name);
        EXPECT_EQ(o.showsUsername, c.username);
        EXPECT_EQ(o.showsPassword, c.username);
        EXPECT_EQ(o.showsRememberUsername, c.username);
        EXPECT_EQ(o.showsPin, c.pin);
        EXPECT_EQ(o.showsTwoFA, c.twoFA);
        EXPECT_EQ(o.showsOTP, c.otp);
        EXPECT_EQ(o.showsRememberPin, c.rememberPin);
        EXPECT_EQ(o.showsAutoConnect, c.autoConnect);
    }
}

// Walks through a whole fetch: no entry chosen, entry chosen, fetch running, code received. The
// fetch button and the spinner are never shown together in these steps.
TEST_F(AuthFormModelTest, FetchButtonNeedsAnEntryAndIsASpinnerWhileFetching) {
    signIn();
    const VPNProfile p = test::openVPNProfile(QStringLiteral("otp"), QStringLiteral("otp"));
    world.entries = {{QStringLiteral("f1"), QStringLiteral("Work"), QStringLiteral("ACME")}};
    open(p);
    EXPECT_FALSE(model->output().showsFetchButton) << "Manual Input shows no fetch button";
    EXPECT_EQ(model->twoFAChoices(),
              (QList<std::pair<QString, QString>>{{QStringLiteral("f1"), QStringLiteral("Work (ACME)")}}));
    model->setSelectedTwoFAId(QStringLiteral("f1"));
    EXPECT_TRUE(model->output().showsFetchButton);
    vm->authOtp = QStringLiteral("old");
    model->startOTPFetch();
    // Only settle here, not an advance of the clock: the fetch must have started but not finished.
    // The code comes after world.codeDelay, which the test passes further down.
    settle();
    AuthFormOutput o = model->output();
    EXPECT_TRUE(o.showsFetchSpinner);
    EXPECT_FALSE(o.showsFetchButton);
    EXPECT_TRUE(o.showsWaiting);
    EXPECT_FALSE(o.submitEnabled);
    // Return in a complete form does nothing while the fetch runs.
    vm->authOtp = QStringLiteral("111");
    // An empty result means there is no field to move to, not that a submit took place. Here both
    // fields of interest are settled and still no connect follows.
    EXPECT_EQ(model->submitFromField(), std::nullopt);
    model->submit();
    drain();
    EXPECT_TRUE(world.connects.isEmpty());
    advance(world.codeDelay);
    drain();
    o = model->output();
    EXPECT_FALSE(o.showsFetchSpinner);
    // The fetched code replaces the 111 that was typed while the fetch was running.
    EXPECT_EQ(vm->authOtp, QStringLiteral("123456"));
    EXPECT_TRUE(o.submitEnabled);
}

TEST_F(AuthFormModelTest, ReturnInAFieldMovesToTheFirstEmptyOneOrSubmits) {
    const VPNProfile p = test::openVPNProfile(QStringLiteral("pw"));
    open(p);
    model->setText(Field::username, QStringLiteral("ann"));
    // The name is filled and the password is not, so Return names the password field and connects
    // nothing. After the password is set, the same call returns no field and submits.
    EXPECT_EQ(model->submitFromField(), Field::pswd);
    drain();
    EXPECT_TRUE(world.connects.isEmpty());
    model->setText(Field::pswd, QStringLiteral("secret"));
    EXPECT_EQ(model->submitFromField(), std::nullopt);
    drain();
    ASSERT_EQ(world.connects.size(), 1);
    EXPECT_EQ(world.connects.at(0).second->username, QStringLiteral("ann"));
    EXPECT_EQ(world.connects.at(0).second->pswd, QStringLiteral("secret"));
    EXPECT_FALSE(vm->showAuthSheet());
}

// The first half fills both fields with no profile selected, so even a complete form has nothing
// to connect to.
TEST_F(AuthFormModelTest, SubmitWithoutAProfileOrAfterTheSessionEndedDoesNothing) {
    model->setText(Field::username, QStringLiteral("a"));
    model->setText(Field::pswd, QStringLiteral("b"));
    model->submit();
    drain();
    EXPECT_TRUE(world.connects.isEmpty());
    const VPNProfile p = test::openVPNProfile(QStringLiteral("pw"));
    open(p);
    model->setText(Field::username, QStringLiteral("a"));
    model->setText(Field::pswd, QStringLiteral("b"));
    model->submit();
    // Called before any drain, so the second submit arrives while the work of the first is still
    // pending.
    model->submit();
    drain();
    EXPECT_EQ(world.connects.size(), 1) << "only the first submit of one opening counts";
}

TEST_F(AuthFormModelTest, CancelClearsAndClosesEvenWhenAlreadyClosed) {
    const VPNProfile p = test::openVPNProfile(QStringLiteral("pw"));
    open(p);
    model->setText(Field::pswd, QStringLiteral("typed"));
    QList<bool> writes;
    // Connected after open, so the true written by the opening is not in the list. Both cancels
    // must report false, the second although the flag is false already: a listener that closes the
    // window on this signal relies on it.
    QObject::connect(vm.get(), &MainVM::showAuthSheetChanged, [&](bool on) { writes << on; });
    model->cancel();
    EXPECT_FALSE(vm->showAuthSheet());
    EXPECT_TRUE(vm->authPswd.isEmpty());
    model->cancel();
    EXPECT_EQ(writes, (QList<bool>{false, false}));
}

TEST_F(AuthFormModelTest, EditsWriteTheViewModelAndSignalOnlyChanges) {
    const VPNProfile p = test::openVPNProfile(QStringLiteral("pin"), QStringLiteral("pin"));
    open(p);
    int changes = 0;
    QObject::connect(model.get(), &AuthFormModel::changed, [&] { ++changes; });
    model->setText(Field::pin, QStringLiteral("12"));
    model->setText(Field::pin, QStringLiteral("12"));
    model->setRememberPin(false);
    model->setRememberPin(false);
    EXPECT_EQ(vm->authPin, QStringLiteral("12"));
    EXPECT_FALSE(vm->rememberPin);
    // Four calls, two real changes: "12" once and the switch to false once. This also depends on
    // rememberPin being true at the start.
    EXPECT_EQ(changes, 2);
}

} // namespace
} // namespace tovi
