/*
 * Tests what a logout does to the app's stored and live state, with fakes for secure storage, the
 * node service, app revocation and VPN preferences. Calling logout() runs a synchronous quick
 * part, which writes a record of pending steps to the ledger and shows the user signed out, and
 * then a clean-up that works through those steps while the logout barrier is running. Steps that
 * fail stay in the ledger, and a later logout or the next start takes them up again. Time is
 * driven by the test through advance() and settle(), so the five second limits are checked without
 * real waiting. Most tests therefore set up state, log out, call finishCleanup() and then compare
 * the ledger, the stores and the log lines.
 */
#include "support/ToviTest.h"

#include "QtPrinters.h"
#include "app/AppState.h"
#include "companion/CryptoMgr.h"
#include "companion/QVLogoutMgr.h"
#include "companion/services/QV2FASvc.h"
#include "companion/services/ToviCloudState.h"
#include "fakes/FakeQVLogoutMgr.h"
#include "fakes/FakeToviAPI.h"
#include "nodes/HostedDeviceKey.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "nodes/manage/HostedSharedCoordinator.h"
#include "platform/TerminationHold.h"
#include "platform/secrets/SecretBackend.h"
#include "platform/vpn/FakeVpnPreferences.h"
#include "storage/Keychain.h"
#include "storage/PlainStore.h"
#include "storage/ProfileStorage.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/WireGuardTestSupport.h"
#include "vpn/VPNMgr.h"
#include "vpn/WireGuardMgr.h"

#include <QMutexLocker>

namespace tovi {
namespace {

using Step = PendingLocalLogoutStep;
using test::FakeQVLogoutMgr;
using test::FakeToviAPI;

// Handed to AppState by signedIn() as its device id, so a test can check that the release request
// names exactly this machine.
const QString deviceId = QStringLiteral("0B6F1C1E-4A7D-4C55-9E55-2F4F4C6A7D10");

// A registry whose drain throws, standing for any failure inside the clean-up.
class ThrowingRegistry : public HostedPeerRegistry {
public:
    // The co_return is never reached, but it makes this function a coroutine. The exception is
    // therefore kept in the task and thrown where the clean-up awaits it, not at the plain call.
    QCoro::Task<bool> closeAndDrain(double) override {
        throw std::runtime_error("drain failed");
        co_return true;
    }
};

class LogoutTest : public test::ToviTest {
public:
    // The fakes go in before a test touches AppState, so that the logout code finds them through
    // the shared instances. SharedInstances takes ownership, and the fixture keeps plain pointers
    // to reach the members that exist on the fakes alone.
    void SetUp() override {
        ToviTest::SetUp();
        // install() returns the base type. The downcast holds because the object of exactly that
        // type was created in the same expression.
        secrets = &static_cast<MemorySecretBackend &>(
            SharedInstances::install<SecretBackend>(std::make_unique<MemorySecretBackend>()));
        api = &static_cast<FakeToviAPI &>(SharedInstances::install<ToviAPI>(std::make_unique<FakeToviAPI>()));
        revocations =
            &static_cast<FakeQVLogoutMgr &>(SharedInstances::install<QVLogoutMgr>(std::make_unique<FakeQVLogoutMgr>()));
        SharedInstances::install<TerminationHold>(std::make_unique<MemoryTerminationHold>());
        // Nothing is installed here, so this cast relies on the shared VpnPreferences already
        // being the fake one when SetUp gets this far.
        prefs = &static_cast<FakeVpnPreferences &>(VpnPreferences::shared());
    }

    CryptoMgr &crypto() { return CryptoMgr::shared(); }
    PlainStore &plain() { return PlainStore::shared(); }
    NEPreferenceGate &gate() { return NEPreferenceGate::shared(); }

    // Signed in as V1 with app A1, on a machine known to the node service.
    AppState &signedIn(QSet<QString> caps = {"app_data"}) {
        AppState &s = AppState::shared();
        // The id source is replaced before the login, so a logout that follows reads the fixed id.
        // A test that needs another id has to set it after signedIn(), as the unknown device test
        // does.
        s.setDeviceIdSource([] { return deviceId; });
        settle();
        // Identity is written straight into CryptoMgr instead of going through pairing. The vault
        // and app ids are also put in the plain store, because the clean-up has to remove the
        // stored copy as well as the one in memory.
        crypto().idType = "app";
        crypto().numericId = "7";
        crypto().currVeskId = "V1";
        crypto().currAppId = "A1";
        crypto().appCapabilities = caps;
        plain().set(QStringLiteral("V1"), QStringLiteral("qv.vesk_id"));
        plain().set(QStringLiteral("A1"), QStringLiteral("qv.app_id"));
        EXPECT_TRUE(s.login("Ada"));
        return s;
    }

