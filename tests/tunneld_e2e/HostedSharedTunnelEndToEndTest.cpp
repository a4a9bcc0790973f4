// Two self-hosted nodes as members of one shared tunnel, from the node
// service's replies to traffic through a real tovi-tunneld: the client
// configurations, the stored hosted profiles, the merged configuration, and
// both nodes reached through one interface although each accepts only the
// address it assigned. Needs root.
#include "NetLab.h"
#include "nodes/NodeServiceTest.h"

#include "nodes/HostedClientConfig.h"
#include "nodes/HostedDeviceKey.h"
#include "nodes/HostedWGConfig.h"
#include "platform/tunnel/WireGuardConfig.h"
#include "platform/vpn/DaemonVpnPreferences.h"
#include "app/AppState.h"
#include "nodes/manage/HostedSharedCoordinator.h"
#include "nodes/manage/HostedVM.h"
#include "ui/detail/NodeCardModel.h"
#include "storage/ProfileStorage.h"
#include "ui/main/MainVM.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/VPNConn.h"
#include "vpn/VPNMgr.h"
#include "vpn/WireGuardMgr.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tovi;
using namespace tovi::netlab;

namespace {

class HostedSharedTunnelEndToEndTest : public test::NodeServiceTest {
protected:
    void SetUp() override {
        NodeServiceTest::SetUp();
        const QString skip = NetLab::skipReason();
        if (!skip.isEmpty())
            GTEST_SKIP() << skip.toStdString();
        QString why;
        ASSERT_TRUE(lab.setUp(&why)) << why.toStdString();
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    }

    // Registers this device at node `n` and stores the node's client
    // configuration as its hosted profile, as the registration does.
    VPNProfile join(qint64 n, const QString &devicePublicKey) {
        defaults().setValue(hostedRouteModeKeyPrefix + QString::number(n), hostedRouteModeSSHOnly);
        const ToviAPI::Body body{{"device_id", "D1"}, {"name", "Lab"}, {"client_pk", devicePublicKey}};
        const ToviAPI::PeerAddResp reply = drive(api().addPeer(n, body, QStringLiteral("V1")));
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = QStringLiteral("Node %1").arg(n);
        p.serverAddress = QStringLiteral("198.18.0.1");
        p.hostedNodeId = n;
        p.rawConfig = stripPrivateKeyLines(hostedClientConfig(reply.conf, n, isHostedSSHOnly(n)));
        EXPECT_TRUE(ProfileStorage::shared().addOrUpdate(p));
        return p;
    }

    bool pingFromB(const QString &address) {
        return lab.inB({"ping", "-c", "2", "-i", "0.2", "-W", "5", address}, {}, 30000).ok();
    }

    QHash<QString, std::pair<quint64, quint64>> stats(VpnConnection *c) {
        const auto reply = message(c, '\x02');
        EXPECT_TRUE(reply.has_value());
        return parseWireGuardStats(QString::fromUtf8(reply.value_or(QByteArray())));
    }

    // Signed in on the real clock, `count` nodes in the lab that take in the
    // key registered with them, and the daemon running; `daemon` is left
    // null when something failed.
    void startLab(int count, QProcess *&daemon) {
        // The real clock throughout: the session's requests start at the login.
        SharedInstances::install<Clock>(std::make_unique<QtClock>());
        pair();
        ASSERT_TRUE(AppState::shared().login(QStringLiteral("n")));
        ensureHostedDeviceKey();
        QString why;
        for (int n = 1; n <= count; ++n) {
            nodes << lab.addPeerAt(n, QStringLiteral("10.0.%1.1").arg(n), QStringLiteral("10.0.%1.2").arg(n), {}, &why);
            ASSERT_TRUE(why.isEmpty()) << why.toStdString();
            prod.addNode(QJsonObject{{"id", n}, {"name", QStringLiteral("node%1").arg(n)}});
            prod.nodePeerConf.insert(n, nodeConf(nodes.last(), n));
        }
        // The node takes the registered key in, then answers synced.
        prod.peerSynced = true;
        prod.onRequest = [this](const test::HttpsFakeServer::Request &r) {
            const QStringList parts = r.path.split('/', Qt::SkipEmptyParts);
            if (r.method != "POST" || parts.size() != 4 || parts[3] != "peer")
                return;
            const int n = parts[2].toInt();
            const QString key = QJsonDocument::fromJson(r.body).object().value("client_pk").toString();
            if (n >= 1 && n <= nodes.size())
                EXPECT_TRUE(lab.allowClient(nodes[n - 1], key));
        };
        QFile resolv(dir.path() + "/resolv.conf");
        ASSERT_TRUE(resolv.open(QIODevice::WriteOnly));
        resolv.write("nameserver 198.18.0.1\n");
        resolv.close();
        QProcess *started = lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path());
        ASSERT_TRUE(QFileInfo::exists(lab.socketPath)) << "daemon did not start";
        SharedInstances::install<VpnPreferences>(std::make_unique<DaemonVpnPreferences>(lab.socketPath));
        daemon = started;
    }

