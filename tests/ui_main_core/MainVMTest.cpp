/*
 * Drives the main window's view model and checks which profiles connect at once, which open the
 * credential prompt, and what happens to the error banner, remembered credentials and one-time
 * codes. The world object supplies the view model's dependencies and records connect calls, while
 * profiles, PINs and settings go through the shared storage, keychain and defaults. A test sets up
 * the world, acts on the view model, then lets posted work finish with settle() or drain() before
 * it looks at the outcome. Fetched codes also need advance() before they arrive.
 */
#include "support/FakeMainVMDeps.h"
#include "support/ToviTest.h"

#include "app/SystemExtMgr.h"
#include "platform/vpn/FakeVpnPreferences.h"
#include "storage/Keychain.h"
#include "storage/ProfileStorage.h"
#include "ui/main/MainVM.h"
#include "vpn/VPNMgr.h"

#include <QThreadPool>

namespace tovi {
namespace {

// The protocol stays at its default, which openVPN() overrides. The profile is not saved; a test
// that needs it in storage passes it through stored().
VPNProfile wireGuard(const QString &name) {
    VPNProfile p;
    p.id = QUuid::createUuid();
    p.name = name;
    p.serverAddress = name + QStringLiteral(".example");
    p.rawConfig = QStringLiteral("[Interface]\nAddress = 10.0.0.2/32\n");
    return p;
}

// The mode travels in a JSON comment on the config's first line, for example # {"password_mode":
// "pin"}. An empty mode leaves that line out, which gives the plain user name and password form.
VPNProfile openVPN(const QString &name, const QString &mode) {
    VPNProfile p = wireGuard(name);
    p.protocolType = VPNProtocol::openVPN;
    p.rawConfig = (mode.isEmpty() ? QString() : QStringLiteral("# {\"password_mode\": \"%1\"}\n").arg(mode)) +
                  QStringLiteral("client\nremote vpn.example 1194\nauth-user-pass\n");
    return p;
}

// Must build the same key as the view model does, prefix plus upper-case UUID without braces, or
// tests would read and write entries that it does not use.
QString key(const QString &prefix, const VPNProfile &p) { return prefix + p.id.toString(QUuid::WithoutBraces).toUpper(); }

// Gives each test a fresh world and a view model built on it. Tests that change the world or
// stored settings up front may build the view model again.
class MainVMTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        vm = std::make_unique<MainVM>(world.deps());
    }
    void TearDown() override {
        // Pending work has to finish while the view model still exists, and the view model has to
        // go before the base class tears down what it uses.
        drain();
        vm.reset();
        ToviTest::TearDown();
    }
    // Runs posted work and the keychain's worker jobs until both are idle.
    static void drain() {
        // A finished worker job can post work to the event loop, and that work can start another
        // job, so one pass is not enough. The number of passes is fixed at five, which limits how
        // long such a chain may be.
        for (int i = 0; i < 5; ++i) {
            QThreadPool::globalInstance()->waitForDone();
            settle();
        }
    }
    // Returns the profile as storage hands it back, so the test goes on with what was really
    // saved; the argument is only the fallback.
    VPNProfile stored(VPNProfile p) {
        EXPECT_TRUE(ProfileStorage::shared().addOrUpdate(p));
        settle();
        return ProfileStorage::shared().profile(p.id).value_or(p);
    }
    // Opens the prompt for `p` and lets the PIN prefill land.
    void openPrompt(const VPNProfile &p) {
        vm->select(p);
        vm->connect();
        drain();
    }
    void submit() {
        // The result is held in t until drain() has run, so it outlives the work it stands for.
        auto t = vm->submitAuth();
        drain();
    }
    // Reads the keychain directly rather than through the view model, so it shows what was really
    // stored.
    std::optional<QByteArray> storedPin(const VPNProfile &p) { return Keychain::shared().data(key(MainVM::pinKeyPrefix, p)); }

    // Declared before vm, which is built from its dependencies: members are destroyed in reverse
    // order, so the world outlives the view model.
    test::FakeMainVMWorld world;
    std::unique_ptr<MainVM> vm;
};

// ---- connect routing

