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
#include "storage/ProfileStorage.h"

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

    // What a node with gateway 10.0.<n>.1 hands out: its /24, its DNS and a
    // route to all of it, as the service delivers it.
    static QString nodeConf(const NetLab::Peer &node, int n) {
        return QStringLiteral("[Interface]\nAddress = 10.0.%1.2/24\nDNS = 10.0.%1.1\n\n[Peer]\nPublicKey = %2\n"
                              "Endpoint = 198.18.0.1:%3\nAllowedIPs = 10.0.%1.0/24\nPersistentKeepalive = 25\n")
            .arg(n)
            .arg(node.keys.publicKey)
            .arg(node.port);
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

    NetLab lab;
    QTemporaryDir dir;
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
