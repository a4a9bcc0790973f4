/*
 * Runs WireGuard connects against a fake tunnel service on a test clock, and checks what gets
 * saved, what the connection record shows and which error text remains. A connect goes through
 * reload, save, re-read and start, and the cases stop it at different points: before an attempt is
 * registered, at the secrets, when its lease goes stale, or when the service refuses the start.
 * `loaded()` comes before the connect, so the initial load cannot mix with the attempt. Store
 * latency is raised only after that, which lets a test choose by time the step it interrupts.
 */
#include "VpnGateTestSupport.h"
#include "WireGuardTestSupport.h"

#include "base/Cancellation.h"
#include "platform/secrets/SecretBackend.h"

using namespace tovi;
using namespace tovi::test;

namespace {

class WireGuardConnectTest : public WireGuardMgrTest {
protected:
    // Runs `step` once, the first time the profile's record appears: the
    // moment right after the connect created it, before its save.
    void whenRecordAppears(const QUuid &id, std::function<void()> step) {
        // The slot stays connected for as long as the app state lives, so the flag is what makes
        // it fire once. It is shared because the lambda is copied into the connection and outlives
        // this call.
        auto done = std::make_shared<bool>(false);
        QObject::connect(&app(), &AppState::connsChanged, &app(), [this, id, step, done] {
            if (!*done && app().conn(id)) {
                *done = true;
                // The flag is already set here, so a step that changes the connections itself, and
                // so re-enters this slot, does not run twice.
                step();
            }
        });
    }
};

} // namespace

// ---- the saved configuration

TEST_F(WireGuardConnectTest, ConnectSavesOneConfigurationWithOnDemandAndComesUp) {
    const VPNProfile p = addProfile("Office");
    loaded();
    connect(p);

    // The store started empty, so this entry comes from the connect itself. ASSERT rather than
    // EXPECT, because `first()` on an empty list is not allowed.
    ASSERT_EQ(fake->stored().size(), 1);
    const TunnelConfiguration c = fake->stored().first();
    EXPECT_EQ(c.localizedDescription, QStringLiteral("WireGuard - Office"));
    EXPECT_TRUE(c.enabled);
    EXPECT_TRUE(c.onDemandEnabled);
    EXPECT_EQ(c.onDemandRules, QList<OnDemandRule>{OnDemandRule{}});
    ASSERT_TRUE(c.protocol);
    EXPECT_EQ(c.protocol->providerBundleIdentifier, QStringLiteral("app.tovi.wireguard"));
    EXPECT_EQ(c.protocol->serverAddress, p.serverAddress);
    // Compares the whole key list, so any extra value handed to the provider fails here too.
    EXPECT_EQ(c.protocol->providerConfiguration.keys(), (QStringList{"profileId", "wgConfig"}));
    EXPECT_EQ(c.protocol->providerString("profileId"), uuidText(p.id));
    EXPECT_TRUE(c.protocol->providerString("wgConfig")->contains(kPrivateKey)); // secrets put back

    EXPECT_EQ(mgr().status(), VPNConnStatus::connected);
    EXPECT_EQ(mgr().currProfile()->id, p.id);
    EXPECT_EQ(recordOf(p.id), VPNStatus::Kind::connected);
    EXPECT_FALSE(mgr().errorMsg());
    EXPECT_EQ(defaults().value(AppState::lastConnProfileIdKey).toString(), uuidText(p.id));
    EXPECT_FALSE(mgr().connTimeoutTimers.contains(p.id)); // connected in time
    EXPECT_EQ(logCount("Connecting WireGuard: Office"), 1);
    EXPECT_EQ(logCount("Saved WireGuard configuration with On-Demand enabled: Office"), 1);
    for (const QString &line : appMessages())
        EXPECT_FALSE(line.contains(kPrivateKey)) << line.toStdString();

    // Connecting again saves into the same entry.
    connect(p);
    EXPECT_EQ(fake->stored().size(), 1);
}

