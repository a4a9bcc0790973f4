// tovi-tunneld end to end: a real daemon in namespace B, real WireGuard peers
// in namespace A, and the app-side client in this process. Needs root.
#include "NetLab.h"
#include "RawClient.h"

#include "base/Clock.h"
#include "base/Shared.h"
#include "platform/SystemLog.h"
#include "platform/tunnel/WireGuardConfig.h"
#include "platform/vpn/DaemonVpnPreferences.h"

#include <QCborArray>
#include <algorithm>
#include <QLocalSocket>
#include <cstring>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

using namespace tovi;
using namespace tovi::netlab;

namespace {


class TunneldEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString skip = NetLab::skipReason();
        if (!skip.isEmpty())
            GTEST_SKIP() << skip.toStdString();
        SharedInstances::resetAll();
        SharedInstances::install<Clock>(std::make_unique<QtClock>());
        SharedInstances::install<SystemLog>(std::make_unique<MemorySystemLog>());
        QString why;
        ASSERT_TRUE(lab.setUp(&why)) << why.toStdString();
        // Other uids must reach the socket; the daemon guards what they may do.
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        QFile resolv(dir.path() + "/resolv.conf");
        ASSERT_TRUE(resolv.open(QIODevice::WriteOnly));
        resolv.write(originalResolv);
        resolv.close();
        client = genKeyPair();
        daemon = lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path());
        ASSERT_TRUE(QFileInfo::exists(lab.socketPath)) << "daemon did not start";
        prefs = std::make_unique<DaemonVpnPreferences>(lab.socketPath);
    }
    void TearDown() override {
        managers.clear();
        prefs.reset();
        SharedInstances::resetAll();
    }

    QString wgText(const QList<NetLab::Peer> &peers, const QString &extraInterface = {}, bool defaultRoute = false) {
        QStringList addresses;
        for (const NetLab::Peer &p : peers)
            addresses << p.clientAddress + QStringLiteral("/32");
        if (addresses.isEmpty())
            addresses << QStringLiteral("198.19.0.2/32");
        QString t = QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2\n").arg(client.privateKey, addresses.join(", ")) +
                    extraInterface;
        for (const NetLab::Peer &p : peers) {
            const QString allowed = defaultRoute ? QStringLiteral("0.0.0.0/0")
                                                 : QStringLiteral("%1/32").arg(p.tunnelAddress);
            t += QStringLiteral("\n[Peer]\nPublicKey = %1\nAllowedIPs = %2\nEndpoint = 198.18.0.1:%3\n")
                     .arg(p.keys.publicKey, allowed)
                     .arg(p.port);
        }
        return t;
    }

    std::shared_ptr<TunnelProviderManager> save(const QString &text, bool onDemand, const QString &profileId = "P1") {
        auto m = std::make_shared<TunnelProviderManager>(*prefs);
        TunnelProviderProtocol p;
        p.providerBundleIdentifier = QString::fromLatin1(kWireGuardProviderId);
        p.serverAddress = QStringLiteral("198.18.0.1");
        p.providerConfiguration = {{"wgConfig", text}, {"profileId", profileId}};
        m->setProtocolConfiguration(p);
        m->setLocalizedDescription(QStringLiteral("WireGuard - lab"));
        m->setEnabled(true);
        m->setOnDemandEnabled(onDemand);
        m->setOnDemandRules(onDemand ? QList<OnDemandRule>{OnDemandRule{}} : QList<OnDemandRule>{});
        await(m->saveToPreferences());
        managers.append(m);
        return m;
    }

    // The daemon names the back-end of every interface it brings up: the
    // run's forced one, or with "auto" the kernel's where it has WireGuard.
    void expectBackendLogged() { EXPECT_EQ(lab.wireGuardBackendProblem(), ""); }

    // For states a tunnel stays in; states it passes through go by a StatusRecorder.
    bool waitStatus(TunnelProviderManager &m, VpnStatus s, double seconds = kStateTimeout) {
        return waitUntil([&] { return m.connection()->status() == s; }, seconds);
    }
    bool pingFromB(const NetLab::Peer &peer, int count = 3) {
        // A first packet waits for the WireGuard handshake, slow on a loaded machine.
        return lab.inB({"ping", "-c", QString::number(count), "-i", "0.2", "-W", "5", "-I", peer.clientAddress,
                        peer.tunnelAddress},
                       {}, 30000)
            .ok();
    }

    // Peers 0 and 1 in namespace A, and a tunnel to peer 0 alone, up.
    std::shared_ptr<TunnelProviderManager> upToTheFirstOfTwoPeers(NetLab::Peer &p0, NetLab::Peer &p1) {
        QString why;
        p0 = lab.addPeer(0, client.publicKey, &why);
        p1 = lab.addPeer(1, client.publicKey, &why);
        EXPECT_TRUE(why.isEmpty()) << why.toStdString();
        auto m = save(wgText({p0}), false);
        await(m->connection()->start());
        EXPECT_TRUE(waitStatus(*m, VpnStatus::connected));
        return m;
    }
    // Sends `text` as a live update: the reason when the tunnel refused it
    // (a reply that does not begin with 0x01), nothing when it took it or
    // did not answer.
    std::optional<QByteArray> refusedUpdate(TunnelProviderManager &m, const QString &text) {
        const auto reply = message(m.connection(), QByteArray(1, '\x03') + text.toUtf8());
        if (!reply || (!reply->isEmpty() && reply->at(0) == '\x01'))
            return std::nullopt;
        return reply->mid(1);
    }

    NetLab lab;
    QTemporaryDir dir;
    QProcess *daemon = nullptr;
    KeyPair client;
    std::unique_ptr<DaemonVpnPreferences> prefs;
    QList<std::shared_ptr<TunnelProviderManager>> managers;
    const QByteArray originalResolv = "nameserver 127.0.0.53\n";
};

} // namespace