    // Stores a bare configuration with no protocol and no profile behind it. That is enough for
    // tests that ask whether the clean-up removes configurations; runningWireGuardTunnel() builds
    // one that the tunnel manager recognises.
    QString storeConfiguration(VpnStatus status = VpnStatus::connected) {
        TunnelConfiguration c;
        c.localizedDescription = QStringLiteral("lab");
        c.onDemandEnabled = true;
        return prefs->addConfiguration(c, status);
    }
    // A WireGuard profile whose tunnel is up, as the tunnel manager finds it.
    QString runningWireGuardTunnel() {
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = QStringLiteral("WG");
        p.serverAddress = QStringLiteral("198.18.0.1");
        p.protocolType = VPNProtocol::wireGuard;
        p.rawConfig = test::wgText();
        EXPECT_TRUE(ProfileStorage::shared().addOrUpdate(p));
        TunnelConfiguration c;
        TunnelProviderProtocol proto;
        proto.providerBundleIdentifier = QString::fromLatin1(kWireGuardProviderId);
        proto.serverAddress = p.serverAddress;
        // The profileId entry ties the configuration to the profile saved above, and both carry
        // the same WireGuard text.
        proto.providerConfiguration = {{QStringLiteral("wgConfig"), test::wgText()},
                                       {QStringLiteral("profileId"), uuidText(p.id)}};
        c.protocol = proto;
        c.enabled = true;
        c.onDemandEnabled = true;
        c.onDemandRules = {OnDemandRule{}};
        const QString id = prefs->addConfiguration(c, VpnStatus::connected);
        // The manager is asked for after the configuration is stored as connected, and settle()
        // lets it take up that state. The check that follows stops a test from going on with a
        // tunnel the manager never noticed.
        WireGuardMgr::shared();
        settle();
        EXPECT_EQ(WireGuardMgr::shared().status(), VPNConnStatus::connected);
        return id;
    }

    // Passing builtIn or a hosted node id makes a profile that came with the sign-in and goes away
    // at logout. With the defaults it is the user's own and has to survive.
    VPNProfile addProfile(bool builtIn = false, std::optional<qint64> hostedNode = std::nullopt) {
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = QStringLiteral("P");
        p.serverAddress = QStringLiteral("198.18.0.1");
        p.isBuiltIn = builtIn;
        p.hostedNodeId = hostedNode;
        p.rawConfig = QStringLiteral("[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nAllowedIPs = 0.0.0.0/0\n");
        EXPECT_TRUE(ProfileStorage::shared().addOrUpdate(p));
        return p;
    }

    QList<PendingLocalLogoutRecord> ledger() { return AppState::shared().loadPendingLogoutLedger().records; }
    // Runs the clean-up until the barrier opens (at most `limit` seconds).
    void finishCleanup(double limit = 60) {
        // Moves the test clock in steps of 0.05 s, so the default limit of 60 s allows about 1200
        // steps. Reaching the limit is not reported here; tests that care check the barrier or the
        // final log line themselves. The settle() afterwards delivers work queued as the barrier
        // opened.
        for (double t = 0; t <= limit && AppState::shared().logoutBarrier().isRunning(); t += 0.05)
            advance(0.05);
        settle();
    }
    // count() and indexOf() match whole lines, while logged() matches a prefix and suits lines
    // that end in variable text. indexOf() gives -1 for a line that was not logged, so compare
    // positions only where the earlier line is known to exist.
    int count(const QString &line) { return int(appMessages().count(line)); }
    int indexOf(const QString &line) { return int(appMessages().indexOf(line)); }
    bool logged(const QString &prefix) {
        const QStringList all = appMessages();
        return std::any_of(all.begin(), all.end(), [&](const QString &m) { return m.startsWith(prefix); });
    }