// Only the local copy changes protocol; the stored profile stays WireGuard, so the check must look
// at the profile passed in. It comes before the attempt is registered, which is why neither a
// connect log line nor a "Connection failed:" prefix appears.
TEST_F(WireGuardConnectTest, WrongProtocolOnlySetsTheError) {
    VPNProfile p = addProfile("Not WireGuard");
    p.protocolType = VPNProtocol::openVPN;
    loaded();
    connect(p);
    EXPECT_EQ(mgr().errorMsg(), QStringLiteral("Configuration invalid"));
    EXPECT_TRUE(mgr().connectAttempts.isEmpty());
    EXPECT_TRUE(app().conns().isEmpty());
    EXPECT_EQ(logCount("Connecting WireGuard"), 0);
    EXPECT_TRUE(fake->callsOf("save").isEmpty());
}

TEST_F(WireGuardConnectTest, HostedProfilesAreHandedOn) {
    const VPNProfile p = addProfile("Node", false, 9);
    loaded();
    connect(p);
    // To the shared tunnel's member connect, which cannot register while
    // signed out: no configuration of its own, nothing saved.
    EXPECT_FALSE(mgr().managers.contains(p.id));
    EXPECT_EQ(statusOf(p.id), VPNConnStatus::disconnected);
    EXPECT_FALSE(recordOf(p.id));
    EXPECT_TRUE(fake->callsOf("save").isEmpty());
}

TEST_F(WireGuardConnectTest, ConfigureWithoutManagerOrSecretsWritesNothing) {
    VPNProfile p = addProfile("Keyless");
    loaded();
    // Reaching ADD_FAILURE means that the task returned normally; an error thrown inside the
    // coroutine comes out of `runTask` and lands in the catch.
    auto expectError = [&](const QString &domain, const QString &text) {
        try {
            runTask(mgr().configureManager(p, lease(p.id)), clock());
            ADD_FAILURE() << "no error";
        } catch (const Error &e) {
            EXPECT_EQ(e.domain(), domain);
            EXPECT_EQ(e.code(), 1);
            EXPECT_EQ(e.message(), text);
        }
    };
    // No connect ran, so no manager exists yet. The secrets are still in place, so this error can
    // only come from the manager check.
    expectError("app.tovi", "VPN manager not initialized");
    // An empty manager gets past the first check. With the keys gone from both the text and the
    // secret store, the second one must fail, and before the manager is given a protocol
    // configuration.
    mgr().managers.insert(p.id, std::make_shared<TunnelProviderManager>());
    p.rawConfig = wgText(false);
    ProfileSecretStore::removeSecrets(p.id);
    expectError("app.tovi.wireguard", "Configuration secrets unavailable");
    EXPECT_FALSE(mgr().managers.value(p.id)->protocolConfiguration()); // untouched
    EXPECT_TRUE(fake->callsOf("save").isEmpty());
}

// The user sees only the message behind a fixed prefix, while domain and code go to the log. The
// failed attempt must not leave its record behind.
TEST_F(WireGuardConnectTest, MissingSecretsFailTheConnect) {
    VPNProfile p = addProfile("Keyless");
    ProfileSecretStore::removeSecrets(p.id);
    loaded();
    connect(p);
    EXPECT_EQ(mgr().errorMsg(), QStringLiteral("Connection failed: Configuration secrets unavailable"));
    EXPECT_FALSE(app().conn(p.id));
    EXPECT_TRUE(fake->callsOf("save").isEmpty());
    EXPECT_EQ(logCount("Connection failed: type=Error, domain=app.tovi.wireguard, code=1"), 1);
}