    // ---- the app's own path: WireGuardMgr against the daemon

    // A stored hosted profile of node `n`; the connect rebuilds it from the
    // node's registration.
    VPNProfile addMember(qint64 n, bool sshOnly) {
        defaults().setValue(hostedRouteModeKeyPrefix + QString::number(n),
                            sshOnly ? hostedRouteModeSSHOnly : hostedRouteModeFullTunnel);
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = QStringLiteral("Node %1").arg(n);
        p.serverAddress = QStringLiteral("198.18.0.1");
        p.hostedNodeId = n;
        EXPECT_TRUE(ProfileStorage::shared().addOrUpdate(p));
        return p;
    }
    WireGuardMgr &wg() { return WireGuardMgr::shared(); }
    VPNConnStatus statusOf(const VPNProfile &p) { return wg().statuses.value(p.id, VPNConnStatus::disconnected); }
    bool connectMember(const VPNProfile &p) {
        await(wg().connect(p, NEPreferenceGate::shared().takeLease(p.id)));
        return waitUntil([&] { return statusOf(p) == VPNConnStatus::connected; }, kStateTimeout);
    }
    void leave(const VPNProfile &p) { await(wg().disconnect(p.id, true)); }
    WireGuardMgr::Manager sharedManager() { return wg().managers.value(WireGuardMgr::hostedSharedProfileId()); }
    VpnConnection *sharedConnection() { return sharedManager() ? sharedManager()->connection() : nullptr; }
    QStringList sharedPeers() { return lab.peerKeysInB(lab.daemonInterface()); }
    // The shared configuration as the daemon stores it.
    std::optional<TunnelConfiguration> storedShared() {
        const auto all = await(VpnPreferences::shared().loadConfigurations());
        for (const TunnelConfiguration &c : all)
            if (c.protocol && c.protocol->providerString("profileId") == uuidText(WireGuardMgr::hostedSharedProfileId()))
                return c;
        return std::nullopt;
    }
    // A new app on the same daemon and stored data: the session's shared
    // instances made again.
    void restartApp() {
        SharedInstances::install<HostedSharedCoordinator>(std::make_unique<HostedSharedCoordinator>());
        SharedInstances::install<NEPreferenceGate>(std::make_unique<NEPreferenceGate>());
        SharedInstances::install<WireGuardMgr>(std::make_unique<WireGuardMgr>());
        SharedInstances::install<AppState>(std::make_unique<AppState>());
        SharedInstances::install<VPNMgr>(std::make_unique<VPNMgr>(VPNMgr::Managers::system()));
        ASSERT_TRUE(AppState::shared().login(QStringLiteral("n")));
        ASSERT_TRUE(waitUntil([&] { return wg().initialLoadDone(); }, kStateTimeout));
    }

    NetLab lab;
    QTemporaryDir dir;
    QList<NetLab::Peer> nodes;
};

} // namespace