    // Borrowed pointers; the objects belong to SharedInstances.
    MemorySecretBackend *secrets = nullptr;
    FakeToviAPI *api = nullptr;
    FakeQVLogoutMgr *revocations = nullptr;
    FakeVpnPreferences *prefs = nullptr;
};

// ------------------------------------------------------------ quick part

TEST_F(LogoutTest, quickPartRecordsFirstAndShowsSignedOutLast) {
    AppState &s = signedIn({"app_data"});
    // Delays the answer to the peer release by a second, so the clean-up is still busy when the
    // barrier is checked at the end of the test.
    api->releaseDelay = 1;
    ASSERT_TRUE(ToviCloudState::shared().active());
    s.setCloudSyncWarning(QStringLiteral("warn"));
    const quint64 sessionGen = gate().sessionGen;
    const QString epoch = *plain().string(AppState::sessionEpochKey);

    // What holds at the moment the user is shown signed out.
    struct Seen {
        QList<PendingLocalLogoutRecord> ledger;
        bool blocked = false;
        bool cloud = true;
        bool suspended = false;
        QStringList lines;
    };
    // Stays empty if the signal is not emitted, which the ASSERT after logout() catches.
    std::optional<Seen> seen;
    // Sender and receiver live on the same thread, so this runs inside logout() at the moment of
    // the signal. Reading the same values after logout() returns could not tell whether they were
    // set before or after the user was shown signed out.
    QObject::connect(&s, &AppState::isLoggedInChanged, &s, [&](bool on) {
        if (!on)
            seen = Seen{ledger(), gate().connectsBlocked, ToviCloudState::shared().active(),
                        QV2FASvc::shared()._suspended.load(), appMessages()};
    });
    s.logout();

    ASSERT_TRUE(seen);
    // The ledger has to be written before the signed-out state shows, so that a process that ends
    // right then still knows at its next start what is left to do. The three steps are the
    // configurations, the device key and the local session.
    ASSERT_EQ(seen->ledger.size(), 1);
    EXPECT_EQ(seen->ledger[0].epoch, epoch);
    EXPECT_EQ(seen->ledger[0].veskId, QStringLiteral("V1"));
    EXPECT_EQ(seen->ledger[0].steps.size(), 3);
    EXPECT_TRUE(seen->blocked);
    EXPECT_FALSE(seen->cloud);
    EXPECT_TRUE(seen->suspended);
    const qsizetype twoFactor = seen->lines.indexOf("[QV2FA] Session reset");
    const qsizetype ws = seen->lines.indexOf("[WS] Disconnected");
    // Without this check a missing two-factor line would give -1, and the order check below would
    // pass with the disconnect line at any position.
    ASSERT_GE(twoFactor, 0);
    EXPECT_GT(ws, twoFactor);
    // One logout raises the generation by exactly one, and it does so in the quick part, before
    // the clean-up has finished.
    EXPECT_EQ(gate().sessionGen, sessionGen + 1);
    EXPECT_EQ(revocations->intents, QStringList{"A1"});
    EXPECT_FALSE(s.uid() || s.appId() || s.userNickname() || s.cloudSyncWarning());
    EXPECT_FALSE(s.isCloudConnected());
    EXPECT_EQ(crypto().idType, "tmp");
    EXPECT_TRUE(s.logoutBarrier().isRunning());
}

// Differs from the quick part test in the extra "ap" capability alone. With just "app_data" the
// logout records a revocation intent for A1; with "ap" present it records none.
TEST_F(LogoutTest, revocationOnlyWithoutTwoFactorAccess) {
    AppState &s = signedIn({"ap", "app_data"});
    s.logout();
    EXPECT_TRUE(revocations->intents.isEmpty());
}

TEST_F(LogoutTest, secondLogoutWhileCleanupRunsDoesNothing) {
    AppState &s = signedIn();
    // Keeps the first clean-up waiting for two seconds, so the second logout() surely meets a
    // running barrier. One release request and one final line show that it neither queued nor
    // restarted anything.
    api->releaseDelay = 2;
    s.logout();
    settle();
    s.logout();
    finishCleanup();
    EXPECT_EQ(ledger().size(), 0);
    EXPECT_EQ(api->releasedDeviceIds.size(), 1);
    EXPECT_EQ(count("[AppState] Logged out"), 1);
}

// With nobody signed in, logout() is not skipped: it still reaches the final line and leaves no
// record behind.
TEST_F(LogoutTest, logoutWhileSignedOutRunsInFull) {
    AppState &s = AppState::shared();
    settle();
    s.logout();
    finishCleanup();
    EXPECT_EQ(count("[AppState] Logged out"), 1);
    EXPECT_TRUE(ledger().isEmpty());
}

// ------------------------------------------------------------ clean-up

TEST_F(LogoutTest, cleanupStopsTunnelsRemovesSessionDataAndEmptiesTheLedger) {
    AppState &s = signedIn();
    // Two configurations are stored, one running and one disconnected. Both must be gone at the
    // end, and the first stop call must be for the running one.
    const QString running = runningWireGuardTunnel();
    storeConfiguration(VpnStatus::disconnected);
    const VPNProfile builtIn = addProfile(true);
    const VPNProfile own = addProfile();
    UserDefaults::shared().setValue(AppState::lastConnProfileIdKey, uuidText(builtIn.id));
    // Keys of two vaults: the one of the signed-in vault V1 has to go, the one of V2 must not be
    // touched.
    Keychain::shared().set("key", hostedDeviceKeyPrefix + "V1");
    Keychain::shared().set("other", hostedDeviceKeyPrefix + "V2");
    api->releaseAnswer = [] { return qint64(3); };

    s.logout();
    finishCleanup();

    EXPECT_TRUE(prefs->stored().isEmpty());
    EXPECT_FALSE(prefs->callsOf("stop").isEmpty());
    EXPECT_EQ(prefs->callsOf("stop").first().id, running);
    EXPECT_EQ(api->releasedDeviceIds, QStringList{deviceId});
    EXPECT_EQ(count("[AppState] Released hosted peers at logout: 3"), 1);
    EXPECT_FALSE(ProfileStorage::shared().profile(builtIn.id));
    EXPECT_TRUE(ProfileStorage::shared().profile(own.id));
    EXPECT_FALSE(UserDefaults::shared().contains(AppState::lastConnProfileIdKey));
    EXPECT_EQ(UserDefaults::shared().boolean(AppState::manualDisconnectKey), true);
    EXPECT_TRUE(Keychain::shared().isMissing(hostedDeviceKeyPrefix + "V1"));
    EXPECT_FALSE(Keychain::shared().isMissing(hostedDeviceKeyPrefix + "V2"));
    EXPECT_FALSE(crypto().currVeskId);
    EXPECT_FALSE(plain().string(QStringLiteral("qv.vesk_id")));
    EXPECT_TRUE(ledger().isEmpty());
    // ledger() is empty both for a missing entry and for a stored ledger without records. This
    // line asks for the stricter result, that the entry itself is removed.
    EXPECT_FALSE(plain().data(AppState::pendingLogoutKey));
    EXPECT_FALSE(gate().connectsBlocked);
    EXPECT_FALSE(s.logoutBarrier().isRunning());
    EXPECT_EQ(count("[AppState] Logged out"), 1);
}

// Calls the profile removal directly, without a logout. The remembered id survives in one case out
// of four: when it names an ordinary profile that still exists. A hosted profile is removed by the
// call itself, a random UUID matches nothing, and "last" does not parse as an id.
TEST_F(LogoutTest, lastUsedProfileIsForgottenOnlyWhenItWentOrIsGone) {
    struct Case {
        const char *name;
        // A function and not a ready value, because two cases add a profile, and that has to
        // happen after the loop has installed the storage for their turn.
        std::function<QString(LogoutTest &)> value;
        bool kept;
    };
    const QList<Case> cases{
        {"hosted profile", [](LogoutTest &t) { return uuidText(t.addProfile(false, 42).id); }, false},
        {"ordinary profile that exists", [](LogoutTest &t) { return uuidText(t.addProfile().id); }, true},
        {"ordinary profile that is gone", [](LogoutTest &) { return uuidText(QUuid::createUuid()); }, false},
        {"not a UUID", [](LogoutTest &) { return QStringLiteral("last"); }, false},
    };
    for (const Case &c : cases) {
        SharedInstances::install<ProfileStorage>(std::make_unique<ProfileStorage>());
        const QString value = c.value(*this);
        UserDefaults::shared().setValue(AppState::lastConnProfileIdKey, value);
        AppState::shared().removeLoginAuthorizedProfiles();
        EXPECT_EQ(UserDefaults::shared().string(AppState::lastConnProfileIdKey) == value, c.kept) << c.name;
    }
}

TEST_F(LogoutTest, failedConfigurationRemovalStaysShownAndUnblocksConnects) {
    storeConfiguration();
    AppState &s = signedIn();
    // The failure stays in force until it is set to nullopt, so retries within the same clean-up
    // fail as well.
    prefs->failAlways("remove", Error(QStringLiteral("test"), 1, QStringLiteral("daemon says no")));
    s.logout();
    finishCleanup();
    const auto records = ledger();
    ASSERT_EQ(records.size(), 1);
    // The key and session steps are finished and struck off, so one stubborn step does not hold
    // back the others.
    EXPECT_EQ(records[0].steps, QSet<Step>{Step::removeNEPreferences});
    EXPECT_EQ(count("[AppState] VPN configurations remained after logout cleanup"), 1);
    EXPECT_EQ(VPNMgr::shared().errorMsg(), QStringLiteral("Failed to remove VPN configuration"));
    // The warning must come before the final line: the logout still ends, but with the leftover
    // already reported.
    EXPECT_GT(indexOf("[AppState] Logged out"), indexOf("[AppState] VPN configurations remained after logout cleanup"));
    // The gate opens even though a configuration remained. If it stayed shut, the user could not
    // connect again until the daemon gave in.
    EXPECT_FALSE(gate().connectsBlocked);

    // Retried by the next logout, and gone once the daemon lets go.
    prefs->failAlways("remove", std::nullopt);
    s.logout();
    finishCleanup();
    EXPECT_TRUE(ledger().isEmpty());
    EXPECT_TRUE(prefs->stored().isEmpty());
}

TEST_F(LogoutTest, daemonGoneKeepsTheConfigurationStep) {
    storeConfiguration();
    AppState &s = signedIn();
    // Here listing the configurations fails, not removing them. An unreadable list must not pass
    // for an empty one, or the step would be struck off with the configuration still stored.
    prefs->failAlways("loadAll", Error(QStringLiteral("test"), 2, QStringLiteral("no daemon")));
    s.logout();
    finishCleanup();
    const auto records = ledger();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].steps, QSet<Step>{Step::removeNEPreferences});
    EXPECT_EQ(count("[AppState] Logged out"), 1);
    EXPECT_FALSE(gate().connectsBlocked);

