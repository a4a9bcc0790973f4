// The WireGuard manager against a real tovi-tunneld and wireguard-go peers
// between network namespaces. Needs root.
#include "NetLab.h"
#include "PublishedRecords.h"

#include "app/AppState.h"
#include "base/Clock.h"
#include "base/Shared.h"
#include "platform/vpn/DaemonVpnPreferences.h"
#include "storage/ProfileStorage.h"
#include "support/ToviTest.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/VPNProviderRequestGate.h"
#include "vpn/WireGuardMgr.h"

#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>

using namespace tovi;
using namespace tovi::netlab;

namespace {

class WireGuardMgrEndToEndTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        const QString skip = NetLab::skipReason();
        if (!skip.isEmpty())
            GTEST_SKIP() << skip.toStdString();
        QString why;
        ASSERT_TRUE(lab.setUp(&why)) << why.toStdString();
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        client = genKeyPair();
        daemon = lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path());
        ASSERT_TRUE(QFileInfo::exists(lab.socketPath)) << "daemon did not start";
    }

    // The app on the real clock (or on the test's manual one) and the daemon.
    WireGuardMgr &startApp(bool realClock = true) {
        if (realClock)
            SharedInstances::install<Clock>(std::make_unique<QtClock>());
        SharedInstances::install<VpnPreferences>(std::make_unique<DaemonVpnPreferences>(lab.socketPath));
        WireGuardMgr &m = WireGuardMgr::shared();
        EXPECT_TRUE(waitUntil([&] { return m.initialLoadDone(); }, kStateTimeout));
        return m;
    }

    VPNProfile addProfile(const QString &text) {
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = QStringLiteral("Lab");
        p.serverAddress = QStringLiteral("198.18.0.1");
        p.rawConfig = text;
        EXPECT_TRUE(ProfileStorage::shared().addOrUpdate(p));
        return *ProfileStorage::shared().profile(p.id);
    }

    QString wgText(const NetLab::Peer &peer, const QString &endpoint = {}, const QString &extra = {}) {
        return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2/32\n%3\n[Peer]\nPublicKey = %4\n"
                              "AllowedIPs = %5/32\nEndpoint = %6\n")
            .arg(client.privateKey, peer.clientAddress, extra, peer.keys.publicKey, peer.tunnelAddress,
                 endpoint.isEmpty() ? QStringLiteral("198.18.0.1:%1").arg(peer.port) : endpoint);
    }

    void connect(WireGuardMgr &m, const VPNProfile &p) {
        await(m.connect(p, NEPreferenceGate::shared().takeLease(p.id)));
    }

    std::optional<TunnelConfiguration> storedConfiguration(const QUuid &profileId) {
        const auto all = await(VpnPreferences::shared().loadConfigurations());
        for (const TunnelConfiguration &c : all)
            if (c.protocol && c.protocol->providerString(QStringLiteral("profileId")) == uuidText(profileId))
                return c;
        return std::nullopt;
    }

    VpnConnection *connection(WireGuardMgr &m, const QUuid &id) { return m.managers.value(id)->connection(); }

    bool recordIs(const QUuid &id, VPNStatus::Kind k) {
        const auto c = AppState::shared().conn(id);
        return c && c->status.is(k);
    }

    bool pingFromB(const NetLab::Peer &peer) {
        return lab.inB({"ping", "-c", "2", "-i", "0.2", "-W", "5", "-I", peer.clientAddress, peer.tunnelAddress}, {},
                       30000)
            .ok();
    }

    // One traffic poll of `m` half a second after the last, waited for until
    // its answers are in (a sample is taken only when sent after the last).
    bool pollOnce(WireGuardMgr &m) {
        advance(0.5);
        m.pollTraffic();
        return waitUntil(
            [&] { return m.trafficRequests.pendingCount(VPNProviderRequestGate::Channel::traffic) == 0; },
            kStateTimeout);
    }
    std::optional<VPNConn> record(const QUuid &id) { return AppState::shared().conn(id); }

    // Stays down: nothing brings the tunnel back within a few seconds.
    bool staysDown(VpnConnection *c) {
        return !waitUntil([&] { return c->status() != VpnStatus::disconnected; }, 3);
    }

    NetLab lab;
    QTemporaryDir dir;
    QProcess *daemon = nullptr;
    KeyPair client;
};

} // namespace

