/*
 * Checks how the tunnel providers are activated through the daemon, how its start is offered to
 * the user, and how its files are found on disk. The fixture pairs a manager for app build 1.4.0
 * with fake preferences whose `serviceInfo` answer is set by `serve`. Each activation request asks
 * for that answer; when a batch ends with a provider missing or the daemon out of reach, the
 * manager takes one more look as a fallback. Tests move the clock past the fake's latency and
 * compare state and log lines. The settings tests use a subclass that keeps the start command
 * instead of running it.
 */
#include "support/ToviTest.h"

#include "QtPrinters.h"

#include "app/SystemExtMgr.h"
#include "platform/vpn/FakeVpnPreferences.h"
#include "vpn/VPNMgr.h"

#include <QDir>
#include <QFile>

namespace tovi {
namespace {


const QString wg = SystemExtMgr::wireGuardId;
const QString ovpn = SystemExtMgr::openVPNId;

TEST(SystemExtBuildNumbers, parse) {
    // One to four parts between dots, each of one to nine ASCII digits. "123456789" parses, while
    // the ten digits of "1234567890" do not, although qint64 could hold them. An empty part, a
    // fifth part, a blank, a letter or a digit of another script makes the whole text invalid.
    struct Case {
        const char *text;
        std::optional<QList<qint64>> parts;
    } cases[] = {
        {"1.2.3", QList<qint64>{1, 2, 3}}, {"10", QList<qint64>{10}},  {"1.2.3.4", QList<qint64>{1, 2, 3, 4}},
        {"123456789", QList<qint64>{123456789}},
        {"1..2", std::nullopt},             {"1.2.3.4.5", std::nullopt}, {"1a.2", std::nullopt},
        {"1234567890", std::nullopt},       {"", std::nullopt},          {"1.", std::nullopt},
        {" 1", std::nullopt},               {"1.0-beta", std::nullopt},  {"١", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SystemExtMgr::parseBuildNumber(QString::fromUtf8(c.text)), c.parts) << c.text;
}

TEST(SystemExtBuildNumbers, olderOrUnparsable) {
    // Parts are compared as numbers and a part that is not there counts as 0. "1.10" to "1.9" is
    // refused because 10 > 9, "1.2" to "1.2.0" passes as equal, and "2.0.1" to "2" is refused
    // because 2 stands for 2.0.0. A text that does not parse is refused on either side.
    struct Case {
        const char *existing;
        const char *newer;
        bool refused;
    } cases[] = {
        {"1.2", "1.2.0", false}, {"1.10", "1.9", true}, {"1.9", "1.10", false}, {"1.0", "1.0-beta", true},
        {"x", "1.0", true},      {"2", "2", false},     {"2.0.1", "2", true},  {"1.2.3", "1.3", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SystemExtMgr::isOlderOrUnparsable(c.existing, c.newer), c.refused) << c.existing << " " << c.newer;
}

class SystemExtMgrTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        prefs = &static_cast<FakeVpnPreferences &>(
            SharedInstances::install<VpnPreferences>(std::make_unique<FakeVpnPreferences>()));
        // Made after the fake preferences are installed, so that its requests go to them.
        mgr = &SharedInstances::install<SystemExtMgr>(std::make_unique<SystemExtMgr>(true));
        // Version and build are separate: log lines show both as v1.4(1.4.0), and a daemon is
        // measured against the build.
        mgr->setAppVersion("1.4", "1.4.0");
    }
    // Messages of the "app" log without their timestamp.
    QStringList messages() const {
        QStringList out;
        // `syslog()` is not const, hence the cast; the log is only read. The cut is after the
        // first "] ", which closes the timestamp, so the "[SystemExtMgr]" tag stays.
        for (const QString &t : const_cast<SystemExtMgrTest *>(this)->syslog().texts("app"))
            out << t.mid(t.indexOf(QStringLiteral("] ")) + 2);
        return out;
    }
    void activateBoth() {
        mgr->requestActivation(wg);
        mgr->requestActivation(ovpn);
    }

    // The protocol version is the app's own in every answer, so only the version and the provider
    // list can decide a test's outcome.
    void serve(const QString &version, QStringList providers) {
        prefs->setServiceInfo(TunnelServiceInfo{version, kTunnelProtocolVersion, std::move(providers)});
    }
    // Counts the questions put to the daemon, which tells whether a fallback look was made on top
    // of the requests.
    int handshakes() const { return int(prefs->callsOf("serviceInfo").size()); }

    FakeVpnPreferences *prefs = nullptr;
    SystemExtMgr *mgr = nullptr;
};

TEST_F(SystemExtMgrTest, bothProvidersActivate) {
    serve("1.4.0", {wg, ovpn});
    // The delay keeps both requests open long enough to check the pending state before the clock
    // moves.
    prefs->setLatency(0.5);
    QList<bool> changes;
    QObject::connect(mgr, &SystemExtMgr::isActivatedChanged, [&](bool on) { changes << on; });
    activateBoth();
    EXPECT_FALSE(mgr->activationSettled());
    EXPECT_EQ(mgr->pendingIds(), (QSet<QString>{wg, ovpn}));
    advance(1);
    EXPECT_TRUE(mgr->isActivated());
    EXPECT_TRUE(mgr->activationSettled());
    // The signal comes once, when the second provider completes the pair, and not for each
    // provider.
    EXPECT_EQ(changes, QList<bool>{true});
    // The daemon is this very build: nothing is replaced.
    EXPECT_EQ(messages(), (QStringList{
                              "[SystemExtMgr] Activated: app.tovi.wireguard",
                              "[SystemExtMgr] Activated: app.tovi.openvpn",
                              "[SystemExtMgr] All system extensions activated",
                          }));
    // One question per provider. With both activated there is no fallback look.
    EXPECT_EQ(handshakes(), 2);
}

TEST_F(SystemExtMgrTest, aDaemonOfAnotherVersionIsLoggedAsAReplacement) {
    // 1.5.0 is newer than the app's 1.4.0, so the replacement is allowed. It is logged ahead of
    // the activation, once for each provider.
    serve("1.5.0", {wg, ovpn});
    activateBoth();
    advance(1);
    EXPECT_TRUE(mgr->isActivated());
    EXPECT_EQ(messages(), (QStringList{
                              "[SystemExtMgr] Replacement request: app.tovi.wireguard v1.4(1.4.0)→v1.5.0(1.5.0)",
                              "[SystemExtMgr] Activated: app.tovi.wireguard",
                              "[SystemExtMgr] Replacement request: app.tovi.openvpn v1.4(1.4.0)→v1.5.0(1.5.0)",
                              "[SystemExtMgr] Activated: app.tovi.openvpn",
                              "[SystemExtMgr] All system extensions activated",
                          }));
}

TEST_F(SystemExtMgrTest, missingProviderIsNamedAndNotActivated) {
    // "1.5" is newer than 1.4.0 and passes the version check, which leaves the absent provider as
    // the only cause of failure. WireGuard alone does not make the manager activated, and the
    // closing line names just the provider that is missing.
    serve("1.5", {wg});
    activateBoth();
    advance(1);
    EXPECT_FALSE(mgr->isActivated());
    EXPECT_TRUE(mgr->activationSettled());
    const QStringList m = messages();
    EXPECT_TRUE(m.contains("[SystemExtMgr] Installation failed: app.tovi.openvpn - type=VPNError, domain=app.tovi.vpn, code=7"))
        << m.join('\n').toStdString();
    EXPECT_EQ(m.last(), "[SystemExtMgr] System extensions not activated: [\"app.tovi.openvpn\"]");
    EXPECT_EQ(handshakes(), 3); // two requests and one fresh look in the fallback
}

TEST_F(SystemExtMgrTest, olderDaemonIsRefused) {
    // One version for each ground of refusal: 1.3.9 is lower than 1.4.0, and 1.4.0-rc1 does not
    // parse. Both rounds use the same manager, so the log is cleared to keep the first round's
    // lines out of the second.
    for (const char *daemonVersion : {"1.3.9", "1.4.0-rc1"}) {
        syslog().clear();
        serve(daemonVersion, {wg, ovpn});
        activateBoth();
        advance(1);
        EXPECT_FALSE(mgr->isActivated());
        EXPECT_TRUE(mgr->activationSettled());
        const QStringList m = messages();
        EXPECT_TRUE(m.contains("[SystemExtMgr] Refusing to replace app.tovi.openvpn with an older or unparsable build"));
        EXPECT_FALSE(m.contains("[SystemExtMgr] Activated: app.tovi.wireguard"));
        EXPECT_EQ(m.last(),
                  "[SystemExtMgr] System extension downgrade rejected: [\"app.tovi.openvpn\", \"app.tovi.wireguard\"]");
    }
}

TEST_F(SystemExtMgrTest, unreachableDaemonFailsBothAndFallbackFails) {
    // The error stays in force for the fallback look too, which is why the log holds a failed
    // installation as well as a failed fallback check. The activation still settles, so nothing
    // waits on a daemon that does not answer.
    prefs->failAlways("serviceInfo", vpnerr::make(vpnerr::serviceUnavailable, "unreachable"));
    activateBoth();
    advance(1);
    EXPECT_FALSE(mgr->isActivated());
    EXPECT_TRUE(mgr->activationSettled());
    const QStringList m = messages();
    EXPECT_TRUE(m.contains("[SystemExtMgr] Installation failed: app.tovi.wireguard - type=VPNError, domain=app.tovi.vpn, code=7"));
    EXPECT_TRUE(m.contains("[SystemExtMgr] Fallback check failed: type=VPNError, domain=app.tovi.vpn, code=7"));
    // The ids are listed in alphabetical order, not in the order of the requests.
    EXPECT_EQ(m.last(),
              "[SystemExtMgr] System extensions not activated: [\"app.tovi.openvpn\", \"app.tovi.wireguard\"]");
}

TEST_F(SystemExtMgrTest, deniedAccessAsksForApprovalAtWarningLevel) {
    prefs->failAlways("serviceInfo", vpnerr::make(vpnerr::permissionDenied, "denied"));
    mgr->requestActivation(wg);
    advance(1);
    EXPECT_FALSE(mgr->isActivated());
    EXPECT_TRUE(mgr->activationSettled());
    QStringList warnings;
    for (const auto &line : syslog().lines()) {
        EXPECT_NE(line.type, LogType::Error) << line.text.toStdString();
        // Lines of this level are the warnings. Denied access must not appear as an error, because
        // the user can put it right by following the guidance.
        if (line.type == LogType::Default)
            warnings << line.text.mid(line.text.indexOf("] ") + 2);
    }
    EXPECT_TRUE(warnings.contains("[SystemExtMgr] User approval required: app.tovi.wireguard"));
    EXPECT_TRUE(warnings.contains("[SystemExtMgr] " + mgr->approvalGuidance()));
}

TEST_F(SystemExtMgrTest, fallbackSeesProvidersAvailableNow) {
    // The OpenVPN request fails; by the fallback look the daemon runs both.
    serve("1.4.0", {wg});
    // With 1 s of latency both requests are answered at 1 s, OpenVPN as missing. The fallback look
    // starts then and is answered at 2 s with what the daemon offers by that time, so the change
    // made at 1.5 s is seen.
    prefs->setLatency(1);
    activateBoth();
    advance(1.5); // both requests answered, the fallback look is under way
    serve("1.4.0", {wg, ovpn});
    advance(1);
    EXPECT_TRUE(mgr->isActivated());
    EXPECT_EQ(messages().last(), "[SystemExtMgr] Fallback check: Extensions available (wg=true ovpn=true)");
}

TEST_F(SystemExtMgrTest, newerRequestSupersedesOlder) {
    serve("1.4.0", {wg, ovpn});
    // The requests start at 0 s and 0.5 s, so their answers come at 1 s and 1.5 s. At 1.1 s the
    // first answer has been dropped as superseded and the id is still pending; at 1.6 s the second
    // has activated it, and only once.
    prefs->setLatency(1);
    mgr->requestActivation(wg);
    advance(0.5);
    mgr->requestActivation(wg);
    advance(0.6); // the first answer arrives while the second is pending
    EXPECT_TRUE(mgr->pendingIds().contains(wg));
    EXPECT_FALSE(mgr->activationSettled());
    advance(0.5);
    EXPECT_FALSE(mgr->pendingIds().contains(wg));
    EXPECT_TRUE(mgr->activatedIds().contains(wg));
    const QStringList m = messages();
    EXPECT_EQ(m.count("[SystemExtMgr] Activated: app.tovi.wireguard"), 1);
    EXPECT_TRUE(m.contains("[SystemExtMgr] Request superseded: app.tovi.wireguard"));
}

TEST_F(SystemExtMgrTest, fallbackOfAnOlderBatchDoesNotSettleANewerOne) {
    serve("1.4.0", {wg});
    // The first batch is answered at 1 s and its fallback look at 2 s; the second batch starts at
    // 1.5 s and is answered at 2.5 s. At 2.1 s the old look is in, and it must neither settle the
    // new batch nor log a result for it.
    prefs->setLatency(1);
    activateBoth();
    advance(1.5); // the fallback look of this batch is under way
    serve("1.4.0", {wg, ovpn});
    activateBoth(); // the main window asks again
    advance(0.6);   // the old fallback answers first
    EXPECT_FALSE(mgr->activationSettled());
    EXPECT_FALSE(messages().join('\n').contains("not activated"));
    advance(1);
    EXPECT_TRUE(mgr->isActivated());
    EXPECT_TRUE(mgr->activationSettled());
    EXPECT_EQ(messages().last(), "[SystemExtMgr] All system extensions activated");
}

TEST_F(SystemExtMgrTest, connectTimeoutTextNamesTheTunnelServiceInEveryInstallation) {
    const QString text =
        "VPN tunnel service not responding. Please start tovi-tunneld.service and make sure you are allowed to use it.";
    // The protocol name and the seconds passed in do not show up in the text, and it is the same
    // for a manager made with `true` or `false`.
    EXPECT_EQ(VPNMgr::connectTimeoutText(false, "OpenVPN", 30), text);
    SharedInstances::install<SystemExtMgr>(std::make_unique<SystemExtMgr>(false));
    EXPECT_EQ(VPNMgr::connectTimeoutText(false, "OpenVPN", 30), text);
}

// Replaces the two points where the manager touches the system. The command is kept instead of
// run, and the test calls `finish` itself, so it decides when and how the start ends.
// `unitInstalled` takes the place of looking for the unit file.
class RecordingSystemExtMgr : public SystemExtMgr {
public:
    using SystemExtMgr::SystemExtMgr;
    QStringList command;
    bool unitInstalled = true;
    std::function<void(const ServiceCommandResult &)> finish;

protected:
    void startServiceCommand(const QString &program, const QStringList &arguments,
                             std::function<void(const ServiceCommandResult &)> done) override {
        command = QStringList{program} + arguments;
        finish = std::move(done);
    }
    bool serviceUnitInstalled() const override { return unitInstalled; }
};

TEST_F(SystemExtMgrTest, settingsActionEnablesTheUnitOnlyWhenItIsInstalled) {
    RecordingSystemExtMgr m(true);
    m.openExtensionSettings();
    EXPECT_EQ(m.command, (QStringList{"pkexec", "systemctl", "enable", "--now", "tovi-tunneld.service"}));
    EXPECT_EQ(m.approvalGuidance(),
              "Enable and start the tunnel service as root: sudo systemctl enable --now tovi-tunneld.service");
    // `finish` has not been called yet, so the start still counts as under way.
    EXPECT_EQ(m.serviceStartOutcome(), "Starting the tunnel service...");

    // Without the unit: nothing to enable; what to do instead is the outcome.
    m.command.clear();
    m.unitInstalled = false;
    m.openExtensionSettings();
    EXPECT_TRUE(m.command.isEmpty());
    // This manager was made with `true`, and so the command names the daemon beside the app, as
    // `daemonCommandFor` does for a self-contained install.
    EXPECT_EQ(m.approvalGuidance(),
              "Start the tunnel service as root: sudo " + QCoreApplication::applicationDirPath() + "/tovi-tunneld");
    EXPECT_TRUE(messages().contains("[SystemExtMgr] tovi-tunneld.service is not installed. " + m.approvalGuidance()));
    EXPECT_EQ(m.serviceStartOutcome(),
              "The tunnel service is not installed as a system service. " + m.approvalGuidance());
}

TEST_F(SystemExtMgrTest, theStartsOutcomeIsShownUntilTheServiceAnswersAgain) {
    using R = SystemExtMgr::ServiceCommandResult;
    const QString retry = "Enable and start the tunnel service as root: sudo systemctl enable --now tovi-tunneld.service";
    // A result holds whether the command could be run, its exit code and its error output. The two
    // pkexec codes are turned into their own wording and the output is left out. For other
    // failures the last line of the output is shown, or the exit code when there is no output, as
    // with code 3.
    const struct {
        const char *name;
        R result;
        QString outcome;
    } cases[] = {
        {"started", {true, 0, {}}, "The tunnel service was started."},
        {"prompt dismissed", {true, SystemExtMgr::pkexecDismissed, {}},
         "The tunnel service could not be started: the request was dismissed. " + retry},
        {"not authorised", {true, SystemExtMgr::pkexecNotAuthorized, "Error executing command as another user"},
         "The tunnel service could not be started: permission was not granted. " + retry},
        {"no pkexec", {false, -1, "No such file or directory"},
         "The tunnel service could not be started: pkexec is not available. " + retry},
        {"the unit fails: its last error line",
         {true, 1, "Created symlink.\nJob for tovi-tunneld.service failed because the control process exited.\n"},
         "The tunnel service could not be started: Job for tovi-tunneld.service failed because the control process "
         "exited.. " + retry},
        {"silent failure", {true, 3, {}}, "The tunnel service could not be started: systemctl ended with code 3. " + retry},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSystemExtMgr m(false);
        int changes = 0;
        QObject::connect(&m, &SystemExtMgr::serviceStartOutcomeChanged, &m, [&] { ++changes; });
        m.openExtensionSettings();
        // A filled callback proves that the command was handed over; calling an empty one would
        // throw.
        ASSERT_TRUE(m.finish);
        m.finish(c.result);
        settle();
        EXPECT_EQ(m.serviceStartOutcome(), c.outcome);
        // One change for the start being under way and one for its end.
        EXPECT_EQ(changes, 2);
        // The service answering again ends the message.
        prefs->setServiceRunning(false);
        // Losing the service leaves the message in place; the return to running takes it away.
        // From the second case on the fake is already running, so it has to be stopped first for
        // the return to be a change.
        EXPECT_EQ(m.serviceStartOutcome(), c.outcome);
        prefs->setServiceRunning(true);
        EXPECT_FALSE(m.serviceStartOutcome());
    }
}

// With `false` the daemon is looked for in directories next to the app's own, and it has to be
// executable. With `true` the path beside the app is given without a look at the disk:
// usr/bin/tovi-tunneld is expected although no such file is made here.
TEST_F(SystemExtMgrTest, theDaemonCommandIsTheOneThisInstallCanRun) {
    // The file stays empty, since the lookup goes by its path and mode and does not run it.
    auto executable = [](const QString &path) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    };
    // A source build: the app in build/src, the daemon in build/tunneld.
    const QString build = tempPath() + "/build";
    executable(build + "/src/tovi");
    executable(build + "/tunneld/tovi-tunneld");
    EXPECT_EQ(SystemExtMgr::daemonCommandFor(build + "/src", false), build + "/tunneld/tovi-tunneld");
    // A package: the app in bin, the daemon in sbin.
    const QString usr = tempPath() + "/usr";
    executable(usr + "/sbin/tovi-tunneld");
    EXPECT_EQ(SystemExtMgr::daemonCommandFor(usr + "/bin", false), usr + "/sbin/tovi-tunneld");
    // A self-contained install: beside the app.
    EXPECT_EQ(SystemExtMgr::daemonCommandFor(usr + "/bin", true), usr + "/bin/tovi-tunneld");
    // A file that cannot run is no daemon.
    const QString other = tempPath() + "/other";
    QDir().mkpath(other + "/tunneld");
    QFile plain(other + "/tunneld/tovi-tunneld");
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    // The file is made without an execute permission. Which other path is chosen instead is left
    // open; it just must not be this one.
    EXPECT_NE(SystemExtMgr::daemonCommandFor(other + "/src", false), other + "/tunneld/tovi-tunneld");
}

TEST_F(SystemExtMgrTest, serviceUnitIsFoundInAnyUnitDirectory) {
    const QString a = tempPath() + "/a", b = tempPath() + "/b";
    QDir().mkpath(a);
    QDir().mkpath(b);
    // A directory that does not exist is passed over and is not an error.
    EXPECT_FALSE(SystemExtMgr::serviceUnitInstalledIn({a, b, tempPath() + "/missing"}));
    QFile unit(b + "/tovi-tunneld.service");
    ASSERT_TRUE(unit.open(QIODevice::WriteOnly));
    unit.close();
    // The unit lies in the second directory, so an empty first one must not end the search.
    EXPECT_TRUE(SystemExtMgr::serviceUnitInstalledIn({a, b}));
}

TEST_F(SystemExtMgrTest, dmgModeNeedsAnExecutableDaemonBesideTheApp) {
    const QString dir = tempPath() + "/bin";
    EXPECT_FALSE(SystemExtMgr::bundleHasSystemExtensions(dir)); // no directory
    QDir().mkpath(dir);
    EXPECT_FALSE(SystemExtMgr::bundleHasSystemExtensions(dir)); // empty
    QFile f(dir + "/tovi-tunneld");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // The mode is set outright so that the result does not hang on the umask; adding ExeOwner
    // afterwards is then the only difference between refusal and success.
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    EXPECT_FALSE(SystemExtMgr::bundleHasSystemExtensions(dir)); // not executable
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_TRUE(SystemExtMgr::bundleHasSystemExtensions(dir));
    EXPECT_FALSE(SystemExtMgr::bundleHasSystemExtensions(QString()));
}

} // namespace
} // namespace tovi
