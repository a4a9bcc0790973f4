/*
 * Checks how the OpenVPN manager turns what the tunnel service reports into its own status, the
 * app's connection record and the error text. The first half sets statuses on the fake and follows
 * first connections, drops, On-Demand returns and tunnels found at launch. The second half answers
 * the provider messages, told apart by their first byte: traffic, progress, internal state and
 * routes. The manager's status and the record use different words for the same moment, such as
 * reasserting and connecting, so many tests check both. Replies arrive only when the clock is
 * stepped.
 */
#include "OpenVPNMgrTestSupport.h"

#include "traffic/TrafficPollingMgr.h"
#include "vpn/ProviderReplyDiagnostics.h"
#include "vpn/VPNMgr.h"

#include <QtEndian>

namespace tovi {
namespace {

using test::makeOpenVPN;
using test::openVPNConfig;

// Uses the provider's own domain, since the error texts depend on the domain as well as on the
// code.
Error providerError(int code) { return Error(QStringLiteral("app.tovi.openvpn"), code, QStringLiteral("x")); }

using OpenVPNStatusTest = test::OpenVPNMgrTest;

// ------------------------------------------------------------ status handling

TEST_F(OpenVPNStatusTest, aRepeatedConnectedOnlyRefreshesTheRecord) {
    const VPNProfile p = connected();
    const auto at = mgr().connectedAt();
    const int saves = fake->callsOf("save").size();
    // Moves the clock, so that a connection time taken afresh would differ from the first.
    advance(5);
    fake->setStatus(savedId(), VpnStatus::connected);
    step();
    EXPECT_EQ(mgr().connectedAt(), at);
    // A repeated status must not write the configuration to the service again.
    EXPECT_EQ(fake->callsOf("save").size(), saves);
}

TEST_F(OpenVPNStatusTest, aFailedFirstConnectionShowsTheProvidersLastError) {
    const VPNProfile p = stored(makeOpenVPN("office"));
    auto &m = loaded();
    fake->setStartMode(FakeVpnPreferences::StartMode::stayConnecting);
    connect(p);
    // Set before the status changes, because the manager asks for the last error once it sees the
    // disconnect.
    fake->setLastDisconnectError(savedId(), providerError(10));
    fake->setStatus(savedId(), VpnStatus::disconnected);
    settle();
    EXPECT_EQ(m.status(), VPNConnStatus::disconnected);
    EXPECT_FALSE(record(p));
    EXPECT_FALSE(m.currProfile());
    // The state is already cleared above; the error's own text is checked only after this further
    // step.
    step();
    EXPECT_EQ(m.errorMsg(), QString("Auth failed"));
    // A first connection that failed must not be retried by On-Demand.
    EXPECT_FALSE(saved()->onDemandEnabled);
    EXPECT_FALSE(m.hasConnTimeout());
}

TEST_F(OpenVPNStatusTest, aLateLastErrorOfASupersededAttemptIsIgnored) {
    const VPNProfile p = stored(makeOpenVPN("office"));
    auto &m = loaded();
    fake->setStartMode(FakeVpnPreferences::StartMode::stayConnecting);
    connect(p);
    // Code 11 has a text of its own, so it would be noticed if the late answer reached the banner.
    fake->setLastDisconnectError(savedId(), providerError(11));
    fake->setLatency(1); // the error fetch is slow
    fake->setStatus(savedId(), VpnStatus::disconnected);
    settle();
    // The general text stands in while the real error is still being fetched.
    EXPECT_EQ(m.errorMsg(), QString("Connection failed"));
    // Later calls are quick again, while the fetch already under way still takes its second.
    fake->setLatency(0);
    connect(p); // a newer attempt clears the banner
    // Thirty steps of 0.1 seconds make three seconds, enough for the slow fetch to come back
    // during the new attempt.
    for (int i = 0; i < 30; ++i)
        step(0.1);
    EXPECT_TRUE(logged("Ignoring late disconnect error from a superseded attempt"));
    EXPECT_FALSE(m.errorMsg());
}

struct ErrorCase {
    const char *domain;
    int code;
    const char *text;
};

TEST_F(OpenVPNStatusTest, providerErrorCodesMapToTheirTexts) {
    // The last two fall back to the general text: 55 has no text of its own, and 10 means a failed
    // login only in the provider's domain.
    const QList<ErrorCase> cases = {
        {"app.tovi.openvpn", 3, "Config parse failed"}, {"app.tovi.openvpn", 21, "Connection timeout"},
        {"app.tovi.openvpn", 10, "Auth failed"},        {"app.tovi.openvpn", 11, "PIN or OTP required"},
        {"app.tovi.openvpn", 30, "Server disconnected"}, {"app.tovi.openvpn", 100, "Server reported an error"},
        {"app.tovi.openvpn", 55, "Connection failed"},  {"app.tovi.vpn", 10, "Connection failed"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(VPNMgr::openVPNErrorText(c.domain, c.code), QString(c.text)) << c.code;
}

TEST_F(OpenVPNStatusTest, anUnexpectedDropWithOnDemandKeepsTheConnectionReconnecting) {
    const VPNProfile p = connected();
    fake->setStatus(savedId(), VpnStatus::disconnected);
    step();
    EXPECT_TRUE(logged("Unexpected disconnect; On-Demand will reconnect; keeping reconnecting state"));
    // The manager says reasserting where the record says connecting.
    EXPECT_EQ(mgr().status(), VPNConnStatus::reasserting);
    ASSERT_TRUE(record(p));
    EXPECT_EQ(record(p)->status, VPNStatus::connecting());
    // The connection time is dropped, and no timeout is set, as On-Demand may take as long as it
    // needs.
    EXPECT_FALSE(mgr().connectedAt());
    EXPECT_FALSE(mgr().hasConnTimeout());
    // On-Demand brings it back: a new connection begins.
    fake->setStatus(savedId(), VpnStatus::connecting);
    step();
    // The return counts as a new connection, so progress is asked for again.
    EXPECT_TRUE(mgr().hasProgressTimer());
    fake->setStatus(savedId(), VpnStatus::connected);
    step();
    EXPECT_EQ(mgr().status(), VPNConnStatus::connected);
    EXPECT_TRUE(mgr().connectedAt());
}

TEST_F(OpenVPNStatusTest, aDropOfAOneTimeCodeLoginEndsTheConnection) {
    // A login with a one-time code has no On-Demand, because a used code cannot log in again by
    // itself. The same drop as in the test above therefore ends everything.
    const VPNProfile p = connected("otp");
    fake->setStatus(savedId(), VpnStatus::disconnected);
    step();
    EXPECT_EQ(mgr().status(), VPNConnStatus::disconnected);
    EXPECT_FALSE(record(p));
    EXPECT_FALSE(mgr().currProfile());
}

TEST_F(OpenVPNStatusTest, aTunnelBroughtUpByOnDemandRestoresItsProfile) {
    const VPNProfile p = stored(makeOpenVPN("office"));
    // The profile id inside the provider configuration is what leads the manager back to the
    // stored profile.
    const QString id =
        fake->addConfiguration(openVPNConfig({{"ovpn", "x"}, {"profileId", uuidText(p.id)}, {"allowLegacyCrypto", false}}, true));
    auto &m = loaded();
    fake->setStatus(id, VpnStatus::connecting);
    step();
    ASSERT_TRUE(m.currProfile());
    EXPECT_EQ(m.currProfile()->id, p.id);
    // The app did not start this connection, so it does not count as a first one.
    EXPECT_FALSE(m.isInitialConn());
    EXPECT_TRUE(logged("Restored profile via On-Demand: office"));
    EXPECT_EQ(record(p)->status, VPNStatus::connecting());
    EXPECT_TRUE(m.hasProgressTimer());
    // On-Demand brings it back: it gets no timeout, whatever its start.
    EXPECT_FALSE(m.hasConnTimeout());
}

TEST_F(OpenVPNStatusTest, aFirstConnectFoundAtLaunchGetsWhatIsLeftOfItsTimeoutFromTheTunnelsStart) {
    // The time left is this timeout less the age of the start. The first case shows the sum: 30
    // seconds less 20 leaves 10.
    const double timeout = OpenVPNMgr::connTimeoutSeconds;
    const struct {
        const char *name;
        std::optional<double> startedAgo; // none: the service tells no start
        double left;
    } cases[] = {
        {"started 20 s ago", 20, 10},
        {"no start reported: all of it", std::nullopt, timeout},
        {"a start in the future counts as now", -40, timeout},
        {"long over: at once", 300, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins without records, configurations or calls from the one before; the check
        // for a stop would otherwise pass on an old call.
        AppState::shared().clearConns(VPNProtocol::openVPN);
        for (const TunnelConfiguration &old : fake->stored())
            test::runTask(fake->removeConfiguration(old.id), clock());
        fake->clearCalls();
        const VPNProfile p = stored(makeOpenVPN("office"));
        const QString id = fake->addConfiguration(
            openVPNConfig({{"ovpn", "x"}, {"profileId", uuidText(p.id)}, {"allowLegacyCrypto", false}}, false),
            VpnStatus::connecting);
        // The age is turned into milliseconds before now: 20 becomes -20000, and -40 becomes
        // 40000, which lies in the future. The second time stays empty, as the tunnel has not
        // connected.
        if (c.startedAgo)
            fake->setTimes(id, {clock().now().addMSecs(qint64(-*c.startedAgo * 1000)), std::nullopt});
        // A new app: it finds the tunnel as it is.
        SharedInstances::install<OpenVPNMgr>(std::make_unique<OpenVPNMgr>());
        auto &m = loaded(); // this takes a few steps of the clock
        // With nothing left, the connection may already have ended during the load, so there is
        // nothing to check yet.
        if (c.left > 0) {
            ASSERT_TRUE(record(p));
            ASSERT_EQ(record(p)->status, VPNStatus::connecting());
            ASSERT_TRUE(m.hasConnTimeout());
        }
        // Stops one second short of the end. The margin covers the clock steps that loading took.
        if (c.left > 1) {
            advance(c.left - 1);
            settle();
            EXPECT_EQ(record(p)->status, VPNStatus::connecting());
        }
        // Carries the clock past the end: 9 and 1.1 seconds against the 10 that were left.
        advance(1.1);
        settle();
        EXPECT_FALSE(record(p));
        // The text names the full timeout, not the part that was left after the launch.
        EXPECT_EQ(m.errorMsg(), VPNMgr::connectTimeoutText(true, QStringLiteral("OpenVPN"), timeout));
        EXPECT_FALSE(fake->callsOf("stop").isEmpty());
        EXPECT_FALSE(fake->stored(id)->onDemandEnabled);
    }
}

TEST_F(OpenVPNStatusTest, aTunnelFoundConnectedAtLaunchCountsItsDurationFromItsOwnConnect) {
    const VPNProfile p = stored(makeOpenVPN("office"));
    const QString id = fake->addConfiguration(
        openVPNConfig({{"ovpn", "x"}, {"profileId", uuidText(p.id)}, {"allowLegacyCrypto", false}}, true),
        VpnStatus::connected);
    const QDateTime since = clock().now().addSecs(-240);
    // The start lies three seconds before the connect, so the check can tell which of the two
    // times is used.
    fake->setTimes(id, {since.addSecs(-3), since});
    auto &m = loaded();
    EXPECT_EQ(m.connectedAt(), since);
    ASSERT_TRUE(record(p));
    EXPECT_EQ(record(p)->connectedAt, since);
}

TEST_F(OpenVPNStatusTest, aDeletedProfileIsNotRestoredButItsStatusMirrored) {
    // The profile id is made up on the spot, so no stored profile matches it.
    const QString id = fake->addConfiguration(
        openVPNConfig({{"ovpn", "x"}, {"profileId", uuidText(QUuid::createUuid())}, {"allowLegacyCrypto", false}}));
    auto &m = loaded();
    fake->setStatus(id, VpnStatus::connected);
    step();
    // The status follows the tunnel even though there is neither a profile nor a record to show it
    // on.
    EXPECT_EQ(m.status(), VPNConnStatus::connected);
    EXPECT_FALSE(m.currProfile());
    EXPECT_TRUE(AppState::shared().conns().isEmpty());
    // The configuration was added with On-Demand off; it is on by now, although no profile was
    // found for it.
    EXPECT_TRUE(fake->stored(id)->onDemandEnabled);
}

TEST_F(OpenVPNStatusTest, disconnectingWhileConnectingIsIgnoredAndInvalidIsShown) {
    const VPNProfile p = stored(makeOpenVPN("office"));
    auto &m = loaded();
    fake->setStartMode(FakeVpnPreferences::StartMode::stayConnecting);
    connect(p);
    // While a first connection is being made, this status changes neither the manager nor the
    // record.
    fake->setStatus(savedId(), VpnStatus::disconnecting);
    step();
    EXPECT_EQ(m.status(), VPNConnStatus::connecting);
    EXPECT_EQ(record(p)->status, VPNStatus::connecting());
    fake->setStatus(savedId(), VpnStatus::invalid);
    step();
    EXPECT_EQ(m.status(), VPNConnStatus::invalid);
    // The record stays and carries the error, unlike a disconnect, which removes it.
    EXPECT_EQ(record(p)->status, VPNStatus::error("Configuration invalid"));
}

// ------------------------------------------------------------ polling replies

QByteArray counters(const QUuid &epoch, quint64 in, quint64 out) {
    // Same layout as the provider's traffic reply: 16 bytes of epoch, then bytes in and bytes out
    // as little-endian 64-bit numbers, 32 bytes in all.
    QByteArray b = epoch.toRfc4122();
    char buf[8];
    qToLittleEndian(in, buf);
    b.append(buf, 8);
    qToLittleEndian(out, buf);
    b.append(buf, 8);
    return b;
}

TEST_F(OpenVPNStatusTest, progressRepliesOfTheKnownSetReachTheRecord) {
    const VPNProfile p = stored(makeOpenVPN("office"));
    loaded();
    fake->setStartMode(FakeVpnPreferences::StartMode::stayConnecting);
    // Five replies leave two entries: the one without dots, the one that is not valid text and the
    // repeated one add nothing, and the trailing line break is removed.
    QList<QByteArray> replies = {"Connecting to server...", "Connecting to server", "Authenticating...\n",
                                 "\xff\xfe", "Authenticating..."};
    answer([&](char byte) -> std::optional<QByteArray> {
        // Only progress requests use up a reply, so requests on other channels cannot shift the
        // sequence.
        if (byte != 0x02 || replies.isEmpty())
            return std::nullopt;
        return replies.takeFirst();
    });
    connect(p);
    // Six seconds in half-second steps leave time for every reply to be fetched.
    for (int i = 0; i < 12; ++i)
        step(0.5);
    EXPECT_EQ(record(p)->progressMsgs, (QStringList{"Connecting to server...", "Authenticating..."}));
}

TEST_F(OpenVPNStatusTest, internalReconnectAndRecovery) {
    const VPNProfile p = connected();
    // Captured by reference below, so a later assignment changes what the next poll is told.
    QByteArray state = "reconnecting";
    answer([&](char byte) -> std::optional<QByteArray> {
        if (byte == 0x03)
            return state;
        return std::nullopt;
    });
    step(1.0);
    // The service still reports the tunnel as connected; this change comes from the provider's
    // answer alone.
    EXPECT_EQ(mgr().status(), VPNConnStatus::reasserting);
    EXPECT_EQ(record(p)->status, VPNStatus::connecting());
    EXPECT_EQ(record(p)->progressMsgs.last(), "Reconnecting...");
    EXPECT_TRUE(logged("OpenVPN internal status: reconnecting; updating UI to reconnecting"));
    const auto at = mgr().connectedAt();
    state = "connected";
    step(1.0);
    EXPECT_EQ(mgr().status(), VPNConnStatus::connected);
    // The connection time reads the same during the reconnect and after it, so the recovery does
    // not start a new duration.
    EXPECT_EQ(mgr().connectedAt(), at);
    EXPECT_EQ(record(p)->status, VPNStatus::connected("office"));
    EXPECT_TRUE(logged("OpenVPN internal reconnect completed"));
    state = "bogus";
    step(1.0);
    // An unknown state leaves the status as it was.
    EXPECT_EQ(mgr().status(), VPNConnStatus::connected);
}

TEST_F(OpenVPNStatusTest, internalDisconnectWithOnDemandRestartsTheTunnel) {
    connected();
    answer([](char byte) -> std::optional<QByteArray> {
        if (byte == 0x03)
            return QByteArray("disconnected");
        return std::nullopt;
    });
    // Keeps the tunnel from reaching disconnected, so the restart stays half done and can be
    // looked at.
    fake->setStopMode(FakeVpnPreferences::StopMode::stayDisconnecting);
    step(1.0);
    EXPECT_EQ(mgr().status(), VPNConnStatus::reasserting);
    // This restart is the manager's own doing, so it gets a timeout, unlike a drop that is left to
    // On-Demand.
    EXPECT_TRUE(mgr().hasConnTimeout());
    EXPECT_EQ(fake->callsOf("stop").size(), 1);
}

TEST_F(OpenVPNStatusTest, internalDisconnectWithoutOnDemandClearsTheStateAndStopsTheTunnel) {
    const VPNProfile p = connected("otp"); // no On-Demand for one-time codes
    answer([](char byte) -> std::optional<QByteArray> {
        if (byte == 0x03)
            return QByteArray("error");
        return std::nullopt;
    });
    step(1.0);
    EXPECT_EQ(mgr().status(), VPNConnStatus::disconnected);
    EXPECT_FALSE(mgr().currProfile());
    EXPECT_EQ(mgr().errorMsg(), QString("Server disconnected"));
    EXPECT_FALSE(record(p));
    EXPECT_TRUE(logged("OpenVPN profile office has On-Demand disabled; cleared connection state"));
    // Routes and DNS go with the state.
    EXPECT_EQ(fake->callsOf("stop").size(), 1);
    // Lets the status caused by the stop arrive; it must not wipe or replace the error text
    // already shown.
    step();
    EXPECT_EQ(fake->status(savedId()), VpnStatus::disconnected);
    EXPECT_EQ(mgr().errorMsg(), QString("Server disconnected"));
}

TEST_F(OpenVPNStatusTest, aSilentProviderBlocksNoChannelAndLateRepliesAreDropped) {
    connected();
    fake->setHoldReplies(true);
    step(1.0);
    // Taken after the first held round, when the channels have their requests outstanding.
    const int sent = fake->callsOf("message").size();
    step(1.0);
    step(1.0);
    // One request per channel stays outstanding; no new ones pile up.
    int internal = 0;
    for (const auto &c : fake->callsOf("message"))
        internal += c.message == OpenVPNMgr::internalStateMessage;
    // Three rounds went by, yet the internal state was asked for once.
    EXPECT_EQ(internal, 1);
    EXPECT_EQ(fake->callsOf("message").size(), sent);
    // Ends the outstanding requests without an answer, which frees the channels to ask again.
    fake->dropReplies();
    step(1.0);
    EXPECT_GT(fake->callsOf("message").size(), sent);
}

TEST_F(OpenVPNStatusTest, trafficCountersReachTheRecordAndBadLengthsAreReported) {
    const VPNProfile p = connected();
    const QUuid epoch = QUuid::createUuid();
    // Grows by 500 with each request, so the replies read 1500, 2000 and so on, and a difference
    // between two samples is above zero.
    quint64 in = 1000;
    QByteArray bad;
    answer([&](char byte) -> std::optional<QByteArray> {
        if (byte != 0x01)
            return std::nullopt;
        // Once this is filled it replaces the counters, so one handler serves both halves of the
        // test.
        if (!bad.isEmpty())
            return bad;
        in += 500;
        return counters(epoch, in, 200);
    });
    // Two ticks give two samples. The step after each lets the request go out and its reply come
    // back.
    TrafficPollingMgr::shared().tick();
    step(1.0);
    TrafficPollingMgr::shared().tick();
    step(1.0);
    // Only checked to be above zero, so the test does not depend on how many requests were made.
    EXPECT_GT(record(p)->traffic.bytesIn, 0u);
    EXPECT_EQ(mgr().traffic(), record(p)->traffic);
    const VPNTraffic before = record(p)->traffic;
    // Reports of bad replies are held back after a recent one, so without this the line below
    // could be missing.
    ProviderReplyDiagnostics::shared().lastLoggedAt.clear(); // the first poll's missing reply was logged
    bad = QByteArray(31, 'x');
    TrafficPollingMgr::shared().tick();
    step(1.0);
    EXPECT_TRUE(logged("[ProviderIPC] OpenVPN traffic reply undecodable: length=31"));
    EXPECT_EQ(record(p)->traffic, before);
}

TEST_F(OpenVPNStatusTest, aPushedFullTunnelDisconnectsWhenAnotherFullTunnelIsActive) {
    const VPNProfile wg = test::makeWireGuard("wg", "0.0.0.0/0");
    // Started before the OpenVPN connect, so it is already active when the routes are compared.
    AppState::shared().startConn(wg); // connecting counts
    const VPNProfile p = stored(makeOpenVPN("office"));
    loaded();
    int routes = 0;
    answer([&](char byte) -> std::optional<QByteArray> {
        if (byte == 0x04) {
            ++routes;
            // The length is given because the first byte is zero; read as a plain C string, the
            // reply would be empty.
            return QByteArray("\x00\x01", 2);
        }
        return std::nullopt;
    });
    // This profile's own text does not redirect all traffic, so the conflict shows only once the
    // provider has answered about its routes.
    connect(p);
    step();
    step(1.0);
    EXPECT_EQ(mgr().errorMsg(), QString("Another full tunnel VPN is already connected. Please disconnect it first."));
    // The last connected profile points to the tunnel that stays, not to the one just ended.
    EXPECT_EQ(defaults().value(AppState::lastConnProfileIdKey).toString(), uuidText(wg.id));
    EXPECT_TRUE(logged("Disconnecting OpenVPN"));
    EXPECT_EQ(fake->callsOf("stop").size(), 1);
}

TEST_F(OpenVPNStatusTest, aSplitOrFailedOtherTunnelIsNoConflict) {
    const VPNProfile split = test::makeWireGuard("split", "10.0.0.0/8");
    AppState::shared().startConn(split);
    const VPNProfile failed = test::makeWireGuard("failed", "0.0.0.0/0");
    AppState::shared().startConn(failed);
    // A full tunnel by its routes, but its record is in the error state, so it does not count as
    // active.
    AppState::shared().updateStatus(VPNStatus::error("x"), failed.id);
    // The id belongs to neither profile, so none is passed over for being the one asked about: one
    // is ruled out by its routes, the other by its state.
    EXPECT_FALSE(mgr().otherActiveFullTunnelProfile(QUuid::createUuid()));
}

} // namespace
} // namespace tovi