TEST_F(WireGuardMgrEndToEndTest, ConnectsCarriesTrafficAndStaysDownAfterDisconnect) {
    QString why;
    const NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    WireGuardMgr &m = startApp();
    const VPNProfile p = addProfile(wgText(peer));

    connect(m, p);
    ASSERT_TRUE(waitUntil([&] { return m.status() == VPNConnStatus::connected; }, kStateTimeout))
        << m.errorMsg().value_or("").toStdString();
    EXPECT_TRUE(recordIs(p.id, VPNStatus::Kind::connected));
    EXPECT_TRUE(m.connectedAt());
    EXPECT_TRUE(pingFromB(peer));
    const auto c = counters(connection(m, p.id));
    ASSERT_TRUE(c);
    EXPECT_GT(c->rx, 0u);

    VpnConnection *conn = connection(m, p.id);
    await(m.disconnect(p.id, true));
    ASSERT_TRUE(waitUntil([&] { return !AppState::shared().conn(p.id); }, kStateTimeout));
    EXPECT_EQ(m.status(), VPNConnStatus::disconnected);
    const auto stored = storedConfiguration(p.id);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->onDemandEnabled);
    EXPECT_TRUE(staysDown(conn));
    EXPECT_FALSE(m.errorMsg());
}

TEST_F(WireGuardMgrEndToEndTest, ASilentPeerStillCountsAsConnected) {
    QString why;
    const NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    WireGuardMgr &m = startApp();
    // Nobody listens on this port: WireGuard has no handshake status to wait for.
    const VPNProfile p = addProfile(wgText(peer, QStringLiteral("198.18.0.1:51899")));
    connect(m, p);
    ASSERT_TRUE(waitUntil([&] { return m.status() == VPNConnStatus::connected; }, kStateTimeout));
    EXPECT_FALSE(pingFromB(peer));
    const auto c = counters(connection(m, p.id));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->rx, 0u);

    VpnConnection *conn = connection(m, p.id);
    await(m.disconnect(p.id, true));
    ASSERT_TRUE(waitUntil([&] { return !AppState::shared().conn(p.id); }, kStateTimeout));
    EXPECT_TRUE(staysDown(conn));
}

TEST_F(WireGuardMgrEndToEndTest, ATunnelThatCannotComeUpIsEndedByTheTimeout) {
    QString why;
    const NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    WireGuardMgr &m = startApp(/*realClock*/ false);
    // A name nobody in the namespace can resolve.
    const VPNProfile p = addProfile(wgText(peer, QStringLiteral("nowhere.invalid:51820")));
    connect(m, p);
    ASSERT_TRUE(m.managers.contains(p.id)) << m.errorMsg().value_or("").toStdString();
    VpnConnection *conn = connection(m, p.id);
    // Whatever the service tries meanwhile, the attempt never connects.
    waitUntil([] { return false; }, 2);
    EXPECT_NE(m.status(), VPNConnStatus::connected);
    ASSERT_TRUE(recordIs(p.id, VPNStatus::Kind::connecting));

    advance(WireGuardMgr::connectTimeoutSeconds + 0.1);
    ASSERT_TRUE(waitUntil([&] { return !AppState::shared().conn(p.id); }, kStateTimeout));
    EXPECT_TRUE(m.errorMsg());
    // The stop's own disconnecting may still be reported after the clean-up.
    EXPECT_TRUE(waitUntil([&] { return m.status() == VPNConnStatus::disconnected; }, kStateTimeout));
    EXPECT_FALSE(AppState::shared().conn(p.id));
    const auto stored = storedConfiguration(p.id);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->onDemandEnabled);
    EXPECT_TRUE(waitUntil([&] { return conn->status() == VpnStatus::disconnected; }, kStateTimeout));
    EXPECT_TRUE(staysDown(conn));
}

