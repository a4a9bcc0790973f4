// Disconnect, connect timeout and the legacy-crypto policy sync.
#include "OpenVPNMgrTestSupport.h"

#include "vpn/PendingStops.h"

namespace tovi {
namespace {

using test::makeOpenVPN;
using test::openVPNConfig;

// Builds on the shared manager fixture. Tests that need a running tunnel call connected(), while
// those about the 30 s limit call connecting(), which leaves the attempt unfinished. Time passes
// only through step(), advance() and settle().
class OpenVPNStopTest : public test::OpenVPNMgrTest {
protected:
    // A connect whose tunnel stays coming up.
    VPNProfile connecting(const QString &passwordMode = {}) {
        // The start mode must be set before connect(), because the start request goes out inside
        // that call. stayConnecting then keeps the service from reporting "connected" by itself.
        // An empty passwordMode is a password login, while "otp" gives a login that never gets
        // On-Demand.
        VPNProfile p = stored(makeOpenVPN("office", passwordMode));
        loaded();
        fake->setStartMode(FakeVpnPreferences::StartMode::stayConnecting);
        connect(p);
        step();
        return p;
    }
};

// ------------------------------------------------------------ disconnect

TEST_F(OpenVPNStopTest, disconnectSwitchesOnDemandOffThenStops) {
    const VPNProfile p = connected();
    // Read before the disconnect, since the check is on the difference. A manual disconnect raises
    // the profile's generation by one, so a connect lease taken earlier no longer matches.
    const quint64 gen = NEPreferenceGate::shared().profileGen(p.id);
    test::runTask(mgr().disconnect(), clock());
    EXPECT_EQ(NEPreferenceGate::shared().profileGen(p.id), gen + 1);
    EXPECT_FALSE(saved()->onDemandEnabled);
    EXPECT_TRUE(logged("On-Demand disabled; tunnel stopped"));
    const QStringList ops = fake->ops();
    // With On-Demand still on, the system could bring the tunnel straight back up, so the save
    // that switches it off has to precede the stop. The last save is the one to compare, because
    // connecting saved the configuration too.
    EXPECT_LT(ops.lastIndexOf("save"), ops.lastIndexOf("stop"));
    // The final state waits for the service to report the tunnel down. This step delivers that
    // status change, and only then are the profile, its record, the manual flag and the traffic
    // timer cleared.
    step();
    EXPECT_EQ(mgr().status(), VPNConnStatus::disconnected);
    EXPECT_FALSE(mgr().currProfile());
    EXPECT_FALSE(record(p));
    EXPECT_FALSE(mgr().isManualDisconnect());
    EXPECT_FALSE(mgr().hasTrafficTimer());
}

// Passing false marks the stop as not the user's. The generation must then stay where it was, or a
// connect already holding a lease for this profile would be cancelled along with the tunnel.
TEST_F(OpenVPNStopTest, aNonManualDisconnectKeepsTheLeases) {
    const VPNProfile p = connected();
    const quint64 gen = NEPreferenceGate::shared().profileGen(p.id);
    test::runTask(mgr().disconnect(false), clock());
    EXPECT_EQ(NEPreferenceGate::shared().profileGen(p.id), gen);
}

TEST_F(OpenVPNStopTest, aFailedSaveStillStopsAndSaysOnDemandStayedOn) {
    connected();
    // A definite write error, in contrast to the unanswered call in the next test. Only one save
    // fails, and the stop has to follow anyway: a tunnel the user ended must not keep running
    // because the configuration could not be written.
    fake->failNext("save", vpnerr::make(vpnerr::configurationReadWriteFailed, "disk"));
    test::runTask(mgr().disconnect(), clock());
    EXPECT_TRUE(loggedStart("Failed to disable On-Demand: type=VPNError"));
    EXPECT_FALSE(logged("On-Demand disabled; tunnel stopped"));
    EXPECT_TRUE(logged("On-Demand stayed enabled; tunnel stopped"));
    EXPECT_EQ(fake->callsOf("stop").size(), 1);
}

// A Fully Quit while the service hangs: the save of On-Demand off is not
// answered, and the user's stop, which carries On-Demand off itself, is
// written all the same and stays owed.
TEST_F(OpenVPNStopTest, aStopUnderAHangSaysTheStopWithOnDemandOffIsOwed) {
    const VPNProfile p = connected();
    // serviceUnavailable means no answer came, so the outcome is unknown rather than failed. That
    // is why neither the "disabled" nor the "stayed enabled" message may appear, and why the
    // profile id is kept in PendingStops.
    fake->failNext("save", vpnerr::make(vpnerr::serviceUnavailable, "The tunnel service is not answering"));
    test::runTask(mgr().disconnect(), clock());
    EXPECT_TRUE(logged("Stop with On-Demand off sent to the tunnel service; not yet answered, owed until it is"));
    EXPECT_FALSE(loggedStart("Failed to disable On-Demand"));
    EXPECT_FALSE(logged("On-Demand stayed enabled; tunnel stopped"));
    EXPECT_FALSE(logged("On-Demand disabled; tunnel stopped"));
    EXPECT_EQ(fake->callsOf("stop").size(), 1);
    EXPECT_TRUE(PendingStops::contains(p.id));
}

// The same unanswered save in a stop that is not the user's owes nothing.
TEST_F(OpenVPNStopTest, anUnansweredSaveOfAStopNotTheUsersSaysOnDemandStayedOn) {
    connected();
    fake->failNext("save", vpnerr::make(vpnerr::serviceUnavailable, "The tunnel service is not answering"));
    // The argument is the only difference from the manual case above. With false, the same error
    // is reported as an ordinary failure to switch On-Demand off.
    test::runTask(mgr().disconnect(false), clock());
    EXPECT_TRUE(loggedStart("Failed to disable On-Demand: "));
    EXPECT_TRUE(logged("On-Demand stayed enabled; tunnel stopped"));
    EXPECT_FALSE(loggedStart("Stop with On-Demand off sent"));
}

TEST_F(OpenVPNStopTest, aDisconnectOvertakenByAConnectIsStale) {
    const VPNProfile p = connected();
    // With a second of latency, the disconnect is still waiting for its save when the 0.2 s step
    // ends. That gap is where the new connect gets in.
    fake->setLatency(1);
    bool done = false;
    QCoro::connect(mgr().disconnect(), &mgr(), [&] { done = true; });
    step(0.2);
    bool reconnected = false;
    // The lease is taken here, after the disconnect has begun, so it carries the current
    // generation and the connect is not itself treated as stale.
    QCoro::connect(mgr().connect(p, std::nullopt, lease(p)), &mgr(), [&] { reconnected = true; });
    for (int i = 0; i < 50 && !(done && reconnected); ++i)
        step(0.1);
    // Once its save returns, the disconnect has to notice the newer attempt and leave out its
    // stop, which would otherwise end the tunnel the user has just asked for.
    EXPECT_TRUE(logged("Skipping stale OpenVPN disconnect request"));
    EXPECT_TRUE(fake->callsOf("stop").isEmpty());
}

TEST_F(OpenVPNStopTest, disconnectWithNothingBoundClearsTheState) {
    const VPNProfile p = connected();
    // Detaching drops only the binding. The current profile and its record survive it, so the
    // disconnect still has state to clear although it has no configuration to save or stop.
    mgr().detachIfBound(p.id);
    fake->clearCalls();
    test::runTask(mgr().disconnect(), clock());
    EXPECT_TRUE(logged("OpenVPN manager is nil; clearing state"));
    EXPECT_EQ(mgr().status(), VPNConnStatus::disconnected);
    EXPECT_FALSE(mgr().currProfile());
    EXPECT_FALSE(record(p));
    // The calls were cleared after the detach, so an empty list shows that the disconnect made no
    // request to the service at all.
    EXPECT_TRUE(fake->calls().isEmpty());
}

TEST_F(OpenVPNStopTest, stoppingATunnelThatIsNotRunningEndsDisconnected) {
    // Its status will not change again, so nothing else would end "disconnecting".
    const VPNProfile p = connected();
    // The first disconnect brings the tunnel down. It is the second one, on a tunnel that is
    // already stopped, that is under test, and the cleared call list makes the stop count below
    // belong to that one alone.
    test::runTask(mgr().disconnect(), clock());
    step();
    ASSERT_EQ(mgr().status(), VPNConnStatus::disconnected);
    fake->clearCalls();
    test::runTask(mgr().disconnect(), clock());
    EXPECT_EQ(mgr().status(), VPNConnStatus::disconnected);
    EXPECT_FALSE(mgr().isManualDisconnect());
    // The user's stop still goes: a start the service holds ends with it.
    EXPECT_EQ(fake->callsOf("stop").size(), 1);
    EXPECT_FALSE(saved()->onDemandEnabled);
    (void)p;
}

// ------------------------------------------------------------ connect timeout

TEST_F(OpenVPNStopTest, aTunnelStillComingUpAfter30sIsGivenUp) {
    const VPNProfile p = connecting();
    ASSERT_TRUE(mgr().hasConnTimeout());
    // 29 s is still inside the limit, so the status must not have moved. The next 1.1 s bring the
    // total past 30 s and let the timeout fire.
    advance(29);
    settle();
    EXPECT_EQ(mgr().status(), VPNConnStatus::connecting);
    step(1.1);
    settle();
    EXPECT_EQ(mgr().errorMsg(), QString("Connection timeout"));
    // The timeout sends the extension a message before giving up. Here the message is answered, so
    // the log says the extension responded and the user sees "Connection timeout". The next test
    // refuses that message and gets the other wording.
    EXPECT_TRUE(logged("OpenVPN connection timed out (30s); extension responded but connection failed"));
    EXPECT_EQ(mgr().status(), VPNConnStatus::disconnected);
    EXPECT_FALSE(record(p));
    EXPECT_EQ(fake->callsOf("stop").size(), 1);
    // Giving up also has to leave On-Demand off in the saved configuration, or the system could
    // start the same failing tunnel again.
    EXPECT_FALSE(saved()->onDemandEnabled);
}

TEST_F(OpenVPNStopTest, aRefusedProbeMeansTheServiceDidNotAnswer) {
    connecting();
    // Refuses each message, not just one, so the probe cannot succeed on a second try.
    fake->failAlways("message", vpnerr::make(vpnerr::messageRefused, "no"));
    advance(30.1);
    step();
    EXPECT_TRUE(logged("OpenVPN extension did not respond (30s); extension may not have started"));
    EXPECT_NE(mgr().errorMsg(), QString("Connection timeout"));
}

TEST_F(OpenVPNStopTest, aConnectionBefore30sCancelsTheTimeout) {
    connecting();
    fake->setStatus(savedId(), VpnStatus::connected);
    step();
    EXPECT_FALSE(mgr().hasConnTimeout());
    // Goes well past the 30 s mark. A timer that had survived the connection would fire in this
    // span, set an error and take down a working tunnel.
    advance(40);
    settle();
    EXPECT_EQ(mgr().status(), VPNConnStatus::connected);
    EXPECT_FALSE(mgr().errorMsg());
}

// One row per login kind. restored is the On-Demand value expected in the saved configuration at
// the end: true for a password login, and false for "otp", whose code cannot be used again for an
// automatic reconnect.
struct SupersededCase {
    const char *name;
    const char *passwordMode;
    bool restored;
};

TEST_F(OpenVPNStopTest, aTimeoutOvertakenDuringItsSaveRestoresOnDemand) {
    const QList<SupersededCase> cases = {{"password", "", true}, {"otp", "otp", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp() for the first row, so the fixture is torn down and
        // built again for each one. Otherwise the second row would see the first row's log lines,
        // calls and saved configurations.
        TearDown();
        SetUp();
        connecting(QString::fromLatin1(c.passwordMode));
        fake->setLatency(1); // the timeout's save
        // The latency is set only after the connect, so that it slows the timeout's own save.
        // 30.05 s is just past the limit: the switch-off has been sent but will not be answered
        // for about a second.
        advance(30.05);
        settle();
        // The tunnel connects while the switch-off is saved.
        fake->setStatus(savedId(), VpnStatus::connected);
        for (int i = 0; i < 40; ++i)
            step(0.1);
        EXPECT_TRUE(logged("Timeout cleanup superseded by a newer connection attempt"));
        EXPECT_EQ(mgr().status(), VPNConnStatus::connected);
        EXPECT_FALSE(mgr().errorMsg());
        // The switch-off had already been sent when the tunnel came up, so a password login needs
        // On-Demand put back on. For example, the "password" row ends with true, while the "otp"
        // row stays false. Neither may stop the tunnel.
        EXPECT_EQ(saved()->onDemandEnabled, c.restored);
        EXPECT_TRUE(fake->callsOf("stop").isEmpty());
    }
}

// ------------------------------------------------------------ legacy-crypto policy

class OpenVPNPolicyTest : public OpenVPNStopTest {
protected:
    // Storing the profile is what triggers the policy sync; no connect is involved. The 20 steps
    // of 0.1 s give it 2 s to save and act. The ASSERT ends only this helper, not the calling
    // test.
    void makeStricter(VPNProfile &p) {
        p.allowLegacyCrypto = false;
        p.hasExplicitLegacyCrypto = true;
        ASSERT_TRUE(ProfileStorage::shared().update(p));
        for (int i = 0; i < 20; ++i)
            step(0.1);
    }
    // Starts from a tunnel whose saved policy is true, because only a change from true to false is
    // stricter. The check is an EXPECT since an ASSERT cannot be used in a function that returns a
    // value.
    VPNProfile connectedAllowing(const QString &passwordMode = {}) {
        VPNProfile p = makeOpenVPN("office", passwordMode);
        p.allowLegacyCrypto = true;
        p.hasExplicitLegacyCrypto = true;
        stored(p);
        loaded();
        connect(p);
        step();
        EXPECT_EQ(providerConfig().value("allowLegacyCrypto"), QVariant(true));
        return p;
    }
};

TEST_F(OpenVPNPolicyTest, stricterWithOnDemandRestartsTheTunnel) {
    VPNProfile p = connectedAllowing();
    makeStricter(p);
    EXPECT_EQ(providerConfig().value("allowLegacyCrypto"), QVariant(false));
    EXPECT_TRUE(logged("Updated saved OpenVPN legacy-crypto policy to match the profile"));
    EXPECT_TRUE(logged("Restarting OpenVPN tunnel so On-Demand applies the stricter crypto policy"));
    // The running tunnel still uses the policy it was started with. A single stop is enough,
    // because On-Demand starts the tunnel again, now from the saved value false.
    EXPECT_EQ(fake->callsOf("stop").size(), 1);
}

TEST_F(OpenVPNPolicyTest, stricterWithoutOnDemandEndsTheSession) {
    // A one-time code login has no On-Demand, so nothing would bring the tunnel back after a stop.
    // The session is therefore ended as a full disconnect instead of a restart.
    VPNProfile p = connectedAllowing("otp");
    makeStricter(p);
    EXPECT_TRUE(logged("Ending OpenVPN session that still uses the previous crypto policy"));
    EXPECT_TRUE(logged("Disconnecting OpenVPN"));
    EXPECT_EQ(mgr().status(), VPNConnStatus::disconnected);
}

TEST_F(OpenVPNPolicyTest, allowingLegacyCryptoNeverTouchesTheTunnel) {
    VPNProfile p = stored(makeOpenVPN("office"));
    loaded();
    connect(p);
    step();
    p.allowLegacyCrypto = true;
    ASSERT_TRUE(ProfileStorage::shared().update(p));
    for (int i = 0; i < 20; ++i)
        step(0.1);
    EXPECT_EQ(providerConfig().value("allowLegacyCrypto"), QVariant(true));
    // The looser value is saved for the next start, but the running tunnel already follows the
    // stricter rule, so there is no reason to interrupt it.
    EXPECT_TRUE(fake->callsOf("stop").isEmpty());
}

// The stored value "yes" is text, not a boolean, and must not be read as permission. Loading
// replaces it with false, the profile's own policy. The later update then finds both equal and the
// number of saves stays the same.
TEST_F(OpenVPNPolicyTest, aTextValueCountsAsStricterAndAMatchingValueDoesNothing) {
    VPNProfile p = stored(makeOpenVPN("office"));
    const QString id = fake->addConfiguration(
        openVPNConfig({{"ovpn", "x"}, {"profileId", uuidText(p.id)}, {"allowLegacyCrypto", QStringLiteral("yes")}}));
    loaded();
    EXPECT_EQ(fake->stored(id)->protocol->providerConfiguration.value("allowLegacyCrypto"), QVariant(false));
    const int saves = fake->callsOf("save").size();
    ProfileStorage::shared().update(p); // unchanged policy
    for (int i = 0; i < 10; ++i)
        step(0.1);
    EXPECT_EQ(fake->callsOf("save").size(), saves);
}

TEST_F(OpenVPNPolicyTest, aFailedSaveIsUndoneInMemory) {
    VPNProfile p = connectedAllowing();
    fake->failNext("save", vpnerr::make(vpnerr::configurationReadWriteFailed, "disk"));
    const quint64 gen = mgr().configGeneration();
    makeStricter(p);
    EXPECT_TRUE(loggedStart("Failed to update saved OpenVPN legacy-crypto policy: type=VPNError"));
    EXPECT_EQ(mgr().boundManager()->protocolConfiguration()->providerConfiguration.value("allowLegacyCrypto"),
              QVariant(true));
    // The generation rises once when the new value is put into the bound configuration and once
    // more when the old one is put back. The undo keeps memory in line with the service, which
    // still holds true.
    EXPECT_EQ(mgr().configGeneration(), gen + 2);
    EXPECT_TRUE(fake->callsOf("stop").isEmpty());
}

TEST_F(OpenVPNPolicyTest, aConnectSavingMeanwhileWins) {
    VPNProfile p = connectedAllowing();
    fake->setLatency(1);
    p.allowLegacyCrypto = false;
    ASSERT_TRUE(ProfileStorage::shared().update(p));
    step(0.2); // the sync's save is under way
    // The sync's save takes a second and only 0.2 s have passed, so this connect changes the
    // configuration while the sync is waiting. When the sync resumes it must neither undo that
    // newer configuration nor restart the tunnel.
    connect(p); // saves the configuration too
    for (int i = 0; i < 30; ++i)
        step(0.1);
    EXPECT_TRUE(logged(
        "OpenVPN configuration changed during the policy update; leaving the newer configuration in place"));
    EXPECT_FALSE(logged("Restarting OpenVPN tunnel so On-Demand applies the stricter crypto policy"));
}

TEST_F(OpenVPNStopTest, aDisconnectWithoutOpenVPNConfigurationLeavesNothingBehindAndEmptyOnesGo) {
    // Left behind by earlier launches: configurations with nothing in them.
    fake->addConfiguration(TunnelConfiguration{});
    fake->addConfiguration(TunnelConfiguration{});
    TunnelConfiguration wg = openVPNConfig({{"wgConfig", "[Interface]\n"}});
    // Turns the helper's OpenVPN configuration into one of the WireGuard provider. It has to
    // survive the load while the two empty ones go, so three configurations become one.
    wg.protocol->providerBundleIdentifier = QString::fromLatin1(kWireGuardProviderId);
    const QString kept = fake->addConfiguration(wg);
    loaded();
    ASSERT_EQ(fake->stored().size(), 1);
    EXPECT_EQ(fake->stored().first().id, kept);
    // The disconnect-all of every launch: no OpenVPN tunnel, nothing to save.
    fake->clearCalls();
    // With no OpenVPN configuration stored, the manager holds at most an unsaved one.
    // Disconnecting must not write it, or each launch would leave another empty configuration
    // behind.
    test::runTask(mgr().disconnectAll(), clock());
    step();
    EXPECT_TRUE(fake->callsOf("save").isEmpty());
    EXPECT_EQ(fake->stored().size(), 1);
    EXPECT_EQ(mgr().status(), VPNConnStatus::disconnected);
}

} // namespace
} // namespace tovi