    // At the next start the daemon is back: the teardown finishes the step.
    prefs->failAlways("loadAll", std::nullopt);
    // Stands for a restart: a new AppState reads the ledger that the old one left. From here on s
    // names the replaced object, so the rest goes through AppState::shared().
    SharedInstances::install<AppState>(std::make_unique<AppState>()).start();
    finishCleanup();
    EXPECT_TRUE(ledger().isEmpty());
    EXPECT_TRUE(prefs->stored().isEmpty());
}

TEST_F(LogoutTest, unreadableKeychainKeepsKeyAndSessionStepsForLater) {
    AppState &s = signedIn();
    Keychain::shared().set("key", hostedDeviceKeyPrefix + "V1");
    // Locked means unreadable for now, which is different from an entry that does not exist. The
    // clean-up cannot prove that the key and the session are gone, so it must keep both steps; the
    // configuration step does not need secure storage and completes.
    secrets->readStatus = SecretStatus::locked;
    // The keychain caches what it read; a fresh one sees the locked store.
    SharedInstances::install<Keychain>(std::make_unique<Keychain>());
    s.logout();
    finishCleanup();
    const auto records = ledger();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].steps, QSet<Step>({Step::removeDeviceKey, Step::clearLocalSession}));
    EXPECT_EQ(count("[AppState] Logout cleanup step deferred until secure storage is readable: removeDeviceKey"), 1);
    EXPECT_EQ(count("[HostedWG] Hosted device key removal deferred: secure storage temporarily unreadable"), 1);
    EXPECT_EQ(count("[AppState] Local session or account key still present after logout cleanup"), 1);

    secrets->readStatus.reset();
    // The store is readable again, and a second logout, now without a session, finishes the two
    // steps left over from the first.
    s.logout();
    finishCleanup();
    EXPECT_TRUE(ledger().isEmpty());
    EXPECT_TRUE(Keychain::shared().isMissing(hostedDeviceKeyPrefix + "V1"));
}