TEST_F(WireGuardConnectTest, AnUnreadableKeyringIsNamedWithWhatToDo) {
    // The keyring has never been readable in this process: no Secret Service.
    static_cast<MemorySecretBackend &>(SecretBackend::shared()).readStatus = SecretStatus::unavailable;
    // Built by hand and not added to the profile storage; the connect works from the profile it is
    // given.
    VPNProfile p;
    p.id = QUuid::createUuid();
    p.name = QStringLiteral("Keyless");
    p.rawConfig = wgText(false);
    loaded();
    connect(p);
    EXPECT_EQ(mgr().errorMsg(),
              QStringLiteral("Connection failed: The system keyring is not available, so the profile's keys cannot "
                             "be read. Unlock your keyring, or start a Secret Service keyring if this desktop has "
                             "none, then try again."));
    EXPECT_FALSE(app().conn(p.id));
    EXPECT_TRUE(fake->callsOf("save").isEmpty());
}

// ---- leases

TEST_F(WireGuardConnectTest, AStaleLeaseEndsTheAttemptQuietly) {
    // Store operations take 1 s each: reload (0-1), save (1-2), re-read (2-3).
    struct Case {
        const char *name;
        double staleAt;
        int saves;
    };
    // At 0.5 s the reload is still running, so the save is never asked for. At 1.5 s the save has
    // already been sent and counts as one call, but the attempt ends before the start.
    for (const Case &c : {Case{"during the reload", 0.5, 0}, Case{"during the save", 1.5, 1}}) {
        const VPNProfile p = addProfile(c.name);
        loaded();
        fake->clearCalls();
        fake->setLatency(1.0);
        bool done = false;
        auto task = [&]() -> QCoro::Task<void> {
            co_await mgr().connect(p, lease(p.id));
            done = true;
        }();
        settle();
        advance(c.staleAt);
        // Going stale does not cut the running store operation short; the attempt notices when
        // that operation answers, which the following 5 s leave ample time for.
        gate().invalidate(p.id);
        advance(5);
        settle();
        EXPECT_TRUE(done) << c.name;
        EXPECT_EQ(fake->callsOf("save").size(), c.saves) << c.name;
        EXPECT_TRUE(fake->callsOf("start").isEmpty()) << c.name;
        EXPECT_FALSE(app().conn(p.id)) << c.name;
        EXPECT_FALSE(mgr().errorMsg()) << c.name;
        EXPECT_EQ(logCount(QStringLiteral("WireGuard connection cancelled: ") + c.name), 1) << c.name;
        fake->setLatency(0);
    }
}

TEST_F(WireGuardConnectTest, AStaleLeaseAfterTheRecordRemovesItAndKeepsTheConfiguration) {
    const VPNProfile p = addProfile("Office");
    loaded();
    // Store operations take 1 s each: reload (0-1), save (1-2), re-read (2-3).
    fake->setLatency(1.0);
    auto connecting = launch(mgr().connect(p, lease(p.id)));
    settle();
    // 2.5 s lies in the re-read: the configuration is saved and the record reads connecting, but
    // the start has not been asked for.
    advance(2.5);
    ASSERT_EQ(recordOf(p.id), VPNStatus::Kind::connecting);
    ASSERT_EQ(fake->stored().size(), 1);
    gate().invalidate(p.id);
    advance(5);
    settle();
    EXPECT_TRUE(connecting->done);
    EXPECT_FALSE(app().conn(p.id));
    EXPECT_EQ(statusOf(p.id), VPNConnStatus::disconnected);
    EXPECT_EQ(mgr().status(), VPNConnStatus::disconnected);
    EXPECT_TRUE(fake->callsOf("start").isEmpty());
    // A cancelled attempt takes back its record, not its saved configuration, which a later
    // connect can reuse.
    EXPECT_EQ(fake->stored().size(), 1);
}

TEST_F(WireGuardConnectTest, ASecondConnectOvertakesTheFirst) {
    const VPNProfile p = addProfile("Office");
    loaded();
    fake->setLatency(1.0);
    auto first = mgr().connect(p, lease(p.id));
    settle();
    advance(0.5);
    // The second connect gets instant answers and so finishes while the first still waits for its
    // reload, due at 1 s. When the first resumes, it must end without touching the newer attempt's
    // record, status or error.
    fake->setLatency(0);
    auto second = mgr().connect(p, lease(p.id)); // still reloading: the first is overtaken
    advance(3);
    settle();
    EXPECT_EQ(logCount("WireGuard connection cancelled: Office"), 1);
    EXPECT_EQ(mgr().status(), VPNConnStatus::connected);
    EXPECT_EQ(recordOf(p.id), VPNStatus::Kind::connected);
    EXPECT_FALSE(mgr().errorMsg());
}