TEST_F(HostedSharedTunnelEndToEndTest, TwoSSHOnlyNodesAnswerThroughOneInterface) {
    pair();
    const QString devicePrivate = ensureHostedDeviceKey();
    const std::optional<QString> devicePublic = hostedDevicePublicKey();
    ASSERT_TRUE(devicePublic);

    // Each node accepts this device from the one address it assigned.
    QString why;
    const NetLab::Peer node1 = lab.addPeerAt(1, "10.0.1.1", "10.0.1.2", *devicePublic, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    const NetLab::Peer node2 = lab.addPeerAt(2, "10.0.2.1", "10.0.2.2", *devicePublic, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    for (const int n : {1, 2}) {
        prod.addNode(QJsonObject{{"id", n}, {"name", QStringLiteral("node%1").arg(n)}});
        prod.nodePeerConf.insert(n, nodeConf(n == 1 ? node1 : node2, n));
    }

    const VPNProfile member2 = join(2, *devicePublic);
    const VPNProfile member1 = join(1, *devicePublic);
    ASSERT_EQ(prod.peers.size(), 2);
    EXPECT_EQ(prod.peers[0].body.value("client_pk").toString(), *devicePublic);
    EXPECT_FALSE(member1.rawConfig.contains("PrivateKey")) << "a stored profile holds no key";
    EXPECT_TRUE(member1.rawConfig.contains("AllowedIPs = 10.0.1.1/32"));

    const QString shared = hostedProfileConfig(ProfileStorage::shared().profiles());
    ASSERT_TRUE(shared.contains("Address = 10.0.1.2/32, 10.0.2.2/32")) << "node 1 first, whatever the join order";
    EXPECT_FALSE(shared.contains("DNS"));
    EXPECT_EQ(interfacePrivateKey(shared), devicePrivate);

    // From here on the daemon and the real clock.
    SharedInstances::install<Clock>(std::make_unique<QtClock>());
    lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path());
    ASSERT_TRUE(QFileInfo::exists(lab.socketPath)) << "daemon did not start";
    auto &prefs = static_cast<DaemonVpnPreferences &>(
        SharedInstances::install<VpnPreferences>(std::make_unique<DaemonVpnPreferences>(lab.socketPath)));
    auto manager = std::make_shared<TunnelProviderManager>(prefs);
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = QString::fromLatin1(kWireGuardProviderId);
    protocol.serverAddress = QStringLiteral("198.18.0.1");
    protocol.providerConfiguration = {{"wgConfig", shared}, {"profileId", QStringLiteral("HOSTED-SHARED")}};
    manager->setProtocolConfiguration(protocol);
    manager->setLocalizedDescription(QStringLiteral("Hosted nodes"));
    manager->setEnabled(true);
    await(manager->saveToPreferences());
    VpnConnection *conn = manager->connection();
    await(conn->start());
    ASSERT_TRUE(waitUntil([&] { return conn->status() == VpnStatus::connected; }, kStateTimeout));

    // Linux would send both from 10.0.1.2, which node 2 drops.
    const QString routes = QString::fromLocal8Bit(lab.inB({"ip", "-4", "route", "show", "dev", lab.daemonInterface()}).out);
    EXPECT_TRUE(routes.contains("10.0.1.1 scope link src 10.0.1.2")) << routes.toStdString();
    EXPECT_TRUE(routes.contains("10.0.2.1 scope link src 10.0.2.2")) << routes.toStdString();
    EXPECT_TRUE(pingFromB("10.0.1.1"));
    EXPECT_TRUE(pingFromB("10.0.2.1"));

    const QString hex1 = wireguard::keyToHex(node1.keys.publicKey);
    const QString hex2 = wireguard::keyToHex(node2.keys.publicKey);
    const auto first = stats(conn);
    ASSERT_TRUE(first.contains(hex1) && first.contains(hex2)) << first.size();
    for (const QString &k : {hex1, hex2}) {
        EXPECT_GT(first[k].first, 0u) << k.toStdString();
        EXPECT_GT(first[k].second, 0u) << k.toStdString();
    }
    EXPECT_TRUE(pingFromB("10.0.1.1"));
    EXPECT_TRUE(pingFromB("10.0.2.1"));
    const auto second = stats(conn);
    for (const QString &k : {hex1, hex2}) {
        EXPECT_GT(second.value(k).first, first[k].first) << k.toStdString();
        EXPECT_GT(second.value(k).second, first[k].second) << k.toStdString();
    }

    // A live update down to node 2 and back: node 1's address comes first
    // again, and node 2 keeps sending from its own.
    const auto update = [&](const QString &text) {
        return message(conn, QByteArray(1, '\x03') + text.toUtf8());
    };
    EXPECT_EQ(update(hostedProfileConfig({member2})), QByteArray(1, '\x01'));
    EXPECT_TRUE(pingFromB("10.0.2.1"));
    EXPECT_EQ(update(shared), QByteArray(1, '\x01'));
    EXPECT_TRUE(pingFromB("10.0.2.1"));
    EXPECT_TRUE(pingFromB("10.0.1.1"));

    conn->stop();
    EXPECT_TRUE(waitUntil([&] { return conn->status() == VpnStatus::disconnected; }, kStateTimeout));
}

// Three nodes joining and leaving the shared tunnel through the app, from the
// registration at the node service to traffic through tovi-tunneld.
TEST_F(HostedSharedTunnelEndToEndTest, NodesJoinAndLeaveOneTunnelLiveByRestartAndAcrossRestarts) {
    QProcess *daemon = nullptr;
    startLab(3, daemon);
    ASSERT_TRUE(daemon);
    const VPNProfile m1 = addMember(1, true), m2 = addMember(2, true), m3 = addMember(3, false);
    ASSERT_TRUE(waitUntil([&] { return wg().initialLoadDone(); }, kStateTimeout));
    const QString key1 = nodes[0].keys.publicKey, key2 = nodes[1].keys.publicKey, key3 = nodes[2].keys.publicKey;

    // First node: the tunnel is started.
    ASSERT_TRUE(connectMember(m1)) << lab.daemonLog().toStdString();
    EXPECT_TRUE(pingFromB("10.0.1.1"));
    EXPECT_EQ(sharedManager()->protocolConfiguration()->providerString("hostedProfileIds"), uuidText(m1.id));

    // Second: a live update; the tunnel keeps its counters' epoch.
    const std::optional<Counters> before = counters(sharedConnection());
    ASSERT_TRUE(before);
    ASSERT_TRUE(connectMember(m2));
    const std::optional<Counters> after = counters(sharedConnection());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->epoch, before->epoch) << "joined without a restart";
    EXPECT_TRUE(pingFromB("10.0.1.1"));
    EXPECT_TRUE(pingFromB("10.0.2.1"));

    // One leaves: the other stays reachable, its peer is gone.
    leave(m1);
    EXPECT_EQ(statusOf(m1), VPNConnStatus::disconnected);
    EXPECT_EQ(statusOf(m2), VPNConnStatus::connected);
    EXPECT_TRUE(pingFromB("10.0.2.1"));
    EXPECT_FALSE(sharedPeers().contains(key1));
    EXPECT_TRUE(sharedPeers().contains(key2));

    // A full-tunnel member: the default route changes, so a restart.
    ASSERT_TRUE(connectMember(m3)) << lab.daemonLog().toStdString();
    EXPECT_TRUE(waitUntil([&] { return statusOf(m2) == VPNConnStatus::connected; }, kStateTimeout));
    EXPECT_TRUE(pingFromB("10.0.2.1"));
    EXPECT_TRUE(pingFromB("10.0.3.1"));
    EXPECT_NE(counters(sharedConnection()).value_or(Counters{}).epoch, before->epoch) << "restarted";

    // Deleting a connected member's profile: its peer goes, the other stays.
    const int generation = HostedSharedCoordinator::shared().markDeleted(m2.id);
    ProfileStorage::shared().deleteProfile(m2);
    EXPECT_TRUE(await(MainVM::cleanupRemovedProfile(m2, generation)));
    EXPECT_FALSE(sharedPeers().contains(key2));
    EXPECT_TRUE(pingFromB("10.0.3.1"));

    // The last leaves: down, and On-Demand off in the daemon's store.
    leave(m3);
    EXPECT_TRUE(waitUntil([&] { return sharedConnection()->status() == VpnStatus::disconnected; }, kStateTimeout));
    EXPECT_TRUE(waitUntil([&] { return statusOf(m3) == VPNConnStatus::disconnected; }, kStateTimeout));
    ASSERT_TRUE(storedShared());
    EXPECT_FALSE(storedShared()->onDemandEnabled);

    // A restarted app adopts the tunnel the daemon kept up.
    const VPNProfile m4 = addMember(2, true);
    ASSERT_TRUE(connectMember(m1));
    ASSERT_TRUE(connectMember(m4));
    restartApp();
    EXPECT_TRUE(waitUntil([&] { return statusOf(m1) == VPNConnStatus::connected && statusOf(m4) == VPNConnStatus::connected; },
                          kStateTimeout));
    EXPECT_TRUE(pingFromB("10.0.1.1"));
    EXPECT_TRUE(pingFromB("10.0.2.1"));

    // A restarted daemon is read the same way; a member disconnected while it
    // was away stays out.
    daemon->terminate();
    ASSERT_TRUE(daemon->waitForFinished(30000));
    ASSERT_TRUE(waitUntil([] { return !VpnPreferences::shared().isServiceAvailable(); }, kStateTimeout));
    leave(m1);
    lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path());
    EXPECT_TRUE(waitUntil([&] { return statusOf(m4) == VPNConnStatus::connected; }, 90)) << lab.daemonLog().toStdString();
    EXPECT_TRUE(waitUntil([&] { return !sharedPeers().contains(key1) && sharedPeers().contains(key2); }, kStateTimeout));
    EXPECT_NE(statusOf(m1), VPNConnStatus::connected);
    // The app's removal of the member that left reaches the daemon as a live
    // update after the peers changed; its route re-add can drop one probe.
    EXPECT_TRUE(waitUntil([&] { return pingFromB("10.0.2.1"); }, kStateTimeout))
        << lab.inB({"sh", "-c", "ip address; ip route; ip rule; wg show all"}).out.toStdString();

    leave(m4);
    waitUntil([&] { return sharedConnection() && sharedConnection()->status() == VpnStatus::disconnected; }, kStateTimeout);
}