TEST_F(LogoutTest, connectsAreUnblockedWhenTheCleanupThrows) {
    // Installed before the logout, so the clean-up awaits the throwing drain. The exception must
    // not leave the gate blocked or the barrier running, since either would lock the user out.
    SharedInstances::install<HostedPeerRegistry>(std::make_unique<ThrowingRegistry>());
    AppState &s = signedIn();
    s.logout();
    finishCleanup();
    EXPECT_FALSE(gate().connectsBlocked);
    EXPECT_FALSE(s.logoutBarrier().isRunning());
    // The record stays for the next run.
    EXPECT_EQ(ledger().size(), 1);
}

TEST_F(LogoutTest, registrationsThatDoNotDrainAreCancelledAfterFiveSeconds) {
    AppState &s = signedIn();
    HostedPeerRegistry &reg = HostedPeerRegistry::shared();
    // Puts one registration into the registry by hand, with a matching count of one in flight, so
    // that the drain has something to wait for.
    CancellationSource registration;
    reg.tasks.insert(QUuid::createUuid(), registration);
    reg.inFlight = 1;
    // Plays the part of a registration that ends when it is cancelled, dropping the count to zero
    // under the registry's lock. Until then nothing lowers the count, so the drain has to run into
    // its limit.
    const CancellationRegistration onCancel = registration.token().onCancel([&] {
        QMutexLocker l(&reg.lock);
        reg.inFlight = 0;
    });
    s.logout();
    // Just short of the five second limit: the registry is already closed, but the clean-up has
    // not given up waiting yet.
    advance(4.9);
    EXPECT_FALSE(logged("[AppState] Hosted peer registrations still in flight"));
    EXPECT_TRUE(reg.closed);
    finishCleanup();
    EXPECT_EQ(count("[AppState] Hosted peer registrations still in flight at logout; releasing anyway"), 1);
    EXPECT_EQ(reg.inFlight, 0);
    EXPECT_EQ(count("[AppState] Logged out"), 1);
}