// ---- refused starts

TEST_F(WireGuardConnectTest, ARefusedStartRebuildsOnce) {
    // Each round refuses the first start only. The connect then removes the configuration, saves
    // again and starts again: two starts, two saves, one removal, even when the removal itself
    // fails.
    for (bool removalFails : {false, true}) {
        const VPNProfile p = addProfile(removalFails ? "Removal fails" : "Removal works");
        loaded();
        fake->clearCalls();
        fake->failNext("start", vpnerr::make(vpnerr::serviceUnavailable, "The tunnel service is not running"));
        if (removalFails)
            fake->failNext("remove", vpnerr::make(vpnerr::serviceUnavailable, "busy"));
        const auto before = mgr().managers.value(p.id);
        connect(p);
        EXPECT_EQ(fake->callsOf("start").size(), 2);
        EXPECT_EQ(fake->callsOf("save").size(), 2);
        EXPECT_EQ(fake->callsOf("remove").size(), 1);
        // The log is not cleared between rounds, so the count adds up: 1 after the first, 2 after
        // the second.
        EXPECT_EQ(logCount("startVPNTunnel failed; rebuilding configuration: type=VPNError"), removalFails ? 2 : 1);
        EXPECT_EQ(mgr().status(), VPNConnStatus::connected);
        EXPECT_FALSE(mgr().errorMsg());
        // One configuration per profile, whether or not the old one went.
        int entries = 0;
        // Counted by profile id, because the store may also hold the other round's configuration.
        for (const TunnelConfiguration &c : fake->stored())
            entries += c.protocol->providerString("profileId") == uuidText(p.id) ? 1 : 0;
        EXPECT_EQ(entries, 1);
        EXPECT_TRUE(mgr().connTimeoutTimers.isEmpty());
        // Without this, the first profile would still be connected and could satisfy the next
        // round's check of the overall status.
        runTask(mgr().disconnect(p.id, true), clock());
        settle();
    }
}

// The rebuild happens once only: when the second start is refused as well, the attempt ends with
// the service's own message instead of looping.
TEST_F(WireGuardConnectTest, TwoRefusedStartsFailWithTheClientsError) {
    const VPNProfile p = addProfile("Office");
    loaded();
    fake->failAlways("start", vpnerr::make(vpnerr::configurationDisabled, "The VPN configuration is disabled"));
    connect(p);
    EXPECT_EQ(fake->callsOf("start").size(), 2);
    EXPECT_EQ(mgr().errorMsg(), QStringLiteral("Connection failed: The VPN configuration is disabled"));
    EXPECT_EQ(logCount("Connection failed: type=VPNError"), 1);
    EXPECT_FALSE(app().conn(p.id));
    EXPECT_EQ(statusOf(p.id), VPNConnStatus::disconnected);
    EXPECT_FALSE(fake->stored().first().onDemandEnabled); // the failure stop switched it off
}

TEST_F(WireGuardConnectTest, AManagerGoneBeforeTheStartFailsTheAttempt) {
    const VPNProfile p = addProfile("Office");
    loaded();
    // The slot runs inside the signal, so the manager disappears in the middle of the connect. The
    // attempt has to look it up again afterwards and fail cleanly, not go on to the start.
    whenRecordAppears(p.id, [&] { mgr().managers.remove(p.id); });
    connect(p);
    EXPECT_EQ(mgr().errorMsg(), QStringLiteral("Connection failed: VPN manager not initialized"));
    EXPECT_TRUE(fake->callsOf("start").isEmpty());
    EXPECT_FALSE(app().conn(p.id));
}