// The daemon kept the shared tunnel up while the app was away and the
// device key changed: the tunnel on the old key is taken down and its
// configuration removed, and both members join again on the new key.
TEST_F(HostedSharedTunnelEndToEndTest, ARotatedDeviceKeyRebuildsTheTunnelTheDaemonKept) {
    QProcess *daemon = nullptr;
    startLab(2, daemon);
    ASSERT_TRUE(daemon);
    const VPNProfile m1 = addMember(1, true), m2 = addMember(2, true);
    ASSERT_TRUE(waitUntil([&] { return wg().initialLoadDone(); }, kStateTimeout));
    ASSERT_TRUE(connectMember(m1)) << lab.daemonLog().toStdString();
    ASSERT_TRUE(connectMember(m2)) << lab.daemonLog().toStdString();
    ASSERT_TRUE(pingFromB("10.0.1.1"));
    const QString oldKey = *hostedDevicePublicKey();
    // The daemon names a new configuration's interface anew.
    const auto liveInterface = [&] {
        for (int n = 0; n < 8; ++n)
            if (lab.inB({"wg", "show", lab.daemonInterface(n), "public-key"}).ok())
                return lab.daemonInterface(n);
        return QString();
    };
    const auto interfaceKey = [&] {
        return QString::fromLatin1(lab.inB({"wg", "show", liveInterface(), "public-key"}).out).trimmed();
    };
    ASSERT_EQ(interfaceKey(), oldKey);

    ASSERT_TRUE(rotateHostedDeviceKey(oldKey));
    const QString newKey = *hostedDevicePublicKey();
    ASSERT_NE(newKey, oldKey);
    restartApp();
    EXPECT_TRUE(waitUntil(
        [&] {
            return appMessages().contains(
                "Hosted shared tunnel runs a superseded device key; reconnecting 2 member(s) with the current key");
        },
        kStateTimeout));
    EXPECT_TRUE(waitUntil([&] { return !wg().hostedStaleKeyRepairInFlight; }, 90)) << lab.daemonLog().toStdString();
    EXPECT_TRUE(waitUntil([&] { return statusOf(m1) == VPNConnStatus::connected && statusOf(m2) == VPNConnStatus::connected; },
                          kStateTimeout))
        << lab.daemonLog().toStdString();
    EXPECT_TRUE(pingFromB("10.0.1.1"));
    EXPECT_TRUE(pingFromB("10.0.2.1"));
    EXPECT_EQ(interfaceKey(), newKey);
    ASSERT_TRUE(storedShared());
    const auto stored = storedShared()->protocol->providerString("wgConfig");
    ASSERT_TRUE(stored);
    EXPECT_EQ(interfacePrivateKey(*stored), hostedDevicePrivateKey()) << "the stored configuration is on the new key";
    const QStringList peers = lab.peerKeysInB(liveInterface());
    EXPECT_EQ(QSet<QString>(peers.begin(), peers.end()), (QSet<QString>{nodes[0].keys.publicKey, nodes[1].keys.publicKey}));

    leave(m1);
    leave(m2);
    waitUntil([&] { return sharedConnection() && sharedConnection()->status() == VpnStatus::disconnected; }, kStateTimeout);
}