// ------------------------------------------------------------ hosted peer release

TEST_F(LogoutTest, releaseThatAnswersInTimeWinsTheRace) {
    AppState &s = signedIn();
    // Four seconds is inside the limit of five, so the answer arrives first and neither the
    // timeout nor a failure may be logged.
    api->releaseDelay = 4;
    api->releaseAnswer = [] { return qint64(2); };
    s.logout();
    finishCleanup();
    EXPECT_EQ(count("[AppState] Released hosted peers at logout: 2"), 1);
    EXPECT_FALSE(logged("[AppState] Releasing hosted peers timed out"));
    EXPECT_FALSE(logged("[AppState] Failed to release hosted peers"));
}

TEST_F(LogoutTest, releaseThatNeverAnswersTimesOutAfterFiveSeconds) {
    AppState &s = signedIn();
    // A negative delay makes the fake never answer, which leaves the timeout as the one way out.
    // At 4.9 s the barrier must still be running, and soon after that the clean-up goes on.
    api->releaseDelay = -1;
    s.logout();
    advance(4.9);
    EXPECT_FALSE(logged("[AppState] Releasing hosted peers timed out"));
    EXPECT_TRUE(s.logoutBarrier().isRunning());
    finishCleanup();
    EXPECT_EQ(count("[AppState] Releasing hosted peers timed out; continuing logout"), 1);
    // The cancelled request reports its end too.
    EXPECT_TRUE(logged("[AppState] Failed to release hosted peers at logout: type=CancellationError"));
    EXPECT_EQ(count("[AppState] Logged out"), 1);
}

TEST_F(LogoutTest, failedReleaseIsLoggedAndTheLogoutGoesOn) {
    AppState &s = signedIn();
    // The return type is spelled out because the body just throws; the compiler would otherwise
    // deduce void, which does not fit a function that answers with a number.
    api->releaseAnswer = []() -> qint64 { throw ToviAPI::ToviAPIError::reqFailed(500, std::nullopt); };
    s.logout();
    finishCleanup();
    EXPECT_TRUE(logged("[AppState] Failed to release hosted peers at logout: "));
    EXPECT_EQ(count("[AppState] Logged out"), 1);
}

TEST_F(LogoutTest, noReleaseWithoutVaultOrWithUnknownDevice) {
    {
        // First half: nobody is signed in, so there is no vault to release peers for. The step is
        // passed over without a request and without a log line.
        AppState &s = AppState::shared();
        settle();
        s.logout();
        finishCleanup();
        EXPECT_TRUE(api->releasedDeviceIds.isEmpty());
        EXPECT_FALSE(logged("[AppState] Released hosted peers"));
        EXPECT_FALSE(logged("[AppState] Failed to release hosted peers"));
    }
    AppState &s = signedIn();
    s.setDeviceIdSource([] { return QStringLiteral("unknown"); });
    s.logout();
    finishCleanup();
    EXPECT_TRUE(api->releasedDeviceIds.isEmpty());
    EXPECT_EQ(count("[AppState] Device id unknown; not releasing hosted peers at logout"), 1);
    // The count covers the whole test: one line from the signed-out logout in the block above, and
    // one from this logout.
    EXPECT_EQ(count("[AppState] Logged out"), 2);
}

// ------------------------------------------------------------ resume

TEST_F(LogoutTest, unfinishedLogoutIsCompletedAtStart) {
    storeConfiguration();
    // The stored session epoch and the epoch in the ledger are the same, which marks the stored
    // session as the one whose logout did not finish. AppState has to refuse to restore it.
    const QString epoch = makeSessionEpoch();
    plain().set(epoch, AppState::sessionEpochKey);
    PendingLocalLogoutLedger l;
    l.record(epoch, QStringLiteral("V1"));
    plain().set(l.encode(), AppState::pendingLogoutKey);

    // AppState is first asked for once the stores are filled, so it meets the unfinished logout as
    // it would at a program start. The teardown is under way when this returns, and a login is
    // turned away while it runs.
    AppState &s = AppState::shared();
    EXPECT_EQ(indexOf("[AppState] Completing unfinished local logout"),
              indexOf("[AppState] Previous logout did not finish; refusing to restore that session") + 1);
    EXPECT_TRUE(s.logoutBarrier().isRunning());
    EXPECT_TRUE(gate().connectsBlocked);
    EXPECT_FALSE(s.login("Ada"));
    finishCleanup();
    EXPECT_TRUE(prefs->stored().isEmpty());
    EXPECT_TRUE(ledger().isEmpty());
    EXPECT_FALSE(gate().connectsBlocked);
}

