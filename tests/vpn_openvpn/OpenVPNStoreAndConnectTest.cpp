/*
 * Checks the OpenVPN manager from its plain rules up to complete connects. The first tests call
 * static functions with tables of cases and need no fixture; the others run the manager against a
 * simulated tunnel service, `fake`, with time moved by hand. A usual run stores a profile, lets
 * loaded() bind a configuration, has connect() save it and start the tunnel, and uses step() to
 * deliver the status change that finishes the attempt. Failures, latency and start mode are shared
 * state of the service, so they must be set before the call they are meant to affect.
 */
#include "OpenVPNMgrTestSupport.h"

#include "platform/secrets/SecretBackend.h"
#include "vpn/VPNMgr.h"

namespace tovi {
namespace {

using test::makeOpenVPN;
using test::openVPNConfig;

// ------------------------------------------------------------ credential rules

struct CredCase {
    const char *name;
    const char *passwordMode;
    bool auth;
    // std::nullopt stands for no credentials at all, which is a different case from credentials
    // whose fields are empty.
    std::optional<VPNCreds> creds;
    QStringList keys; // credential keys written
};

TEST(OpenVPNCredentialRules, table) {
    // The values are username, password, PIN and one-time code, in that order. All four are filled
    // in, so a key missing from a result was left out by the rule and not because its value was
    // empty.
    const VPNCreds full{"alice", "secret", "1234", "987654"};
    const VPNCreds pinOnly{"", "", "1234", ""};
    const VPNCreds userNoPass{"alice", "", "", ""};
    const QList<CredCase> cases = {
        {"password login", "", true, full, {"username", "password", "pin", "otp"}},
        {"pin login", "pin", true, full, {"username", "password", "pin", "otp"}},
        {"no login", "", false, full, {"username", "password", "pin", "otp"}},
        {"otp login stores nothing", "otp", true, full, {}},
        {"otp_pin login stores nothing", "otp_pin", true, full, {}},
        {"no credentials", "", true, std::nullopt, {}},
        {"only a PIN counts as empty", "", true, pinOnly, {}},
        {"empty password still written", "", true, userNoPass, {"username", "password"}},
    };
    for (const auto &c : cases) {
        // For example, {"alice", "", "", ""} with a password login gives the keys username and
        // password: the empty PIN and code are dropped, but the empty password is kept. With only
        // a PIN there is neither a username nor a password, and nothing is written.
        VPNProfile p = makeOpenVPN("p", QString::fromLatin1(c.passwordMode), c.auth);
        const QVariantMap entries = OpenVPNMgr::credentialEntries(p, c.creds);
        QStringList keys = entries.keys();
        QStringList want = c.keys;
        // The map returns its keys in alphabetical order while the table lists them in login
        // order, so both sides are sorted before they are compared.
        keys.sort();
        want.sort();
        EXPECT_EQ(keys, want) << c.name;
    }
    const QVariantMap e = OpenVPNMgr::credentialEntries(makeOpenVPN("p"), userNoPass);
    EXPECT_EQ(e.value("password").toString(), QString());
    // A missing entry would also turn into an empty string, so the line above cannot tell the two
    // apart. The type check shows that a real, empty string was stored.
    EXPECT_EQ(e.value("password").typeId(), QMetaType::QString);
}

struct OptionCase {
    const char *name;
    const char *passwordMode;
    bool auth;
    std::optional<VPNCreds> creds;
    // Whether start options are expected at all. For logins that do not use a one-time code the
    // credentials belong in the saved configuration, and the result is std::nullopt.
    bool options;
};

TEST(OpenVPNStartOptions, onlyOneTimeCodeLoginsCarryThem) {
    // The PIN is left empty on purpose, so that the cases with options also show what happens to
    // an empty value.
    const VPNCreds full{"alice", "secret", "", "123456"};
    const VPNCreds codeOnly{"", "", "", "123456"};
    const QList<OptionCase> cases = {
        {"otp", "otp", true, full, true},
        {"otp_pin", "otp_pin", true, full, true},
        {"otp without user or password", "otp", true, codeOnly, false},
        {"otp without credentials", "otp", true, std::nullopt, false},
        {"pin", "pin", true, full, false},
        {"password", "", true, full, false},
        {"no auth-user-pass", "otp", false, full, false},
    };
    for (const auto &c : cases) {
        // Three things are needed together: a one-time code mode, auth switched on, and
        // credentials that hold more than the code. The "otp" row with only "123456" therefore
        // yields no options, just like the row without credentials.
        const auto o = OpenVPNMgr::startOptions(makeOpenVPN("p", QString::fromLatin1(c.passwordMode), c.auth), c.creds);
        EXPECT_EQ(o.has_value(), c.options) << c.name;
        if (o) {
            EXPECT_EQ(o->size(), 4) << c.name;
            EXPECT_EQ(o->value("pin").toString(), QString()) << "empty values are sent too";
            // value() on an absent key reads as an empty string too, so presence has to be checked
            // separately.
            EXPECT_TRUE(o->contains("pin"));
            EXPECT_EQ(o->value("otp").toString(), c.creds->otp);
            EXPECT_EQ(o->value("password").toString(), c.creds->pswd);
        }
    }
}

TEST(OpenVPNLegacyCredentials, strippedOnlyWhenAnOtpIsStored) {
    const QVariantMap withOtp{{"ovpn", "x"}, {"profileId", "A"}, {"username", "u"}, {"password", "p"},
                              {"pin", "1"},  {"otp", "2"},       {"allowLegacyCrypto", true}, {"allowCertExpired", true}};
    // An otp entry marks the whole set as left over from a one-time login, so username, password
    // and PIN go with it. Of the eight entries here, four remain, listed in the map's alphabetical
    // order.
    const auto s = OpenVPNMgr::strippingLegacyOneTimeCredentials(withOtp);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->keys(), (QStringList{"allowCertExpired", "allowLegacyCrypto", "ovpn", "profileId"}));
    // A PIN without an otp may belong to an ordinary password or PIN login, which does store it.
    // std::nullopt tells the caller that there is nothing to change and so nothing to save.
    EXPECT_FALSE(OpenVPNMgr::strippingLegacyOneTimeCredentials({{"ovpn", "x"}, {"pin", "1"}}));
    EXPECT_FALSE(OpenVPNMgr::strippingLegacyOneTimeCredentials({}));
}

TEST(OpenVPNConnectAttempt, currentOnlyWhenScopeMatchesAndLeasesEqual) {
    const ConnectLease a{1, QUuid::createUuid(), 2};
    // b differs from a only in profileGen, the part that invalidating a profile changes. That
    // alone must be enough to make an attempt outdated.
    ConnectLease b = a;
    b.profileGen = 3;
    EXPECT_TRUE(VPNMgr::isCurrentConnectAttempt(a, a, true));
    // Two absent leases count as equal, but an absent one never matches a present one. The last
    // argument can veto the result even when the leases are the same.
    EXPECT_TRUE(VPNMgr::isCurrentConnectAttempt(std::nullopt, std::nullopt, true));
    EXPECT_FALSE(VPNMgr::isCurrentConnectAttempt(a, a, false));
    EXPECT_FALSE(VPNMgr::isCurrentConnectAttempt(a, b, true));
    EXPECT_FALSE(VPNMgr::isCurrentConnectAttempt(a, std::nullopt, true));
}

// ------------------------------------------------------------ load

using OpenVPNLoadTest = test::OpenVPNMgrTest;

TEST_F(OpenVPNLoadTest, withoutAConfigurationANewOneIsBoundAndNothingWritten) {
    auto &m = loaded();
    EXPECT_TRUE(m.initialLoadDone());
    ASSERT_TRUE(m.boundManager());
    EXPECT_TRUE(logged("Creating new OpenVPN configuration"));
    // The new configuration exists only in memory. Writing it is left to the first connect, so
    // that merely loading adds nothing to the system's VPN settings.
    EXPECT_TRUE(fake->callsOf("save").isEmpty());
    EXPECT_EQ(m.status(), VPNConnStatus::disconnected);
}

TEST_F(OpenVPNLoadTest, theFirstOpenVPNConfigurationIsBoundAndStoredOtpCredentialsRemoved) {
    const QUuid id = QUuid::createUuid();
    const QString first = fake->addConfiguration(openVPNConfig(
        {{"ovpn", "client"}, {"profileId", uuidText(id)}, {"username", "u"}, {"password", "p"}, {"otp", "1"},
         {"allowLegacyCrypto", false}}));
    // Also carries a stored otp, to show that the cleanup is limited to the configuration that
    // gets bound.
    const QString second = fake->addConfiguration(openVPNConfig({{"ovpn", "x"}, {"otp", "2"}}));
    auto &m = loaded();
    EXPECT_EQ(m.boundManager()->configurationId(), first);
    // The username and password disappear together with the otp, while the policy, the
    // configuration text and the profile id stay. The id must survive because the binding is
    // matched to its profile through it.
    EXPECT_EQ(fake->stored(first)->protocol->providerConfiguration.keys(),
              (QStringList{"allowLegacyCrypto", "ovpn", "profileId"}));
    EXPECT_TRUE(fake->stored(second)->protocol->providerConfiguration.contains("otp")) << "never touched";
    EXPECT_TRUE(logged("Removed legacy persisted one-time OpenVPN credentials"));
    EXPECT_TRUE(logged("Loaded existing OpenVPN configuration"));
    EXPECT_EQ(m.providerProfileId(), id);
}

TEST_F(OpenVPNLoadTest, aStoredPinWithoutOtpIsLeftAlone) {
    // The policy is given as a proper boolean false, so the load has no reason to correct it. A
    // save seen here could then only have come from the PIN.
    const QString id = fake->addConfiguration(openVPNConfig({{"ovpn", "x"}, {"pin", "1"}, {"allowLegacyCrypto", false}}));
    loaded();
    EXPECT_TRUE(fake->stored(id)->protocol->providerConfiguration.contains("pin"));
    EXPECT_FALSE(logged("Removed legacy persisted one-time OpenVPN credentials"));
    EXPECT_TRUE(fake->callsOf("save").isEmpty());
}

TEST_F(OpenVPNLoadTest, wronglyTypedProfileIdReadsAsAbsent) {
    // A number would convert to the text "42" without complaint. It must be treated as no id at
    // all, and the manager then falls back to the placeholder id for its preference work.
    fake->addConfiguration(openVPNConfig({{"ovpn", "x"}, {"profileId", 42}}));
    auto &m = loaded();
    EXPECT_FALSE(m.providerProfileId());
    EXPECT_EQ(m.preferenceProfileId(), OpenVPNMgr::placeholderProfileId);
}

TEST_F(OpenVPNLoadTest, serviceDownGivesTheServiceTextThenAnInitializationFailure) {
    // Fails each load, not just the first, because a connect with nothing bound tries to load
    // again. The second failure replaces the service text with the connect's own error.
    fake->failAlways("loadAll", vpnerr::make(vpnerr::serviceUnavailable, "down"));
    auto &m = loaded();
    EXPECT_TRUE(m.initialLoadDone());
    EXPECT_EQ(m.errorMsg(), VPNMgr::serviceNotRespondingText());
    EXPECT_FALSE(m.boundManager());
    EXPECT_TRUE(loggedStart("Failed to load OpenVPN configuration: type=VPNError"));

    const VPNProfile p = stored(makeOpenVPN("office"));
    connect(p);
    EXPECT_EQ(m.errorMsg(), QString("Connection failed: VPN manager initialization failed"));
    EXPECT_EQ(m.status(), VPNConnStatus::disconnected);
    EXPECT_FALSE(record(p));
}

TEST_F(OpenVPNLoadTest, waitForInitialLoadEndsAtItsDeadline) {
    // The load would need 100 s, far longer than the 2 s allowed below. The wait can therefore end
    // only through its deadline, and initialLoadDone() must stay false.
    fake->setLatency(100);
    auto &m = mgr();
    const double start = clock().monotonicSeconds();
    test::runTask(m.waitForInitialLoad(2), clock(), 10, 0.01);
    EXPECT_FALSE(m.initialLoadDone());
    EXPECT_NEAR(clock().monotonicSeconds() - start, 2.0, 0.02);
}

TEST_F(OpenVPNLoadTest, detachIfBoundComparesTheStoredProfileId) {
    const VPNProfile p = stored(makeOpenVPN("office"));
    auto &m = loaded();
    connect(p);
    ASSERT_TRUE(m.boundManager());
    // An id that does not match the one in the bound configuration changes nothing. This keeps the
    // removal of one profile from unbinding another.
    m.detachIfBound(QUuid::createUuid());
    EXPECT_TRUE(m.boundManager());
    m.detachIfBound(p.id);
    EXPECT_FALSE(m.boundManager());
    EXPECT_TRUE(m.currProfile()) << "only the binding goes";
}

TEST_F(OpenVPNLoadTest, theLogoutUnbindsAndTheNextConnectLoadsAgain) {
    const VPNProfile p = stored(makeOpenVPN("office"));
    auto &m = loaded();
    connect(p);
    AppState::shared().logout();
    EXPECT_FALSE(m.boundManager());
    // Without this the load from the start of the test would be counted as well. The single
    // loadAll below belongs to the second connect, which has to find its configuration again after
    // the logout.
    fake->clearCalls();
    connect(p);
    EXPECT_EQ(fake->callsOf("loadAll").size(), 1);
}

// ------------------------------------------------------------ connect

using OpenVPNConnectTest = test::OpenVPNMgrTest;

TEST_F(OpenVPNConnectTest, passwordLoginIsStoredAndGetsOnDemandOnceConnected) {
    VPNProfile p = makeOpenVPN("office");
    p.allowCertExpired = true;
    stored(p);
    auto &m = loaded();
    connect(p, VPNCreds{"alice", "secret", "", ""});
    // Read before any step, so this is what connect() saved ahead of the tunnel coming up. The
    // empty PIN was left out, in line with the credential rules above.
    const QVariantMap cfg = providerConfig();
    EXPECT_EQ(cfg.value("username").toString(), "alice");
    EXPECT_EQ(cfg.value("password").toString(), "secret");
    EXPECT_FALSE(cfg.contains("pin"));
    EXPECT_EQ(cfg.value("profileId").toString(), uuidText(p.id));
    EXPECT_EQ(cfg.value("allowCertExpired"), QVariant(true));
    EXPECT_EQ(cfg.value("allowLegacyCrypto"), QVariant(false));
    EXPECT_EQ(saved()->localizedDescription, "OpenVPN - office");
    ASSERT_EQ(fake->callsOf("start").size(), 1);
    // A password login reads its credentials from the saved configuration, so the start request
    // carries none.
    EXPECT_TRUE(fake->callsOf("start")[0].options.isEmpty());
    EXPECT_TRUE(logged("Saved OpenVPN configuration; On-Demand will enable after connection succeeds: office"));

    // Up to here the tunnel has only been asked to start. The status change arrives in this step,
    // and On-Demand follows it: switched on earlier, it could keep restarting a tunnel that has
    // never worked.
    step();
    EXPECT_EQ(m.status(), VPNConnStatus::connected);
    ASSERT_TRUE(record(p));
    EXPECT_EQ(record(p)->status, VPNStatus::connected("office"));
    EXPECT_TRUE(m.connectedAt());
    EXPECT_TRUE(saved()->onDemandEnabled);
    EXPECT_EQ(saved()->onDemandRules.size(), 1);
    EXPECT_TRUE(logged("Connected successfully; On-Demand enabled"));
    EXPECT_FALSE(m.hasConnTimeout());
    EXPECT_TRUE(m.hasTrafficTimer());
    EXPECT_FALSE(m.hasProgressTimer());
    // The password passes through the connect, so each log line is searched to make sure it was
    // not written out.
    for (const QString &line : appMessages())
        EXPECT_FALSE(line.contains("secret")) << line.toStdString();
}

TEST_F(OpenVPNConnectTest, oneTimeCodeLoginTravelsInStartOptionsOnlyAndNeverGetsOnDemand) {
    const VPNProfile p = stored(makeOpenVPN("otp", "otp"));
    auto &m = loaded();
    connect(p, VPNCreds{"alice", "secret", "", "654321"});
    // The code is valid once, so none of the four values may end up in the saved configuration.
    // They travel with this one start request instead.
    for (const char *k : {"username", "password", "pin", "otp"})
        EXPECT_FALSE(providerConfig().contains(k)) << k;
    ASSERT_EQ(fake->callsOf("start").size(), 1);
    EXPECT_EQ(fake->callsOf("start")[0].options.value("otp").toString(), "654321");
    step();
    EXPECT_EQ(m.status(), VPNConnStatus::connected);
    // An automatic reconnect would have no fresh code to send, so On-Demand stays off even after a
    // successful connection.
    EXPECT_FALSE(saved()->onDemandEnabled);
    EXPECT_FALSE(logged("Connected successfully; On-Demand enabled"));
}

TEST_F(OpenVPNConnectTest, aWireGuardProfileOnlySetsConfigurationInvalid) {
    auto &m = loaded();
    VPNProfile wg = test::makeWireGuard("wg", "0.0.0.0/0");
    // The wrong profile type is turned down before an attempt is recorded. Comparing with the
    // earlier value shows that an attempt already under way would not be replaced.
    const auto before = m.connectAttempt();
    connect(wg);
    EXPECT_EQ(m.errorMsg(), QString("Configuration invalid"));
    EXPECT_EQ(m.connectAttempt(), before);
    EXPECT_TRUE(fake->callsOf("save").isEmpty());
}

TEST_F(OpenVPNConnectTest, aStaleLeaseIsCancelledWithoutBanner) {
    const VPNProfile p = stored(makeOpenVPN("office"));
    auto &m = loaded();
    const ConnectLease old = lease(p);
    // Invalidating after the lease was taken makes that lease outdated. The manager's connect() is
    // then called directly so that the old lease can be handed in.
    NEPreferenceGate::shared().invalidate(p.id);
    test::runTask(m.connect(p, std::nullopt, old), clock());
    EXPECT_TRUE(logged("OpenVPN connection cancelled: office"));
    // The attempt is recorded even though it is then cancelled. The cancellation ends quietly: no
    // error for the user, no save and no start.
    EXPECT_EQ(m.connectAttempt(), old);
    EXPECT_FALSE(m.errorMsg());
    EXPECT_FALSE(m.isInitialConn());
    EXPECT_TRUE(fake->callsOf("save").isEmpty());
    EXPECT_TRUE(fake->callsOf("start").isEmpty());
}

TEST_F(OpenVPNConnectTest, anOvertakenAttemptLeavesTheNewerOneAlone) {
    const VPNProfile a = stored(makeOpenVPN("a"));
    const VPNProfile b = stored(makeOpenVPN("b"));
    auto &m = loaded();
    fake->setLatency(1);
    fake->setStartMode(FakeVpnPreferences::StartMode::stayConnecting);
    bool firstDone = false;
    QCoro::connect(m.connect(a, std::nullopt, lease(a)), &m, [&] { firstDone = true; });
    // Half of the one-second latency has passed, so a's connect is suspended in its save when b's
    // begins.
    step(0.5); // a's save is under way
    bool secondDone = false;
    QCoro::connect(m.connect(b, std::nullopt, lease(b)), &m, [&] { secondDone = true; });
    fake->failNext("save", vpnerr::make(vpnerr::configurationReadWriteFailed, "disk"));
    for (int i = 0; i < 100 && !(firstDone && secondDone); ++i)
        step(0.1);
    ASSERT_TRUE(firstDone && secondDone);
    // When a resumes it finds that it is no longer the current attempt. Its cleanup must then
    // leave the profile, status, error text and record alone, since all of them now belong to b.
    EXPECT_TRUE(m.currProfile() && m.currProfile()->id == b.id);
    EXPECT_EQ(m.status(), VPNConnStatus::connecting);
    EXPECT_FALSE(m.errorMsg());
    EXPECT_TRUE(record(b));
}

TEST_F(OpenVPNConnectTest, aRefusedStartRebuildsTheConfigurationOnce) {
    const VPNProfile p = stored(makeOpenVPN("office"));
    auto &m = loaded();
    connect(p); // a configuration exists now
    step();
    // The full connect and disconnect leave a saved configuration with a known id behind. Only
    // with that can the test show that the rebuild really replaced it.
    test::runTask(m.disconnect(), clock());
    step();
    const QString oldId = savedId();
    fake->clearCalls();
    // Only the first start is refused. The manager then removes the configuration, saves a new one
    // and starts again, which gives one remove, two starts and a different id.
    fake->failNext("start", vpnerr::make(vpnerr::connectionFailed, "refused"));
    connect(p);
    EXPECT_EQ(fake->callsOf("remove").size(), 1);
    EXPECT_EQ(fake->callsOf("start").size(), 2);
    EXPECT_NE(savedId(), oldId);
    EXPECT_FALSE(fake->stored(oldId));
    EXPECT_TRUE(loggedStart("startVPNTunnel failed; rebuilding configuration: type=VPNError"));
    // The second start needs the 30 s limit as much as a first one would, or a rebuilt tunnel that
    // never comes up would stay "connecting".
    EXPECT_TRUE(m.hasConnTimeout());
    step();
    EXPECT_EQ(m.status(), VPNConnStatus::connected);
}

TEST_F(OpenVPNConnectTest, twoRefusedStartsFailTheAttempt) {
    const VPNProfile p = stored(makeOpenVPN("office"));
    auto &m = loaded();
    fake->failAlways("start", vpnerr::make(vpnerr::connectionFailed, "refused twice"));
    connect(p);
    // Both starts are refused, and there is no third: the rebuild is tried once, so a service that
    // keeps refusing cannot cause an endless loop.
    EXPECT_EQ(fake->callsOf("start").size(), 2);
    EXPECT_EQ(m.errorMsg(), QString("Connection failed: refused twice"));
    EXPECT_EQ(m.status(), VPNConnStatus::disconnected);
    EXPECT_FALSE(m.currProfile());
    EXPECT_FALSE(record(p));
    EXPECT_FALSE(m.hasProgressTimer());
    EXPECT_TRUE(m.isInitialConn());
}

TEST_F(OpenVPNConnectTest, aFailedAttemptLeavesAnotherProfileGoingDownAlone) {
    const VPNProfile a = stored(makeOpenVPN("a"));
    const VPNProfile b = stored(makeOpenVPN("b"));
    auto &m = loaded();
    connect(a);
    step();
    ASSERT_EQ(m.status(), VPNConnStatus::connected);
    // b's save fails while a is still the running profile.
    fake->failNext("save", vpnerr::make(vpnerr::configurationReadWriteFailed, "disk"));
    // The error shown is b's, but the current profile and record are still a's. A cleanup that
    // reset them without comparing ids would report a as disconnected while its tunnel may still
    // be up.
    connect(b);
    EXPECT_EQ(m.errorMsg(), QString("Connection failed: disk"));
    ASSERT_TRUE(m.currProfile());
    EXPECT_EQ(m.currProfile()->id, a.id);
    EXPECT_NE(m.status(), VPNConnStatus::disconnected);
    EXPECT_TRUE(record(a));
}

TEST_F(OpenVPNConnectTest, missingSecretsFailBeforeAnythingChanges) {
    VPNProfile p = makeOpenVPN("office");
    // The added line refers to a secret that was never stored, so the configuration cannot be
    // completed and the connect fails.
    p.rawConfig += QStringLiteral("# tovi-secret:openvpn:key:deadbeef\n");
    auto &m = loaded();
    connect(p);
    EXPECT_EQ(m.errorMsg(), QString("Connection failed: Configuration secrets unavailable"));
}

TEST_F(OpenVPNConnectTest, anUnreadableKeyringIsNamedWithWhatToDo) {
    VPNProfile p = makeOpenVPN("office");
    p.rawConfig += QStringLiteral("# tovi-secret:openvpn:key:deadbeef\n");
    // The cast is unchecked and relies on the tests having installed the in-memory backend.
    auto &secrets = static_cast<MemorySecretBackend &>(SecretBackend::shared());
    // An unreadable store is a different case from a missing secret. The user can do something
    // about it, so the message explains how instead of only saying that secrets are unavailable.
    secrets.readStatus = SecretStatus::unavailable; // no Secret Service
    auto &m = loaded();
    connect(p);
    EXPECT_EQ(m.errorMsg(), QString("Connection failed: The system keyring is not available, so the profile's keys "
                                    "cannot be read. Unlock your keyring, or start a Secret Service keyring if this "
                                    "desktop has none, then try again."));
    EXPECT_FALSE(record(p));
}

TEST_F(OpenVPNConnectTest, aRenameReachesTheRecordTheViewAndTheServicesCopyAtOnce) {
    VPNProfile p = connected();
    p.name = QStringLiteral("Branch");
    ASSERT_TRUE(ProfileStorage::shared().update(p));
    // Checked without a step in between: the view and the record change within the update call
    // itself. Only the service's copy needs a save, and so it is read after the step below.
    EXPECT_EQ(mgr().currProfile()->name, "Branch");
    EXPECT_EQ(record(p)->profile.name, "Branch");
    EXPECT_EQ(record(p)->status, VPNStatus::connected("Branch"));
    step();
    EXPECT_EQ(saved()->localizedDescription, "OpenVPN - Branch");
    EXPECT_TRUE(saved()->onDemandEnabled) << "the rename's save keeps On-Demand as it was";
}

TEST_F(OpenVPNConnectTest, theStoredLegacyCryptoPolicyWinsOverTheHandedCopy) {
    VPNProfile p = makeOpenVPN("office");
    p.allowLegacyCrypto = true;
    stored(p);
    loaded();
    VPNProfile copy = p;
    // The copy handed to connect() may be older than the stored profile. Storage has true and the
    // copy false, and the saved configuration must end up with true.
    copy.allowLegacyCrypto = false;
    connect(copy);
    EXPECT_EQ(providerConfig().value("allowLegacyCrypto"), QVariant(true));
    // This flag was not set on the profile, and the key is then left out altogether. The
    // legacy-crypto policy differs here, as it is written even when false.
    EXPECT_FALSE(providerConfig().contains("allowCertExpired"));
}

} // namespace
} // namespace tovi