TEST_F(MainVMTest, ConnectRoutesByProtocolAuthModeAndHosting) {
    struct Case {
        const char *what;
        VPNProfile profile;
        bool loggedIn;
        int connects, hosted;
        bool prompt;
    };
    VPNProfile builtIn = wireGuard("built-in");
    builtIn.isBuiltIn = true;
    VPNProfile hosted = wireGuard("hosted");
    hosted.hostedNodeId = 7;
    // The last four columns are signed in, direct connects, hosted connects and prompt. A profile
    // with a node id goes to the hosted path when signed in, and signed out neither it nor the
    // built-in one leads to any call.
    const Case cases[] = {
        {"wireguard", wireGuard("wg"), false, 1, 0, false},
        {"openvpn without login", openVPN("plain", {}), false, 0, 0, true},
        {"openvpn certificate only", [] {
             VPNProfile p = openVPN("cert", {});
             // Without the auth-user-pass line the config asks for no login, so this OpenVPN
             // profile connects without a prompt.
             p.rawConfig = QStringLiteral("client\nremote vpn.example 1194\n");
             return p;
         }(), false, 1, 0, false},
        {"built-in while signed out", builtIn, false, 0, 0, false},
        {"hosted while signed out", hosted, false, 0, 0, false},
        {"built-in while signed in", builtIn, true, 1, 0, false},
        {"hosted while signed in", hosted, true, 0, 1, false},
    };
    for (const Case &c : cases) {
        // Work left from the previous case must finish before the world is reset under the old
        // view model.
        drain();
        world = {};
        world.loggedIn = c.loggedIn;
        vm = std::make_unique<MainVM>(world.deps());
        vm->select(c.profile);
        vm->connect();
        settle();
        EXPECT_EQ(world.connects.size(), c.connects) << c.what;
        EXPECT_EQ(world.hostedConnects.size(), c.hosted) << c.what;
        EXPECT_EQ(vm->showAuthSheet(), c.prompt) << c.what;
        // The second part of a recorded connect holds the credentials, which are present only
        // after a submitted prompt.
        if (!world.connects.isEmpty())
            EXPECT_FALSE(world.connects.first().second) << c.what << ": no prompt, no credentials";
    }
    // The log line comes from the "built-in while signed out" case.
    EXPECT_TRUE(appMessages().contains(
        QStringLiteral("[MainVM] Not logged in; ignoring profile requiring authorization: built-in")));
}

TEST_F(MainVMTest, NoSelectionAndUnreadyServiceAreReportedAndConnectNothing) {
    vm->connect();
    EXPECT_EQ(vm->errorMsg(), QStringLiteral("Please select a profile"));
    EXPECT_TRUE(appMessages().contains(QStringLiteral("[MainVM] connect: nil")));
    // With a profile selected, the service's absence is now the only thing that stops the connect.
    world.extensionReady = false;
    vm->select(wireGuard("wg"));
    vm->connect();
    settle();
    EXPECT_EQ(vm->errorMsg(), VPNMgr::serviceNotRespondingText());
    EXPECT_TRUE(world.connects.isEmpty());
}