TEST_F(LogoutTest, teardownUnblocksConnectsWhenStoppingTunnelsThrows) {
    VPNMgr::Managers managers;
    // Replaces the stop of the WireGuard tunnels with one that fails. As in ThrowingRegistry, the
    // unreachable co_return turns the lambda into a coroutine, so the error appears at the await.
    managers.disconnectAllWireGuard = []() -> QCoro::Task<void> {
        throw std::runtime_error("stop failed");
        co_return;
    };
    SharedInstances::install<VPNMgr>(std::make_unique<VPNMgr>(managers));
    PendingLocalLogoutLedger l;
    l.record(makeSessionEpoch(), QStringLiteral("V0"));
    plain().set(l.encode(), AppState::pendingLogoutKey);
    AppState &s = AppState::shared();
    finishCleanup();
    EXPECT_FALSE(gate().connectsBlocked);
    EXPECT_FALSE(s.logoutBarrier().isRunning());
    // The steps were not carried out, so the record has to be there for another attempt.
    EXPECT_EQ(ledger().size(), 1);
}

TEST_F(LogoutTest, teardownWithoutConfigurationStepLeavesTunnelsAndGateAlone) {
    storeConfiguration();
    PendingLocalLogoutLedger l;
    l.record(makeSessionEpoch(), QStringLiteral("V0"));
    // record() enters all the steps; cutting them down to the device key stands for a logout that
    // got further before it stopped. The teardown may then touch neither tunnels nor the session
    // generation, as the configuration may belong to later use.
    l.records[0].steps = {Step::removeDeviceKey};
    plain().set(l.encode(), AppState::pendingLogoutKey);
    const quint64 sessionGen = gate().sessionGen;
    AppState::shared();
    finishCleanup();
    EXPECT_EQ(prefs->stored().size(), 1);
    EXPECT_TRUE(prefs->callsOf("stop").isEmpty());
    EXPECT_EQ(gate().sessionGen, sessionGen);
    EXPECT_TRUE(ledger().isEmpty());
}

// A leftover record for V0 meets a live session on V1. Removing configurations or clearing the
// local session would hit the user who is signed in now, so those two steps stay in the ledger,
// and just the key of V0 is removed. No barrier is needed for that.
TEST_F(LogoutTest, signedInSessionOnlyCleansOtherVaultsKeys) {
    AppState &s = signedIn();
    Keychain::shared().set("k0", hostedDeviceKeyPrefix + "V0");
    Keychain::shared().set("k1", hostedDeviceKeyPrefix + "V1");
    PendingLocalLogoutLedger l;
    l.record(makeSessionEpoch(), QStringLiteral("V0"));
    plain().set(l.encode(), AppState::pendingLogoutKey);
    s.resumePendingLogoutIfNeeded();
    EXPECT_FALSE(s.logoutBarrier().isRunning());
    settle();
    EXPECT_TRUE(Keychain::shared().isMissing(hostedDeviceKeyPrefix + "V0"));
    EXPECT_FALSE(Keychain::shared().isMissing(hostedDeviceKeyPrefix + "V1"));
    const auto records = ledger();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].steps, QSet<Step>({Step::removeNEPreferences, Step::clearLocalSession}));
    EXPECT_TRUE(s.isLoggedIn());
    EXPECT_EQ(crypto().currVeskId, QStringLiteral("V1"));
}

TEST_F(LogoutTest, resumeAfterBarrierWaitsForTheRunningCleanup) {
    storeConfiguration();
    AppState &s = signedIn();
    // Makes the clean-up leave its configuration step behind, so the resume has work to do once
    // the barrier opens.
    prefs->failAlways("remove", Error(QStringLiteral("test"), 1, QStringLiteral("busy")));
    api->releaseDelay = 1;
    s.logout();
    bool resumed = false;
    // Starts the resume while the clean-up is held up by the delayed release. The flag must stay
    // false after settle(), which shows that the task is waiting and has not begun a second
    // teardown beside the first.
    QCoro::connect(s.resumePendingLogoutAfterBarrier(), &s, [&] { resumed = true; });
    settle();
    EXPECT_FALSE(resumed);
    EXPECT_FALSE(logged("[AppState] Completing unfinished local logout"));
    finishCleanup();
    settle();
    EXPECT_TRUE(resumed);
    // The clean-up left the configuration step; the resume took it up.
    EXPECT_GT(indexOf("[AppState] Completing unfinished local logout"), indexOf("[AppState] Logged out"));
}