// Nodes connected from their cards: each card's connect registers this
// device, joins the node to the shared tunnel, and the card follows to its
// Disconnect control while a ping reaches the node.
TEST_F(HostedSharedTunnelEndToEndTest, ANodeConnectedFromItsCardJoinsTheSharedTunnel) {
    QProcess *daemon = nullptr;
    startLab(2, daemon);
    ASSERT_TRUE(daemon);
    QList<HostedNode> hosted;
    for (int n = 1; n <= 2; ++n) {
        HostedNode node;
        node.id = n;
        node.name = QStringLiteral("node%1").arg(n);
        node.nodeType = QStringLiteral("private");
        node.online = QStringLiteral("online");
        node.uid = AppState::shared().uid();
        defaults().setValue(hostedRouteModeKeyPrefix + QString::number(n), hostedRouteModeSSHOnly);
        hosted << node;
    }
    ASSERT_TRUE(waitUntil([&] { return wg().initialLoadDone(); }, kStateTimeout));

    HostedVM &vm = HostedVM::shared();
    vm.setNodes(hosted);
    NodeCardModel card1(hosted[0], vm, AppState::shared()), card2(hosted[1], vm, AppState::shared());
    using Control = NodeCardOutput::Control;
    EXPECT_EQ(card1.output().control, Control::add);

    card1.connectNode();
    ASSERT_TRUE(waitUntil([&] { return card1.output().control == Control::disconnect; }, kStateTimeout))
        << lab.daemonLog().toStdString();
    EXPECT_TRUE(card1.output().connectedDot);
    EXPECT_EQ(card2.output().control, Control::add) << "the other card did not move";
    EXPECT_TRUE(pingFromB("10.0.1.1"));

    card2.connectNode();
    ASSERT_TRUE(waitUntil([&] { return card2.output().control == Control::disconnect; }, kStateTimeout))
        << lab.daemonLog().toStdString();
    EXPECT_TRUE(pingFromB("10.0.1.1"));
    EXPECT_TRUE(pingFromB("10.0.2.1"));
    EXPECT_EQ(sharedPeers().size(), 2);

    card1.disconnectNode();
    ASSERT_TRUE(waitUntil([&] { return card1.output().control == Control::connect; }, kStateTimeout));
    EXPECT_TRUE(pingFromB("10.0.2.1"));
    card2.disconnectNode();
    EXPECT_TRUE(waitUntil([&] { return sharedConnection() && sharedConnection()->status() == VpnStatus::disconnected; },
                          kStateTimeout));
}