// The service is ready again: a refusal for its absence goes, whoever made
// it; what it does not make untrue stays.
TEST_F(MainVMTest, AServiceThatIsReadyAgainTakesBackOnlyTheRefusalsForItsAbsence) {
    const struct {
        const char *what;
        MainErrorSource source;
        QString text;
        bool goes;
    } cases[] = {
        {"the window's refusal", MainErrorSource::local, VPNMgr::serviceNotRespondingText(), true},
        {"connection control's refusal", MainErrorSource::vpnMgr, VPNMgr::serviceNotRespondingText(), true},
        {"connection control's other error", MainErrorSource::vpnMgr,
         QStringLiteral("Previous VPN is still disconnecting. Please try again."), false},
        {"not permitted", MainErrorSource::vpnMgr, VPNMgr::serviceNotPermittedText(), false},
        {"a manager's connect failure", MainErrorSource::wireGuard, QStringLiteral("Connection failed: x"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The window's own refusal is provoked by a real connect() while the service is away;
        // errors of the other sources are handed in directly.
        if (c.source == MainErrorSource::local) {
            world.extensionReady = false;
            vm->select(wireGuard("wg"));
            vm->connect();
            world.extensionReady = true;
        } else {
            vm->handleSourceError(c.text, c.source);
        }
        ASSERT_EQ(vm->errorMsg(), c.text);
        // What counts is the text and not the source: both "not responding" refusals go, while
        // "not permitted" from the same source as one of them stays.
        vm->serviceBecameReady();
        EXPECT_EQ(vm->errorMsg().has_value(), !c.goes);
        vm->dismissError();
    }
}

TEST_F(MainVMTest, WhileTheTunnelServiceIsAwayConnectStopsBeforeTheFormInEveryInstall) {
    // The cast holds only because the test setup has installed the fake as the shared instance.
    auto &prefs = static_cast<FakeVpnPreferences &>(VpnPreferences::shared());
    const MainVMDeps live = MainVMDeps::live();
    // The ready column is the expected answer: an installed copy needs just a running service,
    // whereas a self-contained one needs activation as well.
    struct Case {
        const char *what;
        bool selfContained;
        bool activated;
        bool serviceUp;
        bool ready;
    } cases[] = {
        {"installed, service up", false, false, true, true},
        {"installed, service away", false, false, false, false},
        {"self-contained, activated, service up", true, true, true, true},
        {"self-contained, activated, service away", true, true, false, false},
        {"self-contained, not activated", true, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case replaces the shared manager, so activation from one case does not carry over
        // to the next.
        SystemExtMgr &sys = SharedInstances::install<SystemExtMgr>(std::make_unique<SystemExtMgr>(c.selfContained));
        sys.setAppVersion(QStringLiteral("1.4"), QStringLiteral("1.4.0"));
        prefs.setServiceInfo({QStringLiteral("1.4.0"), kTunnelProtocolVersion,
                              {SystemExtMgr::wireGuardId, SystemExtMgr::openVPNId}});
        // The service runs while activation is requested and takes the case's state only
        // afterwards. Otherwise "activated, service away" could not be reached, as activation is
        // asserted first.
        prefs.setServiceRunning(true);
        if (c.activated) {
            sys.requestActivation(SystemExtMgr::wireGuardId);
            sys.requestActivation(SystemExtMgr::openVPNId);
            drain();
            ASSERT_TRUE(sys.isActivated());
        }
        prefs.setServiceRunning(c.serviceUp);
        EXPECT_EQ(live.extensionReady(), c.ready);

        // Both protocols: nothing handed on, no credential form.
        for (const VPNProfile &p : {wireGuard("wg"), openVPN("ovpn", QString())}) {
            test::FakeMainVMWorld w;
            MainVMDeps d = w.deps();
            // Only the readiness check is the live one; connects still end up in the local world,
            // where they can be counted.
            d.extensionReady = live.extensionReady;
            MainVM m(d);
            m.select(p);
            m.connect();
            drain();
            // When ready, OpenVPN opens the form and WireGuard connects. When not, neither happens
            // and the banner says why.
            EXPECT_EQ(m.showAuthSheet(), c.ready && p.protocolType == VPNProtocol::openVPN) << p.name.toStdString();
            EXPECT_EQ(w.connects.size(), c.ready && p.protocolType == VPNProtocol::wireGuard ? 1 : 0);
            if (!c.ready)
                EXPECT_EQ(m.errorMsg(), VPNMgr::serviceNotRespondingText()) << p.name.toStdString();
        }
    }
}

TEST_F(MainVMTest, SourcesShareOneBannerAndANewAttemptClearsIt) {
    vm->handleSourceError(QStringLiteral("wg failed"), MainErrorSource::wireGuard);
    EXPECT_EQ(vm->errorMsg(), QStringLiteral("wg failed"));
    // A source that reports no error clears the banner only if the error shown is its own.
    vm->handleSourceError(std::nullopt, MainErrorSource::wireGuard);
    EXPECT_FALSE(vm->errorMsg());
    vm->handleSourceError(QStringLiteral("ovpn failed"), MainErrorSource::openVPN);
    vm->handleSourceError(std::nullopt, MainErrorSource::wireGuard);
    EXPECT_EQ(vm->errorMsg(), QStringLiteral("ovpn failed")) << "another source's success leaves it";
    vm->select(wireGuard("wg"));
    vm->connect();
    EXPECT_FALSE(vm->errorMsg()) << "a new attempt starts with a clear banner";
}

// A tunnel that comes up, whoever started it, ends the banner's connect
// failures; a tunnel that was up already does not.
TEST_F(MainVMTest, ATunnelComingUpEndsConnectFailures) {
    struct Case {
        const char *what;
        std::function<void(MainVM &)> fail;
    };
    const Case cases[] = {
        {"WireGuard manager", [](MainVM &m) { m.handleSourceError(QStringLiteral("wg failed"), MainErrorSource::wireGuard); }},
        {"OpenVPN manager", [](MainVM &m) { m.handleSourceError(QStringLiteral("ovpn failed"), MainErrorSource::openVPN); }},
        {"connection control", [](MainVM &m) { m.handleSourceError(QStringLiteral("refused"), MainErrorSource::vpnMgr); }},
        {"connect without a selection", [](MainVM &m) { m.connect(); }},
    };
    // Two ids are needed, because only an id absent from the previous set counts as a tunnel
    // coming up.
    const QUuid up = QUuid::createUuid();
    const QUuid other = QUuid::createUuid();
    for (const Case &c : cases) {
        drain();
        world = {};
        vm = std::make_unique<MainVM>(world.deps());
        // This first set is the baseline. The sets then run {up}, {up}, {}, {other}, and only the
        // last step adds an id, so only there the banner goes.
        vm->connectedProfilesChanged({up});
        c.fail(*vm);
        ASSERT_TRUE(vm->errorMsg()) << c.what;
        vm->connectedProfilesChanged({up});
        EXPECT_TRUE(vm->errorMsg()) << c.what << ": a tunnel already up is no new success";
        vm->connectedProfilesChanged({});
        EXPECT_TRUE(vm->errorMsg()) << c.what << ": going down is no success";
        vm->connectedProfilesChanged({other});
        EXPECT_FALSE(vm->errorMsg()) << c.what;
    }
}

TEST_F(MainVMTest, TheFirstSetOfTunnelsOnlyTeachesTheViewModel) {
    vm->handleSourceError(QStringLiteral("wg failed"), MainErrorSource::wireGuard);
    // There is no earlier set to compare with, so these tunnels may have been up all along and do
    // not count as a success.
    vm->connectedProfilesChanged({QUuid::createUuid()});
    EXPECT_EQ(vm->errorMsg(), QStringLiteral("wg failed"));
}

TEST_F(MainVMTest, AFailureAfterTheTunnelCameUpStays) {
    vm->connectedProfilesChanged({});
    // A success clears what is on the banner at that moment; it does not suppress errors that are
    // reported later.
    vm->connectionSucceeded();
    vm->handleSourceError(QStringLiteral("ovpn failed"), MainErrorSource::openVPN);
    EXPECT_EQ(vm->errorMsg(), QStringLiteral("ovpn failed"));
}

TEST_F(MainVMTest, SelectingAnotherProfileClosesThePromptTheSameOneKeepsIt) {
    const VPNProfile p = stored(openVPN("p", {}));
    openPrompt(p);
    ASSERT_TRUE(vm->showAuthSheet());
    // The copy keeps the id, and it is the id that decides whether a selection is the same
    // profile. A rename must therefore not close a form the user is filling in.
    VPNProfile renamed = p;
    renamed.name = QStringLiteral("p2");
    vm->select(renamed);
    EXPECT_TRUE(vm->showAuthSheet());
    vm->select(wireGuard("other"));
    EXPECT_FALSE(vm->showAuthSheet());
    EXPECT_FALSE(vm->authSession().current);
}

// ---- credential prompt

TEST_F(MainVMTest, CredentialsFollowTheMode) {
    struct Case {
        const char *mode;
        QString username, pswd;
    };
    // The expected password depends on the mode: otp_pin joins PIN and code, so 1234 and 987654
    // give 1234987654, while pin and otp send just the one value. In these three modes the user
    // name stays empty.
    for (const Case &c : {Case{"", QStringLiteral("alice"), QStringLiteral("pw")},
                          Case{"otp_pin", QString(), QStringLiteral("1234987654")},
                          Case{"pin", QString(), QStringLiteral("1234")}, Case{"otp", QString(), QStringLiteral("987654")}}) {
        world.connects.clear();
        const VPNProfile p = stored(openVPN(QStringLiteral("p-") + c.mode, QString::fromLatin1(c.mode)));
        openPrompt(p);
        // All four fields are filled in every mode, so the result shows which of them the mode
        // picks. PIN and code are also passed on separately each time.
        vm->authUsername = QStringLiteral("alice");
        vm->authPswd = QStringLiteral("pw");
        vm->authPin = QStringLiteral("1234");
        vm->authOtp = QStringLiteral("987654");
        submit();
        ASSERT_EQ(world.connects.size(), 1) << c.mode;
        const VPNCreds creds = *world.connects.first().second;
        EXPECT_EQ(creds.username, c.username) << c.mode;
        EXPECT_EQ(creds.pswd, c.pswd) << c.mode;
        EXPECT_EQ(creds.pin, QStringLiteral("1234")) << c.mode;
        EXPECT_EQ(creds.otp, QStringLiteral("987654")) << c.mode;
        EXPECT_EQ(defaults().boolean(key(MainVM::autoSubmitKeyPrefix, p)), false) << c.mode << ": written every time";
        EXPECT_FALSE(vm->showAuthSheet());
    }
}

TEST_F(MainVMTest, RememberedPinFollowsTheSwitch) {
    const VPNProfile p = stored(openVPN("p", "pin"));
    openPrompt(p);
    vm->authPin = QStringLiteral("1111");
    submit();
    EXPECT_EQ(storedPin(p), QByteArray("1111"));
    // The counter moves only when the stored PIN is written or removed: 1 after the first save,
    // still 1 after the empty PIN, 2 after the removal.
    EXPECT_EQ(world.cloudChanges, 1);

    openPrompt(p);
    EXPECT_EQ(vm->authPin, QStringLiteral("1111")) << "prefilled";
    vm->authPin.clear();
    submit();
    EXPECT_EQ(storedPin(p), QByteArray("1111")) << "an empty PIN leaves the stored one";
    EXPECT_EQ(world.cloudChanges, 1);

    openPrompt(p);
    // The prompt is prefilled with 1111 at this point, so the switch alone makes the difference.
    vm->rememberPin = false;
    submit();
    EXPECT_FALSE(storedPin(p)) << "switch off removes it";
    EXPECT_EQ(world.cloudChanges, 2);
}

TEST_F(MainVMTest, UserNameIsRememberedAndShownAgainButNeverThePassword) {
    const VPNProfile p = stored(openVPN("p", {}));
    openPrompt(p);
    vm->authUsername = QStringLiteral("alice");
    vm->authPswd = QStringLiteral("secret");
    submit();
    openPrompt(p);
    EXPECT_EQ(vm->authUsername, QStringLiteral("alice"));
    EXPECT_TRUE(vm->authPswd.isEmpty());
    // Unlike the PIN, a user name already stored is kept when the switch is off: "bob" is not
    // saved and "alice" remains.
    vm->rememberUsername = false;
    vm->authUsername = QStringLiteral("bob");
    submit();
    EXPECT_EQ(defaults().string(key(MainVM::usernameKeyPrefix, p)), QStringLiteral("alice"));
}

TEST_F(MainVMTest, TwoQuickSubmitsConnectOnce) {
    const VPNProfile p = stored(openVPN("p", {}));
    openPrompt(p);
    // Both calls come before drain(), so the second arrives before any posted work of the first
    // has been run.
    auto a = vm->submitAuth();
    auto b = vm->submitAuth();
    drain();
    EXPECT_EQ(world.connects.size(), 1);
}

TEST_F(MainVMTest, CodeIsFetchedAndSubmittedAutomaticallyWhenAllowed) {
    world.loggedIn = true;
    world.entries = {{QStringLiteral("f1"), QStringLiteral("Work"), QStringLiteral("ACME")}};
    VPNProfile p = openVPN("p", "otp");
    p.twoFAFileId = QStringLiteral("f1");
    p = stored(p);
    // Automatic submission is a setting per profile, keyed by its id, and has to be in place
    // before the prompt opens.
    defaults().setValue(key(MainVM::autoSubmitKeyPrefix, p), true);
    vm = std::make_unique<MainVM>(world.deps());
    openPrompt(p);
    // Opening the prompt starts the fetch by itself, because the profile names entry f1 and that
    // entry exists.
    EXPECT_TRUE(vm->isFetchingOTP());
    advance(1);
    drain();
    ASSERT_EQ(world.connects.size(), 1);
    EXPECT_EQ(world.connects.first().second->pswd, QStringLiteral("123456"));
    EXPECT_TRUE(appMessages().contains(QStringLiteral("[2FA] OTP filled in")));
}

TEST_F(MainVMTest, OtpPinWithoutAPinIsNotSubmittedAutomatically) {
    world.loggedIn = true;
    world.entries = {{QStringLiteral("f1"), QStringLiteral("Work"), std::nullopt}};
    // This mode needs both parts and no PIN is stored, so the fetched code fills its field but the
    // prompt stays open for the user, even with automatic submission on.
    VPNProfile p = openVPN("p", "otp_pin");
    p.twoFAFileId = QStringLiteral("f1");
    p = stored(p);
    defaults().setValue(key(MainVM::autoSubmitKeyPrefix, p), true);
    vm = std::make_unique<MainVM>(world.deps());
    openPrompt(p);
    advance(1);
    drain();
    EXPECT_TRUE(world.connects.isEmpty());
    EXPECT_EQ(vm->authOtp, QStringLiteral("123456"));
    EXPECT_TRUE(vm->showAuthSheet());
}

TEST_F(MainVMTest, LateCodesAreDroppedSilently) {
    struct Case {
        const char *what;
        std::function<void(MainVM &, test::FakeMainVMWorld &)> during;
    };
    // Each case changes one thing between the start of the fetch and its answer, after which the
    // code no longer belongs to the prompt that asked for it.
    const Case cases[] = {
        {"prompt closed", [](MainVM &vm, auto &) { vm.setShowAuthSheet(false); }},
        {"other entry", [](MainVM &vm, auto &) { vm.setSelectedTwoFAId(QStringLiteral("f2")); }},
        {"re-paired", [](MainVM &, test::FakeMainVMWorld &w) { w.generation++; }},
        {"signed out", [](MainVM &vm, auto &) { vm.loginStateChanged(false); }},
    };
    for (const Case &c : cases) {
        drain();
        world = {};
        world.loggedIn = true;
        world.entries = {{QStringLiteral("f1"), QStringLiteral("A"), std::nullopt},
                         {QStringLiteral("f2"), QStringLiteral("B"), std::nullopt}};
        vm = std::make_unique<MainVM>(world.deps());
        // Tells the view model it is signed in, so that the "signed out" case is a real change.
        vm->loginStateChanged(true);
        VPNProfile p = openVPN("p", "otp");
        p.twoFAFileId = QStringLiteral("f1");
        openPrompt(stored(p));
        // The fetch must still be running here, or the change made next would not come before the
        // answer.
        ASSERT_TRUE(vm->isFetchingOTP()) << c.what;
        c.during(*vm, world);
        advance(1);
        drain();
        // A dropped code leaves no trace: the field stays empty, no error appears and nothing
        // connects.
        EXPECT_TRUE(vm->authOtp.isEmpty()) << c.what;
        EXPECT_FALSE(vm->errorMsg()) << c.what;
        EXPECT_TRUE(world.connects.isEmpty()) << c.what;
    }
}

TEST_F(MainVMTest, AFetchWithoutACodeShowsTheBanner) {
    world.loggedIn = true;
    // The fetch completes but yields no code. The prompt is still waiting for it, so unlike a late
    // code this is reported.
    world.code = std::nullopt;
    world.entries = {{QStringLiteral("f1"), QStringLiteral("A"), std::nullopt}};
    VPNProfile p = openVPN("p", "otp");
    p.twoFAFileId = QStringLiteral("f1");
    vm = std::make_unique<MainVM>(world.deps());
    openPrompt(stored(p));
    advance(1);
    drain();
    EXPECT_EQ(vm->errorMsg(), QStringLiteral("Failed to fetch OTP"));
    EXPECT_FALSE(vm->isFetchingOTP());
}

TEST_F(MainVMTest, SavingTheChosenEntryKeepsEditsMadeSinceThePromptOpened) {
    world.loggedIn = true;
    world.entries = {{QStringLiteral("f1"), QStringLiteral("A"), std::nullopt}};
    vm = std::make_unique<MainVM>(world.deps());
    const VPNProfile p = stored(openVPN("p", "otp"));
    openPrompt(p);
    // The edit goes straight to storage, behind the open prompt, whose profile still has the old
    // name. Saving that older copy on submit would undo the rename.
    VPNProfile edited = *ProfileStorage::shared().profile(p.id);
    edited.name = QStringLiteral("renamed meanwhile");
    ASSERT_TRUE(ProfileStorage::shared().update(edited));
    vm->setSelectedTwoFAId(QStringLiteral("f1"));
    vm->authOtp = QStringLiteral("1");
    submit();
    const VPNProfile after = *ProfileStorage::shared().profile(p.id);
    // Both changes must survive: the entry chosen in the prompt and the name edited meanwhile.
    EXPECT_EQ(after.twoFAFileId, QStringLiteral("f1"));
    EXPECT_EQ(after.name, QStringLiteral("renamed meanwhile"));
    EXPECT_EQ(world.connects.size(), 1);
}

} // namespace
} // namespace tovi