// ------------------------------------------------------------ ledger for the pairing flow

TEST_F(LogoutTest, pairingFlowPutsBackWhatWasStored) {
    AppState &s = AppState::shared();
    settle();
    const auto first = s.recordPendingLocalLogout(QStringLiteral("V1"));
    // Nothing was stored before, so both previous values are empty. Restoring them has to remove
    // the entries that recording created, not write blank ones.
    EXPECT_FALSE(first.previousLedger);
    EXPECT_FALSE(first.previousEpoch);
    EXPECT_TRUE(plain().data(AppState::pendingLogoutKey));
    EXPECT_TRUE(plain().string(AppState::sessionEpochKey));
    s.restorePendingLogoutLedger(first.previousLedger);
    s.restoreSessionEpoch(first.previousEpoch);
    EXPECT_FALSE(plain().data(AppState::pendingLogoutKey));
    EXPECT_FALSE(plain().string(AppState::sessionEpochKey));

    plain().set(QStringLiteral("E0"), AppState::sessionEpochKey);
    s.recordPendingLocalLogout(std::nullopt);
    const QByteArray stored = *plain().data(AppState::pendingLogoutKey);
    const auto second = s.recordPendingLocalLogout(QStringLiteral("V2"));
    // The previous ledger comes back as the raw stored bytes, so an abandoned pairing can restore
    // exactly what was there, including the earlier record made without a vault id.
    EXPECT_EQ(second.previousLedger, stored);
    EXPECT_EQ(second.previousEpoch, QStringLiteral("E0"));
    s.restorePendingLogoutLedger(second.previousLedger);
    EXPECT_EQ(plain().data(AppState::pendingLogoutKey), stored);
}

// ------------------------------------------------------------ neighbours

TEST_F(LogoutTest, drainAnswersAtOnceWhenNothingIsInFlight) {
    HostedPeerRegistry &reg = HostedPeerRegistry::shared();
    const qint64 generation = reg.generation;
    // With nothing in flight the drain reports success without using its five seconds, yet it
    // still closes the registry and starts a new generation.
    EXPECT_TRUE(test::runTask(reg.closeAndDrain(5), clock(), 0.01));
    EXPECT_TRUE(reg.closed);
    EXPECT_EQ(reg.generation, generation + 1);
}

TEST_F(LogoutTest, coordinatorForgetsDeletionsButKeepsGenerations) {
    HostedSharedCoordinator &c = HostedSharedCoordinator::shared();
    const QUuid id = QUuid::createUuid();
    c.generations.insert(id, 2);
    c.deleted.insert(id, 2);
    c.cleanupFinished.insert(id, {2, true});
    c.restoreRequested.insert(id);
    c.resetForLogout();
    EXPECT_TRUE(c.deleted.isEmpty());
    EXPECT_TRUE(c.cleanupFinished.isEmpty());
    EXPECT_TRUE(c.restoreRequested.isEmpty());
    // value() would give 0 for a missing entry, so the 2 proves that the counter was carried
    // across the logout and did not start over.
    EXPECT_EQ(c.generations.value(id), 2);
}

TEST_F(LogoutTest, deviceKeyRemoval) {
    Keychain &k = Keychain::shared();
    k.set("legacy", legacyHostedDeviceKey);
    k.set("mine", hostedDeviceKeyPrefix + "V1");
    k.set("theirs", hostedDeviceKeyPrefix + "V2");
    // Removing the key of V1 also takes the legacy entry, which has no vault in its name, and
    // leaves the key of V2 in place.
    EXPECT_EQ(removeHostedDeviceKey("V1"), SecretEntryRemoval::removed);
    EXPECT_TRUE(k.isMissing(legacyHostedDeviceKey));
    EXPECT_TRUE(k.isMissing(hostedDeviceKeyPrefix + "V1"));
    EXPECT_FALSE(k.isMissing(hostedDeviceKeyPrefix + "V2"));
    // Both already gone: still removed, no line.
    EXPECT_EQ(removeHostedDeviceKey("V1"), SecretEntryRemoval::removed);
    EXPECT_FALSE(logged("[HostedWG]"));

    // A store that answers with failed is reported as a failure with its own log line, unlike a
    // locked store, where the removal is deferred.
    secrets->writeStatus = SecretStatus::failed;
    secrets->removeStatus = SecretStatus::failed;
    EXPECT_EQ(removeHostedDeviceKey("V2"), SecretEntryRemoval::failed);
    EXPECT_EQ(count("[HostedWG] Failed to remove hosted device key"), 1);
}

} // namespace
} // namespace tovi