TEST_F(TunneldEndToEndTest, ConnectsCarriesTrafficCountsAndStops) {
    QString why;
    NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();

    // The default route the way wg-quick sets it, plus DNS.
    auto m = save(wgText({peer}, "DNS = 198.19.0.53, lab.test\n", true), /*onDemand*/ true);
    await(m->connection()->start());
    ASSERT_TRUE(waitStatus(*m, VpnStatus::connected)) << vpnStatusName(m->connection()->status()).toStdString();
    EXPECT_NO_THROW(await(m->connection()->start())); // quiet double start
    EXPECT_EQ(m->connection()->status(), VpnStatus::connected);

    const QString ifname = lab.daemonInterface();
    EXPECT_TRUE(lab.inB({"ip", "rule"}).out.contains("suppress_prefixlength 0"));
    QFile resolv(dir.path() + "/resolv.conf");
    ASSERT_TRUE(resolv.open(QIODevice::ReadOnly));
    const QByteArray resolvUp = resolv.readAll();
    resolv.close();
    EXPECT_TRUE(resolvUp.contains("nameserver 198.19.0.53")) << resolvUp.toStdString();
    EXPECT_TRUE(resolvUp.contains("search lab.test"));

    ASSERT_TRUE(pingFromB(peer)) << "no traffic through the tunnel";
    // The endpoint stays reachable outside the tunnel.
    EXPECT_TRUE(lab.inB({"ping", "-c", "1", "-W", "5", "198.18.0.1"}).ok());

    auto first = counters(m->connection());
    ASSERT_TRUE(first.has_value());
    EXPECT_GT(first->rx, 0u);
    EXPECT_GT(first->tx, 0u);
    ASSERT_TRUE(pingFromB(peer, 5));
    auto second = counters(m->connection());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->epoch, first->epoch);
    EXPECT_GT(second->rx, first->rx);
    EXPECT_GT(second->tx, first->tx);

    auto runtime = message(m->connection(), QByteArray(1, '\x02'));
    ASSERT_TRUE(runtime.has_value());
    const QString text = QString::fromUtf8(*runtime);
    EXPECT_EQ(text.count("tovi_counter_epoch="), 1);
    WireGuardPeer wp;
    wp.publicKey = peer.keys.publicKey;
    EXPECT_TRUE(text.contains("public_key=" + wp.publicKeyHex())) << text.toStdString();
    EXPECT_TRUE(text.contains("rx_bytes="));
    // The pings needed a handshake: its time is there, not the "never" of 0.
    EXPECT_FALSE(text.contains("last_handshake_time_sec=0\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("last_handshake_time_sec=")) << text.toStdString();
    EXPECT_FALSE(text.contains("private_key"));
    EXPECT_FALSE(text.contains(client.privateKey));
    EXPECT_EQ(message(m->connection(), "\x7f"), QByteArray()); // unknown: empty reply
    expectBackendLogged();

    // What the app does to stop: On-Demand off, then stop.
    m->setOnDemandEnabled(false);
    m->setOnDemandRules({});
    await(m->saveToPreferences());
    StatusRecorder stopping(m->connection());
    m->connection()->stop();
    const qsizetype down = stopping.waitFor(VpnStatus::disconnected);
    ASSERT_GE(down, 0) << stopping.text();
    // Stays down: nothing would bring it back, so this can only wait a while
    // for a restart that must not come (On-Demand's would within a second).
    waitUntil([] { return false; }, 2);
    EXPECT_EQ(stopping.seen().size(), down + 1) << stopping.text();
    EXPECT_FALSE(lab.inB({"ip", "link", "show", ifname}).ok()) << "interface left behind";
    EXPECT_FALSE(lab.inB({"ip", "rule"}).out.contains("suppress_prefixlength 0")) << "rules left behind";
    ASSERT_TRUE(resolv.open(QIODevice::ReadOnly));
    EXPECT_EQ(resolv.readAll(), originalResolv);
    EXPECT_FALSE(await(m->connection()->fetchLastDisconnectError()).has_value());
    EXPECT_THROW(m->connection()->sendProviderMessage("\x01", [](auto) {}), Error);
}

TEST_F(TunneldEndToEndTest, LiveUpdateAddsPeerAndRefusesForbiddenKeys) {
    QString why;
    NetLab::Peer p0 = lab.addPeer(0, client.publicKey, &why);
    NetLab::Peer p1 = lab.addPeer(1, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();

    auto m = save(wgText({p0}), true);
    await(m->connection()->start());
    ASSERT_TRUE(waitStatus(*m, VpnStatus::connected));
    ASSERT_TRUE(pingFromB(p0, 1));
    EXPECT_FALSE(pingFromB(p1, 1));

    auto ok = message(m->connection(), QByteArray(1, '\x03') + wgText({p0, p1}).toUtf8());
    ASSERT_TRUE(ok.has_value());
    ASSERT_FALSE(ok->isEmpty());
    EXPECT_EQ(ok->at(0), '\x01') << ok->mid(1).toStdString();
    EXPECT_TRUE(pingFromB(p1));
    EXPECT_TRUE(pingFromB(p0, 1));
    EXPECT_EQ(m->connection()->status(), VpnStatus::connected);

    auto runtime = message(m->connection(), QByteArray(1, '\x02'));
    ASSERT_TRUE(runtime.has_value());
    EXPECT_EQ(QString::fromUtf8(*runtime).count("public_key="), 2);

    auto bad = message(m->connection(), QByteArray(1, '\x03') + (wgText({p0}) + "PostUp = touch /tmp/x\n").toUtf8());
    ASSERT_TRUE(bad.has_value());
    ASSERT_FALSE(bad->isEmpty());
    EXPECT_NE(bad->at(0), '\x01');
    EXPECT_TRUE(bad->mid(1).contains("PostUp"));
    EXPECT_TRUE(pingFromB(p1, 1)); // the refused update changed nothing
}

// Changes written while the daemon hangs, read once it goes on: those whose
// sender has stopped waiting change nothing, the others are carried out.
// The daemon judges by the system's clock, so this one waits for real.
TEST_F(TunneldEndToEndTest, AChangeReadAfterItsSenderStoppedWaitingLeavesTheTunnelAlone) {
    QString why;
    NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    auto m = save(wgText({peer}), /*onDemand*/ true);
    ASSERT_TRUE(waitStatus(*m, VpnStatus::connected));
    const QString id = m->configurationId();
    ASSERT_FALSE(id.isEmpty());

    struct Case {
        const char *name;
        qint64 waitsMs;  // how long past the write its sender waits
        qint64 pausedMs; // how long the daemon hangs after the write
        bool carriedOut;
    };
    const QList<Case> cases{
        {"read after the sender gave up", 1000, 1500, false},
        {"read while the sender waits", 60000, 1500, true},
    };
    RawClient raw(lab.socketPath);
    ASSERT_TRUE(raw.isConnected());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto stored = tunnelproto::configFromCbor(raw.callOn("get", id).value("config").toMap());
        ASSERT_TRUE(stored.has_value());
        ASSERT_TRUE(stored->onDemandEnabled);
        // The app's clean-up: On-Demand off, then the stop.
        TunnelConfiguration off = *stored;
        off.onDemandEnabled = false;
        off.onDemandRules.clear();
        QCborMap save;
        save.insert(QStringLiteral("op"), QStringLiteral("save"));
        save.insert(QStringLiteral("config"), tunnelproto::configToCbor(off));
        QCborMap stop;
        stop.insert(QStringLiteral("op"), QStringLiteral("stop"));
        stop.insert(QStringLiteral("config"), id);

        QList<qint64> sent;
        {
            PausedProcess paused(daemon->processId());
            ASSERT_TRUE(paused.paused());
            const qint64 deadline = tunnelproto::bootClockMs() + c.waitsMs;
            for (QCborMap *r : {&save, &stop})
                r->insert(QLatin1String(tunnelproto::kDeadlineKey), deadline);
            const qint64 resumeAt = tunnelproto::bootClockMs() + c.pausedMs;
            sent = raw.sendAll({save, stop});
            ASSERT_EQ(sent.size(), 2);
            while (tunnelproto::bootClockMs() <= resumeAt)
                QThread::msleep(50);
        }
        const QList<QCborMap> replies = raw.replies(sent);
        ASSERT_EQ(replies.size(), 2);
        for (const QCborMap &r : replies) {
            EXPECT_EQ(r.value("ok").toBool(), c.carriedOut);
            if (!c.carriedOut) {
                EXPECT_EQ(r.value("error").toMap().value("message").toString(),
                          "The request came after the app stopped waiting for it; nothing was changed");
            }
        }
        // Both were taken in turn before the replies: what they did is done.
        const QCborMap now = raw.callOn("get", id);
        const auto after = tunnelproto::configFromCbor(now.value("config").toMap());
        ASSERT_TRUE(after.has_value());
        if (c.carriedOut) {
            EXPECT_FALSE(after->onDemandEnabled);
            EXPECT_TRUE(raw.waitEvent(id, VpnStatus::disconnected));
        } else {
            EXPECT_TRUE(after->onDemandEnabled);
            EXPECT_EQ(vpnStatusFromInt(now.value("status").toInteger()), VpnStatus::connected);
            EXPECT_TRUE(pingFromB(peer, 1));
        }
    }
}

// A member of a shared tunnel that joins or leaves by a live update leaves
// every other member's traffic alone: its route is never taken down, not
// even for the moment a source address changes.
TEST_F(TunneldEndToEndTest, ALiveUpdateLosesNoPacketOfAnUntouchedPeer) {
    NetLab::Peer p0, p1;
    auto m = upToTheFirstOfTwoPeers(p0, p1);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(pingFromB(p0, 1));

    QProcess monitor;
    monitor.start(tool("ip"), {"-n", lab.nsB, "monitor", "route"});
    ASSERT_TRUE(monitor.waitForStarted());
    PingStream pings(lab, p0);
    ASSERT_TRUE(pings.waitForMore(20)) << "no replies from the untouched peer";
    // The tunnel's routes, each once and with the metric it was handed: a
    // route moved without it would sit beside the old one at metric 0.
    const QString ifname = lab.daemonInterface();
    auto routesOfTheTunnel = [&] {
        QStringList out;
        for (const QString &line : QString::fromUtf8(lab.inB({"ip", "-4", "route", "show", "table", "all", "dev", ifname}).out)
                                       .split('\n', Qt::SkipEmptyParts))
            if (!line.contains("proto kernel") && !line.startsWith("local ") && !line.startsWith("broadcast "))
                out << line;
        return out;
    };
    auto metricOf = [](const QString &line) { return line.section(" metric ", 1).section(' ', 0, 0); };
    const QStringList first = routesOfTheTunnel();
    ASSERT_FALSE(first.isEmpty());
    const QString metric = metricOf(first.first());
    ASSERT_FALSE(metric.isEmpty()) << first.join('\n').toStdString();
    auto eachOnceWithItsMetric = [&](const char *when) {
        const QStringList routes = routesOfTheTunnel();
        QStringList prefixes;
        for (const QString &line : routes) {
            EXPECT_EQ(metricOf(line), metric) << when << ": " << routes.join('\n').toStdString();
            prefixes << line.section(' ', 0, 0);
        }
        EXPECT_EQ(QSet<QString>(prefixes.cbegin(), prefixes.cend()).size(), prefixes.size())
            << when << ": " << routes.join('\n').toStdString();
    };
    for (int round = 0; round < 2; ++round) {
        // The second address gives every route a source: p0's changes in place.
        auto joined = message(m->connection(), QByteArray(1, '\x03') + wgText({p0, p1}).toUtf8());
        ASSERT_TRUE(joined && joined->startsWith('\x01')) << (joined ? joined->toStdString() : "no reply");
        EXPECT_TRUE(pingFromB(p1, 1)) << "the joining peer is not reachable";
        eachOnceWithItsMetric("joined");
        ASSERT_TRUE(pings.waitForMore(20));
        auto left = message(m->connection(), QByteArray(1, '\x03') + wgText({p0}).toUtf8());
        ASSERT_TRUE(left && left->startsWith('\x01')) << (left ? left->toStdString() : "no reply");
        eachOnceWithItsMetric("left");
        ASSERT_TRUE(pings.waitForMore(20));
    }
    EXPECT_EQ(pings.lost(), QList<int>{}) << "of " << pings.replies() << " replies";
    monitor.terminate();
    monitor.waitForFinished(3000);
    const QString events = QString::fromUtf8(monitor.readAllStandardOutput());
    EXPECT_FALSE(events.contains("Deleted " + p0.tunnelAddress)) << events.toStdString();
    EXPECT_TRUE(events.contains("Deleted " + p1.tunnelAddress)) << events.toStdString();
    EXPECT_EQ(lab.peerKeysInB(lab.daemonInterface()), QStringList{p0.keys.publicKey});
    EXPECT_EQ(m->connection()->status(), VpnStatus::connected);
}

// An endpoint name that cannot be looked up is refused before anything
// changes: the reply says so at once, and the running peers stay reachable.
TEST_F(TunneldEndToEndTest, ALiveUpdateWithAnUnknownEndpointHostChangesNothing) {
    NetLab::Peer p0, p1;
    auto m = upToTheFirstOfTwoPeers(p0, p1);
    ASSERT_FALSE(HasFailure());
    const QString ifname = lab.daemonInterface();
    const QByteArray routes = lab.inB({"ip", "route", "show"}).out;
    const QByteArray addresses = lab.inB({"ip", "-o", "address", "show", "dev", ifname}).out;

    const QString text = wgText({p0, p1}).replace(QStringLiteral("198.18.0.1:%1").arg(p1.port),
                                                  QStringLiteral("tovi-no-such-host.invalid:%1").arg(p1.port));
    const auto refused = refusedUpdate(*m, text);
    ASSERT_TRUE(refused.has_value()) << "taken, or no reply";
    EXPECT_TRUE(refused->contains("tovi-no-such-host.invalid")) << refused->toStdString();

    EXPECT_EQ(lab.peerKeysInB(ifname), QStringList{p0.keys.publicKey});
    EXPECT_EQ(lab.inB({"ip", "route", "show"}).out, routes);
    EXPECT_EQ(lab.inB({"ip", "-o", "address", "show", "dev", ifname}).out, addresses);
    EXPECT_TRUE(pingFromB(p0, 2));
    EXPECT_EQ(m->connection()->status(), VpnStatus::connected);
}

// A step that fails half-way (here IPv6, switched off on the interface)
// puts the previous peers, addresses and routes back and says why; the next
// update starts from there.
TEST_F(TunneldEndToEndTest, AFailedLiveUpdatePutsThePreviousConfigurationBack) {
    const std::string lanRoutes = lab.inB({"ip", "-4", "route", "show"}).out.toStdString();
    const std::string lanRules = lab.inB({"ip", "rule"}).out.toStdString();
    NetLab::Peer p0, p1;
    auto m = upToTheFirstOfTwoPeers(p0, p1);
    ASSERT_FALSE(HasFailure());
    const QString ifname = lab.daemonInterface();
    ASSERT_TRUE(lab.inB({"sysctl", "-w", "net.ipv6.conf." + ifname + ".disable_ipv6=1"}).ok());
    auto state = [&] {
        // The kernel's own IPv6 routes of the interface come and go with the switch.
        return (lab.inB({"ip", "-4", "route", "show"}).out + lab.inB({"ip", "-o", "address", "show", "dev", ifname}).out +
                lab.inB({"ip", "rule"}).out)
            .toStdString();
    };
    const std::string before = state();

    // The peer, its address and its IPv4 route go in before its IPv6 route fails.
    const QString text = wgText({p0, p1}).replace(p1.tunnelAddress + "/32", p1.tunnelAddress + "/32, fd19:1::/64");
    const auto refused = refusedUpdate(*m, text);
    ASSERT_TRUE(refused.has_value()) << "taken, or no reply";
    EXPECT_TRUE(refused->contains("IPv6 is disabled")) << refused->toStdString();
    EXPECT_EQ(lab.peerKeysInB(ifname), QStringList{p0.keys.publicKey});
    EXPECT_EQ(state(), before);
    EXPECT_TRUE(pingFromB(p0, 2));
    EXPECT_EQ(m->connection()->status(), VpnStatus::connected);
    EXPECT_TRUE(lab.daemonLog().contains("kept its configuration; the update failed")) << lab.daemonLog().toStdString();

    auto ok = message(m->connection(), QByteArray(1, '\x03') + wgText({p0, p1}).toUtf8());
    ASSERT_TRUE(ok && ok->startsWith('\x01')) << (ok ? ok->toStdString() : "no reply");
    EXPECT_TRUE(pingFromB(p1, 1));
    EXPECT_TRUE(pingFromB(p0, 1));
    // What it added is taken back at the stop, and nothing else.
    m->connection()->stop();
    ASSERT_TRUE(waitStatus(*m, VpnStatus::disconnected));
    EXPECT_EQ(lab.inB({"ip", "-4", "route", "show"}).out.toStdString(), lanRoutes);
    EXPECT_EQ(lab.inB({"ip", "rule"}).out.toStdString(), lanRules);
}

TEST_F(TunneldEndToEndTest, TwoTunnelsRunSideBySide) {
    QString why;
    const KeyPair second = genKeyPair();
    NetLab::Peer p0 = lab.addPeer(0, client.publicKey, &why);
    NetLab::Peer p1 = lab.addPeer(1, second.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    auto a = save(wgText({p0}), false, "P1");
    KeyPair first = client;
    client = second;
    auto b = save(wgText({p1}), false, "P2");
    client = first;
    ASSERT_NE(a->configurationId(), b->configurationId());
    await(a->connection()->start());
    await(b->connection()->start());
    ASSERT_TRUE(waitStatus(*a, VpnStatus::connected));
    ASSERT_TRUE(waitStatus(*b, VpnStatus::connected));
    EXPECT_TRUE(pingFromB(p0, 1));
    EXPECT_TRUE(pingFromB(p1, 1));
    b->connection()->stop();
    ASSERT_TRUE(waitStatus(*b, VpnStatus::disconnected));
    EXPECT_EQ(a->connection()->status(), VpnStatus::connected);
    EXPECT_TRUE(pingFromB(p0, 1));
}

TEST_F(TunneldEndToEndTest, OnDemandRestartsAfterProviderDiesAndAfterStop) {
    QString why;
    NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    auto m = save(wgText({peer}), true);
    // On-Demand brings it up on save, without a start.
    ASSERT_TRUE(waitStatus(*m, VpnStatus::connected));

    // Ways a running tunnel ends without a stop. A kernel interface has no
    // helper process: there, deleting the interface is the provider dying.
    struct Death {
        const char *name;
        bool helperOnly;
        std::function<bool()> strike;
    };
    pid_t helper = 0;
    const QString ifname = lab.daemonInterface();
    const QList<Death> deaths{
        {"helper killed", true,
         [&] {
             helper = NetLab::wireguardGoPid(ifname);
             return helper > 0 && ::kill(helper, SIGKILL) == 0;
         }},
        {"interface deleted from outside", false, [&] { return lab.inB({"ip", "link", "del", ifname}).ok(); }},
    };
    const bool kernel = lab.wireGuardBackend() == QLatin1String("kernel");
    for (const Death &d : deaths) {
        if (d.helperOnly && kernel) {
            // AKilledWireGuardGosLeftoverSocketDoesNotStopTheRestart pins
            // wireguard-go and kills it on every host.
            std::printf("Step \"%s\" left out: the kernel back-end runs no helper process\n", d.name);
            continue;
        }
        SCOPED_TRACE(d.name);
        StatusRecorder died(m->connection());
        ASSERT_TRUE(d.strike());
        const qsizetype down = died.waitFor(VpnStatus::disconnected);
        ASSERT_GE(down, 0) << died.text();
        ASSERT_GE(died.waitFor(VpnStatus::connected, down), 0) << died.text();
        // Back on the first try: what the dead one left does not stop the new one.
        EXPECT_EQ(died.seen().mid(down),
                  (QList<VpnStatus>{VpnStatus::disconnected, VpnStatus::connecting, VpnStatus::connected}))
            << died.text();
        if (d.helperOnly)
            EXPECT_NE(NetLab::wireguardGoPid(ifname), helper);
        auto err = await(m->connection()->fetchLastDisconnectError());
        EXPECT_FALSE(err.has_value()); // cleared by the new connection
        EXPECT_TRUE(pingFromB(peer, 1));
    }

    // A stop while On-Demand is on does not keep it down.
    StatusRecorder stopped(m->connection());
    m->connection()->stop();
    const qsizetype stop = stopped.waitFor(VpnStatus::disconnected);
    ASSERT_GE(stop, 0) << stopped.text();
    ASSERT_GE(stopped.waitFor(VpnStatus::connected, stop), 0) << stopped.text();
}

// Tunnels of other shapes than one peer on its own routes: what each adds to
// the routing tables, that traffic flows, and that a stop leaves the tables
// as they were.
TEST_F(TunneldEndToEndTest, RouteShapesCarryTrafficAndLeaveTheTablesAsFound) {
    struct Shape {
        const char *name;
        int peers;
        QString extraInterface;
        bool routesInMain; // false: the test routes by hand, as a Table = off user would
    };
    const QList<Shape> shapes{
        {"two peers", 2, {}, true},
        {"Table = off", 1, QStringLiteral("Table = off\n"), false},
    };
    QString why;
    const QList<NetLab::Peer> peers{lab.addPeer(0, client.publicKey, &why), lab.addPeer(1, client.publicKey, &why)};
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    auto tables = [&] {
        return lab.inB({"ip", "-4", "route", "show", "table", "all"}).out + lab.inB({"ip", "rule"}).out;
    };
    const QByteArray before = tables();
    for (qsizetype i = 0; i < shapes.size(); ++i) {
        const Shape &shape = shapes[i];
        SCOPED_TRACE(shape.name);
        // Each configuration gets the next interface number at its first start.
        const QString ifname = lab.daemonInterface(int(i));
        const QList<NetLab::Peer> used = peers.mid(0, shape.peers);
        auto m = save(wgText(used, shape.extraInterface), false, QStringLiteral("P-%1").arg(shape.name));
        await(m->connection()->start());
        ASSERT_TRUE(waitStatus(*m, VpnStatus::connected)) << vpnStatusName(m->connection()->status()).toStdString();
        const QString mainRoutes = QString::fromUtf8(lab.inB({"ip", "-4", "route", "show", "dev", ifname}).out);
        for (const NetLab::Peer &p : used) {
            EXPECT_EQ(mainRoutes.contains(p.tunnelAddress), shape.routesInMain) << mainRoutes.toStdString();
            if (!shape.routesInMain) {
                EXPECT_FALSE(pingFromB(p, 1)) << "traffic went through without a route";
                ASSERT_TRUE(lab.inB({"ip", "route", "add", p.tunnelAddress + "/32", "dev", ifname}).ok());
            }
            EXPECT_TRUE(pingFromB(p, 1)) << "no traffic to " << p.tunnelAddress.toStdString();
        }
        auto runtime = message(m->connection(), QByteArray(1, '\x02'));
        ASSERT_TRUE(runtime.has_value());
        EXPECT_EQ(QString::fromUtf8(*runtime).count("public_key="), shape.peers);
        m->connection()->stop();
        ASSERT_TRUE(waitStatus(*m, VpnStatus::disconnected));
        EXPECT_FALSE(lab.inB({"ip", "link", "show", ifname}).ok()) << "interface left behind";
        EXPECT_EQ(tables(), before);
    }
    expectBackendLogged();
}

// No private or preshared key leaves the daemon: not in a reply, not in a
// log line, also not through a live update that carries them.
TEST_F(TunneldEndToEndTest, KeysStayOutOfRepliesAndTheLog) {
    const QString psk = QString::fromLatin1(run(tool("wg"), {"genpsk"}).out.trimmed());
    ASSERT_FALSE(psk.isEmpty());
    QString why;
    NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why, psk);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    const QString text = wgText({peer}).replace(QStringLiteral("AllowedIPs"), QStringLiteral("PresharedKey = ") + psk + "\nAllowedIPs");
    auto m = save(text, false);
    await(m->connection()->start());
    ASSERT_TRUE(waitStatus(*m, VpnStatus::connected));
    // The handshake needs the right preshared key: it reached the interface.
    ASSERT_TRUE(pingFromB(peer, 1));

    QList<QByteArray> replies;
    for (char kind : {'\x01', '\x02'}) {
        auto r = message(m->connection(), QByteArray(1, kind));
        ASSERT_TRUE(r.has_value());
        replies << *r;
    }
    auto updated = message(m->connection(), QByteArray(1, '\x03') + text.toUtf8());
    ASSERT_TRUE(updated.has_value());
    EXPECT_TRUE(updated->startsWith('\x01')) << updated->toStdString();
    replies << *updated;
    ASSERT_TRUE(pingFromB(peer, 1));
    m->connection()->stop();
    ASSERT_TRUE(waitStatus(*m, VpnStatus::disconnected));

    const QByteArray log = lab.daemonLog();
    for (const QString &key : {client.privateKey, psk}) {
        // As configured (Base64) and as the UAPI and `wg show` dumps spell it (hex).
        const QByteArray b64 = key.toLatin1();
        const QByteArray hex = QByteArray::fromBase64(b64).toHex();
        for (const QByteArray &r : replies) {
            EXPECT_FALSE(r.contains(b64));
            EXPECT_FALSE(r.contains(hex));
        }
        EXPECT_FALSE(log.contains(b64)) << log.toStdString();
        EXPECT_FALSE(log.contains(hex)) << log.toStdString();
    }
    EXPECT_FALSE(replies[1].contains("private_key")) << replies[1].toStdString();
    EXPECT_FALSE(replies[1].contains("preshared_key")) << replies[1].toStdString();
    expectBackendLogged();
}

TEST_F(TunneldEndToEndTest, RefusesConfigurationThatRunsCommands) {
    QString why;
    NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    const QString text = wgText({peer}, "PostUp = touch " + dir.path() + "/pwned\n");
    try {
        save(text, false);
        FAIL() << "saved a configuration with PostUp";
    } catch (const Error &e) {
        EXPECT_EQ(e.code(), vpnerr::configurationInvalid);
        EXPECT_TRUE(e.message().contains("PostUp")) << e.message().toStdString();
    }
    EXPECT_TRUE(await(prefs->loadConfigurations()).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/pwned"));
}

TEST_F(TunneldEndToEndTest, StartFailureEndsDisconnectedWithError) {
    // A configuration without a private key saves (keys may be stripped) but cannot start.
    auto m = save(QStringLiteral("[Interface]\nAddress = 198.19.0.2/32\n"), false);
    StatusRecorder rec(m->connection());
    await(m->connection()->start());
    // It was disconnected before the start too: only the record tells that it tried.
    ASSERT_GE(rec.waitFor(VpnStatus::disconnected), 0) << rec.text();
    EXPECT_EQ(rec.seen().first(), VpnStatus::connecting) << rec.text();
    EXPECT_FALSE(rec.seen().contains(VpnStatus::connected)) << rec.text();
    auto err = await(m->connection()->fetchLastDisconnectError());
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->domain(), "app.tovi.wireguard");
    EXPECT_TRUE(err->message().contains("private key"));
}

namespace {
// Talks to the daemon as another uid over a plain blocking socket.
int otherUidProbe(const QString &socketPath, const QString &foreignId) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
        return 10;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = QFile::encodeName(socketPath);
    std::memcpy(addr.sun_path, p.constData(), std::min<size_t>(p.size(), sizeof addr.sun_path - 1));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return 11;
    tunnelproto::FrameReader reader;
    auto call = [&](const QString &op, int id) -> QCborMap {
        QCborMap req;
        req.insert(QStringLiteral("id"), id);
        req.insert(QStringLiteral("op"), op);
        req.insert(QStringLiteral("config"), foreignId);
        req.insert(QStringLiteral("data"), QByteArray(1, '\x01'));
        const QByteArray f = tunnelproto::encodeFrame(req);
        if (::write(fd, f.constData(), size_t(f.size())) != f.size())
            return {};
        QCborMap out;
        for (;;) {
            if (reader.next(out) == tunnelproto::FrameReader::State::frame) {
                if (out.contains(QStringLiteral("re")))
                    return out;
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                return {};
            reader.append(QByteArray(buf, int(n)));
        }
    };
    const QCborMap list = call("list", 1);
    if (!list.value("ok").toBool() || !list.value("configs").toArray().isEmpty())
        return 20;
    for (const char *op : {"get", "start", "stop", "remove", "lastError"}) {
        const QCborMap r = call(QString::fromLatin1(op), 2);
        // stop and lastError answer harmlessly; the others refuse.
        if (QByteArray(op) == "stop" || QByteArray(op) == "lastError")
            continue;
        if (r.value("ok").toBool())
            return 30;
    }
    const QCborMap msg = call("message", 3);
    if (msg.value("ok").toBool() && msg.value("reply").isByteArray())
        return 40;
    return 0;
}
} // namespace

TEST_F(TunneldEndToEndTest, SecondUidCannotSeeOrTouchFirstUidsConfiguration) {
    QString why;
    NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    auto m = save(wgText({peer}), false);
    const QString id = m->configurationId();
    ASSERT_FALSE(id.isEmpty());

    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(otherUidProbe(lab.socketPath, id));
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "second uid probe failed at step " << WEXITSTATUS(status);

    // Still there, untouched and stopped.
    auto all = await(prefs->loadConfigurations());
    ASSERT_EQ(all.size(), 1);
    EXPECT_EQ(all.first().id, id);
    EXPECT_EQ(m->connection()->status(), VpnStatus::disconnected);
    QFileInfo store(dir.path() + "/state/0/configurations.json");
    EXPECT_TRUE(store.exists());
    EXPECT_EQ(store.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther), 0);
}