TEST_F(WireGuardMgrEndToEndTest, ALostDaemonEndsTheStateAndItsReturnBringsTheConnectionBack) {
    QString why;
    const NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    WireGuardMgr &m = startApp();
    const VPNProfile p = addProfile(wgText(peer));
    connect(m, p);
    ASSERT_TRUE(waitUntil([&] { return m.status() == VPNConnStatus::connected; }, kStateTimeout));
    const auto before = counters(connection(m, p.id));
    ASSERT_TRUE(before);

    daemon->terminate();
    ASSERT_TRUE(daemon->waitForFinished(int(kStateTimeout * 1000)));
    // Nothing reconnects without the daemon: no endless "Connecting...".
    ASSERT_TRUE(waitUntil([&] { return m.status() == VPNConnStatus::disconnected; }, kStateTimeout));
    EXPECT_FALSE(VpnPreferences::shared().isServiceAvailable());
    EXPECT_FALSE(AppState::shared().conn(p.id));

    QFile::remove(lab.socketPath);
    daemon = lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path());
    ASSERT_TRUE(waitUntil([&] { return m.status() == VPNConnStatus::connected; }, kStateTimeout));
    EXPECT_TRUE(recordIs(p.id, VPNStatus::Kind::connected));
    EXPECT_TRUE(pingFromB(peer));
    const auto after = counters(connection(m, p.id));
    ASSERT_TRUE(after);
    EXPECT_NE(after->epoch, before->epoch);
    await(m.disconnect(p.id, true));
}

TEST_F(WireGuardMgrEndToEndTest, ATextThatRunsCommandsIsRefusedAtSave) {
    QString why;
    const NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    WireGuardMgr &m = startApp();
    const VPNProfile p = addProfile(wgText(peer, {}, QStringLiteral("PostUp = touch ") + dir.path() + "/pwned\n"));
    connect(m, p);
    ASSERT_TRUE(m.errorMsg());
    EXPECT_TRUE(m.errorMsg()->startsWith(QStringLiteral("Connection failed: "))) << m.errorMsg()->toStdString();
    EXPECT_TRUE(m.errorMsg()->contains(QStringLiteral("PostUp"))) << m.errorMsg()->toStdString();
    EXPECT_FALSE(AppState::shared().conn(p.id));
    EXPECT_FALSE(storedConfiguration(p.id));
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/pwned"));
}