TEST_F(TunneldEndToEndTest, MalformedFrameClosesOnlyThatConnection) {
    QString why;
    auto m = save(QStringLiteral("[Interface]\nAddress = 198.19.0.2/32\n"), false);
    QLocalSocket bad;
    bad.connectToServer(lab.socketPath);
    ASSERT_TRUE(bad.waitForConnected(2000));
    bad.write(QByteArray::fromHex("7fffffff") + QByteArray(16, 'x'));
    bad.flush();
    EXPECT_TRUE(waitUntil([&] { return bad.state() == QLocalSocket::UnconnectedState; }, kStateTimeout));
    // The good client still works.
    auto all = await(prefs->loadConfigurations());
    EXPECT_EQ(all.size(), 1);
}

// ---- traffic statistics from the daemon's counter replies

#include "TrafficProbe.h"

TEST_F(TunneldEndToEndTest, CountersGrowIntoTotalsRatesAndHistoryAcrossADaemonRestart) {
    QString why;
    NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    // On-Demand brings the tunnel back when the daemon starts again.
    auto m = save(wgText({peer}), /*onDemand*/ true);
    ASSERT_TRUE(waitStatus(*m, VpnStatus::connected));

    TrafficHistory::Conns conns;
    const VPNConn record = connectedRecord("Lab");
    conns.insert(record.id, record);
    TrafficProbe probe(m->connection(), conns, record.id);
    // Pings that run while the event loop polls.
    auto pingInBackground = [&] {
        auto *p = new QProcess;
        QObject::connect(p, &QProcess::finished, p, &QObject::deleteLater);
        p->start(tool("ip"), {"netns", "exec", lab.nsB, "ping", "-c", "40", "-i", "0.1", "-W", "5", "-I",
                              peer.clientAddress, peer.tunnelAddress});
    };
    ASSERT_TRUE(pingFromB(peer, 1)); // the handshake

    // Traffic while polling: totals, a rate and history points.
    pingInBackground();
    ASSERT_TRUE(waitUntil([&] { return probe.movingPoints() >= 2; }, kStateTimeout))
        << "accepted " << probe.accepted << ", unanswered " << probe.unanswered;
    EXPECT_GT(probe.conn().traffic.bytesIn, 0u);
    EXPECT_GT(probe.conn().traffic.bytesOut, 0u);
    EXPECT_EQ(probe.epochs.size(), 1);
    EXPECT_TRUE(probe.history.hasData());

    // The runtime text of the shared-tunnel reply decodes to the same epoch.
    auto runtime = message(m->connection(), QByteArray(1, '\x02'));
    ASSERT_TRUE(runtime);
    const auto text = TrafficPollingMgr::parseTextCounters(*runtime);
    ASSERT_TRUE(text) << runtime->toStdString();
    EXPECT_EQ(text->epoch, probe.epochs.first());
    EXPECT_TRUE(text->text.contains("rx_bytes=")) << text->text.toStdString();
    EXPECT_FALSE(text->text.contains("private_key"));

    // The daemon goes away: polls without replies change nothing, the rate
    // lapses. The totals are taken at the first poll left unanswered: the
    // pings still run, and every reply that came before it still counted.
    daemon->terminate();
    ASSERT_TRUE(daemon->waitForFinished(int(kStateTimeout * 1000)));
    const int unansweredAtStop = probe.unanswered;
    ASSERT_TRUE(waitUntil([&] { return probe.unanswered > unansweredAtStop; }, kStateTimeout));
    const VPNTraffic before = probe.conn().traffic;
    const int unansweredBefore = probe.unanswered;
    ASSERT_TRUE(waitUntil([&] { return probe.unanswered >= unansweredBefore + 6; }, kStateTimeout));
    EXPECT_EQ(probe.conn().traffic, before);
    EXPECT_FALSE(probe.history.latest().contains(TrafficHistory::SeriesKey::conn(record.id)));

    // Back: a new epoch counts in full, and the totals carry on from where they were.
    daemon = lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path());
    ASSERT_TRUE(waitStatus(*m, VpnStatus::connected));
    ASSERT_TRUE(pingFromB(peer, 5));
    ASSERT_TRUE(waitUntil([&] { return probe.epochs.size() >= 2 && probe.conn().traffic.bytesIn > before.bytesIn; },
                          kStateTimeout));
    EXPECT_NE(probe.epochs.last(), probe.epochs.first());
    EXPECT_GE(probe.conn().traffic.bytesOut, before.bytesOut);
    const int pointsBefore = probe.movingPoints();
    pingInBackground();
    EXPECT_TRUE(waitUntil([&] { return probe.movingPoints() > pointsBefore; }, kStateTimeout));
}