TEST_F(WireGuardMgrEndToEndTest, APeerThatNeverAnswersShowsNoReplyFifteenSecondsAfterTheFirstBytesOut) {
    QString why;
    // A peer that knows no client key yet drops every packet of ours.
    const NetLab::Peer peer = lab.addPeer(0, QString(), &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    WireGuardMgr &m = startApp(/*realClock*/ false);
    const VPNProfile p = addProfile(wgText(peer));
    connect(m, p);
    ASSERT_TRUE(waitUntil([&] { return recordIs(p.id, VPNStatus::Kind::connected); }, kStateTimeout))
        << m.errorMsg().value_or("").toStdString();
    PublishedRecords published(p.id);

    // Idle: nothing has gone out, so nothing is owed an answer.
    ASSERT_TRUE(pollOnce(m));
    advance(WireGuardMgr::noReplyAfterSeconds + 5);
    ASSERT_TRUE(pollOnce(m));
    EXPECT_EQ(record(p.id)->traffic.bytesOut, 0u);
    EXPECT_FALSE(record(p.id)->noReply);

    // A ping sets off handshake initiations that nobody answers.
    EXPECT_FALSE(lab.inB({"ping", "-c", "1", "-W", "1", "-I", peer.clientAddress, peer.tunnelAddress}).ok());
    ASSERT_TRUE(pollOnce(m));
    ASSERT_GT(record(p.id)->traffic.bytesOut, 0u);
    EXPECT_EQ(record(p.id)->traffic.bytesIn, 0u);
    advance(WireGuardMgr::noReplyAfterSeconds - 2);
    ASSERT_TRUE(pollOnce(m)); // 13.5 s after the first bytes out
    EXPECT_FALSE(record(p.id)->noReply) << published.text();
    const qsizetype beforeGrace = published.seen().size();
    // The end of the wait asks the tunnel again by itself.
    advance(2);
    ASSERT_TRUE(waitUntil([&] { return record(p.id) && record(p.id)->noReply; }, kStateTimeout)) << published.text();
    EXPECT_TRUE(recordIs(p.id, VPNStatus::Kind::connected));

    // The peer lets us in: its first handshake ends the line.
    ASSERT_TRUE(lab.allowClient(peer, client.publicKey));
    EXPECT_TRUE(lab.inB({"ping", "-c", "1", "-W", "12", "-I", peer.clientAddress, peer.tunnelAddress}, {}, 30000).ok());
    ASSERT_TRUE(waitUntil(
        [&] {
            if (!pollOnce(m))
                return false;
            return record(p.id) && !record(p.id)->noReply;
        },
        kStateTimeout))
        << published.text();

    // What was published: connected, then without reply only past the wait, then connected again.
    EXPECT_EQ(published.indexOf([](const auto &e) { return e.record != VPNStatus::Kind::connected; }), -1)
        << published.text();
    EXPECT_EQ(published.noReplyChanges(), (QList<bool>{false, true, false})) << published.text();
    EXPECT_GE(published.indexOf([](const auto &e) { return e.noReply; }), beforeGrace) << published.text();
    await(m.disconnect(p.id, true));
}

namespace {

// A tunnel connected to `peer` on the manual clock, its handshake done and
// its first counters read by the app.
class WireGuardNoReplyTest : public WireGuardMgrEndToEndTest {
protected:
    void SetUp() override {
        WireGuardMgrEndToEndTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        QString why;
        peer = lab.addPeer(0, client.publicKey, &why);
        ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    }
    // `peerExtra`: lines for the client's [Peer] section. With `quiet`, also
    // waits for the client's passive keepalive that follows the ping's
    // answers, so that nothing more goes out by itself.
    void connectTo(const QString &peerExtra = {}, bool quiet = false) {
        m = &startApp(/*realClock*/ false);
        p = addProfile(wgText(peer) + peerExtra);
        connect(*m, p);
        ASSERT_TRUE(waitUntil([&] { return recordIs(p.id, VPNStatus::Kind::connected); }, kStateTimeout))
            << m->errorMsg().value_or("").toStdString();
        ASSERT_TRUE(pingFromB(peer));
        if (quiet) {
            const auto answered = sent();
            ASSERT_TRUE(answered);
            std::optional<Counters> now;
            ASSERT_TRUE(waitUntil([&] { return (now = sent()) && now->tx > answered->tx; }, kStateTimeout));
        }
        // The app has read the answers (a poll from the connect may still be out).
        ASSERT_TRUE(waitUntil([&] { return pollOnce(*m) && record(p.id)->traffic.bytesIn > 0; }, kStateTimeout));
    }
    bool noReply() { return record(p.id) && record(p.id)->noReply; }
    // The client's own counters, read past the app.
    std::optional<Counters> sent() { return counters(connection(*m, p.id)); }
    // Nothing the app published was anything but connected and answered.
    void expectNeverMarked(const PublishedRecords &published) {
        EXPECT_EQ(published.indexOf([](const auto &e) { return e.noReply || e.record != VPNStatus::Kind::connected; }),
                  -1)
            << published.text();
    }

    NetLab::Peer peer;
    WireGuardMgr *m = nullptr;
    VPNProfile p;
};

} // namespace

TEST_F(WireGuardNoReplyTest, AServerKilledAfterTheHandshakeIsMarkedFifteenSecondsAfterTheFirstUnansweredData) {
    connectTo();
    PublishedRecords published(p.id);

    lab.killPeer(peer);
    EXPECT_FALSE(lab.inB({"ping", "-c", "1", "-W", "1", "-I", peer.clientAddress, peer.tunnelAddress}).ok());
    // The poll that sees the data unanswered starts the wait.
    ASSERT_TRUE(pollOnce(*m));
    ASSERT_TRUE(m->replyWatches.value(p.id).rule.waitingSince()) << published.text();
    advance(WireGuardMgr::noReplyAfterSeconds - 1);
    ASSERT_TRUE(pollOnce(*m)); // 14.5 s after it
    EXPECT_FALSE(noReply()) << published.text();
    const qsizetype beforeWaitEnds = published.seen().size();
    // The end of the wait asks the tunnel again by itself.
    advance(0.5);
    ASSERT_TRUE(waitUntil([&] { return noReply(); }, kStateTimeout)) << published.text();
    EXPECT_TRUE(recordIs(p.id, VPNStatus::Kind::connected));
    EXPECT_EQ(m->status(), VPNConnStatus::connected);

    // A restarted server answers the client's next handshake: the line goes.
    QString why;
    ASSERT_TRUE(lab.restartPeer(peer, client.publicKey, &why)) << why.toStdString();
    ASSERT_TRUE(waitUntil(
        [&] {
            lab.inB({"ping", "-c", "1", "-W", "1", "-I", peer.clientAddress, peer.tunnelAddress});
            return pollOnce(*m) && !noReply();
        },
        kStateTimeout))
        << published.text();
    EXPECT_TRUE(pingFromB(peer));

    // Connected throughout; without reply only from the end of the wait until the answer.
    EXPECT_EQ(published.indexOf([](const auto &e) { return e.record != VPNStatus::Kind::connected; }), -1)
        << published.text();
    EXPECT_EQ(published.noReplyChanges(), (QList<bool>{false, true, false})) << published.text();
    EXPECT_GE(published.indexOf([](const auto &e) { return e.noReply; }), beforeWaitEnds) << published.text();
    await(m->disconnect(p.id, true));
}

TEST_F(WireGuardNoReplyTest, AnIdleTunnelWithPersistentKeepaliveAgainstALiveServerIsNeverMarked) {
    connectTo(QStringLiteral("PersistentKeepalive = 25\n"));
    PublishedRecords published(p.id);
    // One of the client's own keepalives goes out unanswered, as live
    // servers leave them.
    const auto before = sent();
    ASSERT_TRUE(before);
    std::optional<Counters> now;
    ASSERT_TRUE(waitUntil([&] { return (now = sent()) && now->tx > before->tx; }, kStateTimeout));
    ASSERT_TRUE(pollOnce(*m));
    // Five minutes of polls and of waits' ends.
    for (double t = 0; t < 300; t += 10) {
        advance(9.5);
        ASSERT_TRUE(pollOnce(*m));
        EXPECT_FALSE(m->replyWatches.value(p.id).rule.waitingSince()) << t << " s: " << published.text();
    }
    expectNeverMarked(published);
    await(m->disconnect(p.id, true));
}

TEST_F(WireGuardNoReplyTest, AServerThatSendsOnePacketTheClientDoesNotAnswerIsNeverMarked) {
    connectTo({}, /*quiet*/ true);
    // The client takes the packet in and answers nothing but WireGuard's
    // own passive keepalive.
    ASSERT_TRUE(lab.inB({"iptables", "-A", "INPUT", "-p", "udp", "--dport", "40000", "-j", "DROP"}).ok());
    PublishedRecords published(p.id);
    const auto before = sent();
    ASSERT_TRUE(before);
    ASSERT_TRUE(lab.inA({"bash", "-c", "echo unanswered > /dev/udp/" + peer.clientAddress + "/40000"}).ok());
    std::optional<Counters> now;
    ASSERT_TRUE(waitUntil([&] { return (now = sent()) && now->rx > before->rx; }, kStateTimeout));
    ASSERT_TRUE(pollOnce(*m));
    // The passive keepalive, 10 s later.
    ASSERT_TRUE(waitUntil([&] { return (now = sent()) && now->tx > before->tx; }, kStateTimeout));
    EXPECT_EQ(now->tx - before->tx, ServerReplyWatch::keepaliveBytes);
    ASSERT_TRUE(pollOnce(*m));
    EXPECT_FALSE(m->replyWatches.value(p.id).rule.waitingSince()) << published.text();
    advance(WireGuardMgr::noReplyAfterSeconds + 5);
    ASSERT_TRUE(pollOnce(*m));
    expectNeverMarked(published);
    await(m->disconnect(p.id, true));
}
