// Two self-hosted nodes as members of one shared tunnel, from the node
// service's replies to traffic through a real tovi-tunneld: the client
// configurations, the stored hosted profiles, the merged configuration, and
// both nodes reached through one interface although each accepts only the
// address it assigned. Needs root.
#include "NetLab.h"
#include "PublishedRecords.h"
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
#include "vpn/PendingStops.h"
#include "vpn/VPNConn.h"
#include "vpn/VPNMgr.h"
#include "vpn/WireGuardMgr.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <coroutine>
#include <gtest/gtest.h>

using namespace tovi;
using namespace tovi::netlab;

namespace {

// A coroutine that waits here stays suspended for good.
struct Never {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    void await_resume() const noexcept {}
};

// The daemon's client with a kill switch for the app: once `severWhen`
// accepts a configuration that was saved, nothing more reaches the daemon and
// no reply comes back, as when the app is killed right after that save.
class SeverableVpnPreferences : public DaemonVpnPreferences {
public:
    using DaemonVpnPreferences::DaemonVpnPreferences;
    std::function<bool(const TunnelConfiguration &)> severWhen;
    bool severed = false;
    // A provider message as the daemon gets it, and its reply as it comes
    // back (before the app sees it).
    std::function<QByteArray(const QByteArray &)> rewrite;
    std::function<void(const QByteArray &, const std::optional<QByteArray> &)> replied;
    // Runs in place of the next stop.
    std::function<void()> crashAtStop;

    QCoro::Task<QList<TunnelConfiguration>> loadConfigurations() override {
        if (severed)
            co_await Never{};
        co_return co_await DaemonVpnPreferences::loadConfigurations();
    }
    QCoro::Task<TunnelConfiguration> saveConfiguration(const TunnelConfiguration &config) override {
        if (severed)
            co_await Never{};
        TunnelConfiguration saved = co_await DaemonVpnPreferences::saveConfiguration(config);
        if (severWhen && severWhen(saved)) {
            severWhen = {};
            severed = true;
        }
        co_return saved;
    }
    QCoro::Task<void> startTunnel(const QString &id, const QVariantMap &options) override {
        if (severed)
            co_await Never{};
        co_await DaemonVpnPreferences::startTunnel(id, options);
    }
    void stopTunnel(const QString &id) override {
        if (crashAtStop) {
            // The daemon dies as the stop leaves: the stop never lands.
            std::exchange(crashAtStop, {})();
            return;
        }
        if (!severed)
            DaemonVpnPreferences::stopTunnel(id);
    }
    void sendProviderMessage(const QString &id, const QByteArray &message, VpnConnection::ReplyHandler reply) override {
        if (severed)
            return;
        const QByteArray sent = rewrite ? rewrite(message) : message;
        DaemonVpnPreferences::sendProviderMessage(id, sent, [this, sent, reply = std::move(reply)](std::optional<QByteArray> r) {
            if (replied)
                replied(sent, r);
            reply(std::move(r));
        });
    }
};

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
            if (n >= 1 && n <= nodes.size()) {
                EXPECT_TRUE(lab.allowClient(nodes[n - 1], key));
            }
        };
        QFile resolv(dir.path() + "/resolv.conf");
        ASSERT_TRUE(resolv.open(QIODevice::WriteOnly));
        resolv.write("nameserver 198.18.0.1\n");
        resolv.close();
        QProcess *started = lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path());
        ASSERT_TRUE(QFileInfo::exists(lab.socketPath)) << "daemon did not start";
        prefs = &static_cast<SeverableVpnPreferences &>(
            SharedInstances::install<VpnPreferences>(std::make_unique<SeverableVpnPreferences>(lab.socketPath)));
        daemon = started;
    }

    // ---- the app's own path: WireGuardMgr against the daemon

    // A stored hosted profile of node `n`, as the node list stores it from
    // the node's configuration; the connect rebuilds it from the node's
    // registration.
    VPNProfile addMember(qint64 n, bool sshOnly) {
        defaults().setValue(hostedRouteModeKeyPrefix + QString::number(n),
                            sshOnly ? hostedRouteModeSSHOnly : hostedRouteModeFullTunnel);
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = QStringLiteral("Node %1").arg(n);
        p.serverAddress = QStringLiteral("198.18.0.1");
        p.hostedNodeId = n;
        p.rawConfig = stripPrivateKeyLines(hostedClientConfig(nodeConf(nodes[n - 1], int(n)), n, sshOnly));
        EXPECT_TRUE(ProfileStorage::shared().addOrUpdate(p));
        return p;
    }
    // The lab with one node per entry of `sshOnly` (its route mode), the
    // stored member profile of each, the app's first load done and the
    // first `connected` members connected.
    QList<VPNProfile> startWithMembers(const QList<bool> &sshOnly, QProcess *&daemon, int connected = 0) {
        startLab(int(sshOnly.size()), daemon);
        QList<VPNProfile> members;
        if (!daemon)
            return members;
        for (int n = 1; n <= sshOnly.size(); ++n)
            members << addMember(n, sshOnly[n - 1]);
        if (!waitUntil([&] { return wg().initialLoadDone(); }, kStateTimeout))
            daemon = nullptr;
        for (int n = 0; daemon && n < connected; ++n)
            if (!connectMember(members[n])) {
                ADD_FAILURE() << members[n].name.toStdString() << " did not connect\n" << lab.daemonLog().toStdString();
                daemon = nullptr;
            }
        return members;
    }
    // Every member still up leaves; the shared tunnel ends.
    void leaveAll(const QList<VPNProfile> &members) {
        for (const VPNProfile &p : members)
            if (statusOf(p) != VPNConnStatus::disconnected)
                leave(p);
        waitUntil([&] { return sharedConnection() && sharedConnection()->status() == VpnStatus::disconnected; }, kStateTimeout);
    }
    WireGuardMgr &wg() { return WireGuardMgr::shared(); }
    // Waits until the member is shown connected, then pings its node once at
    // once: a member shown connected answers.
    bool shownConnectedAnswers(const VPNProfile &p, const QString &address) {
        if (!waitUntil([&] { return statusOf(p) == VPNConnStatus::connected; }, kStateTimeout))
            return false;
        return lab.inB({"ping", "-c", "1", "-W", "5", address}, {}, 30000).ok();
    }
    // The node keys of the members shown connected, and the peers the
    // daemon's interface runs.
    QStringList shownKeys() {
        QStringList keys;
        for (const VPNProfile &p : ProfileStorage::shared().profiles())
            if (p.hostedNodeId && statusOf(p) == VPNConnStatus::connected)
                keys << nodes[*p.hostedNodeId - 1].keys.publicKey;
        keys.sort();
        return keys;
    }
    QStringList runningKeys() {
        QStringList keys = sharedPeers();
        keys.sort();
        return keys;
    }
    // Every member ever shown connected from now on.
    void watchConnected() {
        QObject::connect(&AppState::shared(), &AppState::connsChanged, &AppState::shared(), [this] {
            for (const VPNConn &c : AppState::shared().conns())
                if (c.status.kind() == VPNStatus::Kind::connected)
                    shownConnected.insert(c.profile.id);
        });
    }
    // Starts a task that may never end (its app is "killed"); an unfinished
    // task outlives its handle.
    static void launch(QCoro::Task<void> task) { (void)task; }
    void stopDaemon(QProcess *&daemon) {
        daemon->terminate();
        ASSERT_TRUE(daemon->waitForFinished(30000));
        ASSERT_TRUE(waitUntil([] { return !VpnPreferences::shared().isServiceAvailable(); }, kStateTimeout));
        daemon = nullptr;
    }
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
    SeverableVpnPreferences *prefs = nullptr;
    QSet<QUuid> shownConnected;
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
    const QList<VPNProfile> members = startWithMembers({true, true, false}, daemon);
    ASSERT_TRUE(daemon);
    const VPNProfile m1 = members[0], m2 = members[1], m3 = members[2];
    const QString key1 = nodes[0].keys.publicKey, key2 = nodes[1].keys.publicKey, key3 = nodes[2].keys.publicKey;

    // First node: the tunnel is started.
    ASSERT_TRUE(connectMember(m1)) << lab.daemonLog().toStdString();
    EXPECT_TRUE(shownConnectedAnswers(m1, "10.0.1.1"));
    EXPECT_EQ(sharedManager()->protocolConfiguration()->providerString("hostedProfileIds"), uuidText(m1.id));

    // Second: a live update; the tunnel keeps its counters' epoch.
    const std::optional<Counters> before = counters(sharedConnection());
    ASSERT_TRUE(before);
    ASSERT_TRUE(connectMember(m2));
    EXPECT_TRUE(shownConnectedAnswers(m2, "10.0.2.1"));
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
    EXPECT_TRUE(shownConnectedAnswers(m3, "10.0.3.1"));
    EXPECT_TRUE(shownConnectedAnswers(m2, "10.0.2.1"));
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
    EXPECT_TRUE(shownConnectedAnswers(m1, "10.0.1.1"));
    EXPECT_TRUE(shownConnectedAnswers(m4, "10.0.2.1"));

    // A restarted daemon is read the same way; a member disconnected while it
    // was away stays out: its peer is taken out before anyone is shown.
    stopDaemon(daemon);
    leave(m1);
    watchConnected();
    daemon = lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path());
    EXPECT_TRUE(waitUntil([&] { return statusOf(m4) == VPNConnStatus::connected; }, 90)) << lab.daemonLog().toStdString();
    EXPECT_EQ(runningKeys(), QStringList{key2});
    EXPECT_TRUE(shownConnectedAnswers(m4, "10.0.2.1"))
        << lab.inB({"sh", "-c", "ip address; ip route; ip rule; wg show all"}).out.toStdString();
    EXPECT_FALSE(shownConnected.contains(m1.id));

    leave(m4);
    waitUntil([&] { return sharedConnection() && sharedConnection()->status() == VpnStatus::disconnected; }, kStateTimeout);
}

// The daemon kept the shared tunnel up while the app was away and the
// device key changed: the tunnel on the old key is taken down and its
// configuration removed, and both members join again on the new key.
TEST_F(HostedSharedTunnelEndToEndTest, ARotatedDeviceKeyRebuildsTheTunnelTheDaemonKept) {
    QProcess *daemon = nullptr;
    const QList<VPNProfile> members = startWithMembers({true, true}, daemon, 2);
    ASSERT_TRUE(daemon);
    const VPNProfile m1 = members[0], m2 = members[1];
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
    ASSERT_TRUE(sharedManager());
    const QString oldConfiguration = sharedManager()->configurationId();
    const qsizetype loggedBefore = lab.daemonLog().size();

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
    // Each answers as soon as it is shown connected.
    EXPECT_TRUE(shownConnectedAnswers(m1, "10.0.1.1")) << lab.daemonLog().toStdString();
    EXPECT_TRUE(shownConnectedAnswers(m2, "10.0.2.1"))
        << lab.daemonLog().toStdString() << appMessages().join('\n').toStdString();
    EXPECT_EQ(interfaceKey(), newKey);
    ASSERT_TRUE(storedShared());
    const auto stored = storedShared()->protocol->providerString("wgConfig");
    ASSERT_TRUE(stored);
    EXPECT_EQ(interfacePrivateKey(*stored), hostedDevicePrivateKey()) << "the stored configuration is on the new key";
    const QStringList peers = lab.peerKeysInB(liveInterface());
    EXPECT_EQ(QSet<QString>(peers.begin(), peers.end()), (QSet<QString>{nodes[0].keys.publicKey, nodes[1].keys.publicKey}));
    // The repair turned On-Demand off before its stop: the old tunnel never
    // came back for the moment before its removal.
    const QByteArray since = lab.daemonLog().mid(loggedBefore);
    EXPECT_FALSE(since.contains("On-Demand starts tunnel " + oldConfiguration.toUtf8())) << since.toStdString();

    leaveAll(members);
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

// The app is killed right after it saved a change of the shared tunnel and
// before the tunnel got it. At the next launch what it shows and what the
// daemon runs agree, and a member shown connected answers at once.
TEST_F(HostedSharedTunnelEndToEndTest, AnAppKilledBetweenSaveAndSendIsSettledAtTheNextLaunch) {
    QProcess *daemon = nullptr;
    const QList<VPNProfile> members = startWithMembers({true, true, false}, daemon, 1);
    ASSERT_TRUE(daemon);
    const VPNProfile m1 = members[0], m2 = members[1], m3 = members[2];
    const QString key1 = nodes[0].keys.publicKey, key2 = nodes[1].keys.publicKey, key3 = nodes[2].keys.publicKey;
    const auto lists = [](const TunnelConfiguration &c, const VPNProfile &p) {
        return c.protocol && c.protocol->providerString("hostedProfileIds").value_or(QString()).contains(uuidText(p.id));
    };
    // Killed after the save `save` accepts; `before` checks what the daemon
    // runs then; relaunched.
    const auto killAfter = [&](std::function<bool(const TunnelConfiguration &)> save, QCoro::Task<void> step,
                               std::function<void()> before) {
        prefs->severWhen = std::move(save);
        launch(std::move(step));
        ASSERT_TRUE(waitUntil([&] { return prefs->severed; }, kStateTimeout)) << lab.daemonLog().toStdString();
        before();
        prefs->severed = false;
        restartApp();
    };

    // A join by live update: the daemon never got the update.
    killAfter([&](const TunnelConfiguration &c) { return lists(c, m2); },
              wg().connect(m2, NEPreferenceGate::shared().takeLease(m2.id)),
              [&] { ASSERT_EQ(runningKeys(), QStringList{key1}) << "killed before the update"; });
    EXPECT_TRUE(shownConnectedAnswers(m2, "10.0.2.1")) << lab.daemonLog().toStdString();
    QStringList both{key1, key2};
    both.sort();
    EXPECT_EQ(runningKeys(), both);
    EXPECT_EQ(shownKeys(), both);

    // A leave by live update: saved without the member, its peer still up.
    killAfter([&](const TunnelConfiguration &c) { return !lists(c, m1); }, wg().disconnect(m1.id, true),
              [&] { ASSERT_TRUE(sharedPeers().contains(key1)) << "killed before the update"; });
    EXPECT_TRUE(shownConnectedAnswers(m2, "10.0.2.1"));
    EXPECT_TRUE(waitUntil([&] { return !sharedPeers().contains(key1); }, kStateTimeout));
    EXPECT_NE(statusOf(m1), VPNConnStatus::connected);
    EXPECT_EQ(shownKeys(), runningKeys());

    // A full-tunnel join needs a restart: killed before the tunnel was stopped.
    killAfter([&](const TunnelConfiguration &c) { return lists(c, m3); },
              wg().connect(m3, NEPreferenceGate::shared().takeLease(m3.id)),
              [&] { ASSERT_FALSE(sharedPeers().contains(key3)) << "killed before the restart"; });
    EXPECT_TRUE(shownConnectedAnswers(m3, "10.0.3.1")) << lab.daemonLog().toStdString();
    // Everything else now goes through the tunnel too.
    const QString route = QString::fromLatin1(lab.inB({"ip", "route", "get", "198.51.100.1"}).out);
    EXPECT_TRUE(route.contains(QStringLiteral("dev tvt") + lab.sfx)) << route.toStdString();
    EXPECT_TRUE(shownConnectedAnswers(m2, "10.0.2.1"));
    EXPECT_EQ(shownKeys(), runningKeys());

    leaveAll(members);
}

// A member's leave and "Disconnect All" made while the daemon is away hold
// when it comes back with the shared tunnel's On-Demand, across an app
// restart too.
TEST_F(HostedSharedTunnelEndToEndTest, StopsWhileTheDaemonIsAwayHoldAcrossItsReturnAndAnAppRestart) {
    QProcess *daemon = nullptr;
    const QList<VPNProfile> members = startWithMembers({true, true}, daemon, 2);
    ASSERT_TRUE(daemon);
    const VPNProfile m1 = members[0], m2 = members[1];

    // One member leaves while the daemon is away; the app restarts before
    // the daemon is back.
    stopDaemon(daemon);
    leave(m1);
    restartApp();
    watchConnected();
    daemon = lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path());
    EXPECT_TRUE(shownConnectedAnswers(m2, "10.0.2.1")) << lab.daemonLog().toStdString();
    EXPECT_EQ(runningKeys(), QStringList{nodes[1].keys.publicKey});
    EXPECT_FALSE(shownConnected.contains(m1.id));
    EXPECT_NE(statusOf(m1), VPNConnStatus::connected);

    // Every member stopped while it is away.
    stopDaemon(daemon);
    await(wg().disconnectAll());
    restartApp();
    shownConnected.clear();
    watchConnected();
    daemon = lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path());
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::optional<TunnelConfiguration> c = storedShared();
            return c && !c->onDemandEnabled && sharedConnection() && sharedConnection()->status() == VpnStatus::disconnected;
        },
        90))
        << lab.daemonLog().toStdString();
    EXPECT_TRUE(shownConnected.isEmpty());
    EXPECT_NE(statusOf(m2), VPNConnStatus::connected);

    // And the app restarted once more finds nothing to take back.
    restartApp();
    EXPECT_EQ(sharedConnection()->status(), VpnStatus::disconnected);
    EXPECT_NE(statusOf(m2), VPNConnStatus::connected);
}

// A Fully Quit during a launch the paused daemon has not answered, the
// shared tunnel up: its stop, asked for by profile, ends the tunnel for good
// once the daemon goes on, the app long gone.
TEST_F(HostedSharedTunnelEndToEndTest, AStopAllDuringALaunchThePausedDaemonHasNotAnsweredEndsTheSharedTunnel) {
    QProcess *daemon = nullptr;
    const QList<VPNProfile> members = startWithMembers({true}, daemon, 1);
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(shownConnectedAnswers(members[0], "10.0.1.1"));

    PausedProcess paused(daemon->processId());
    ASSERT_TRUE(paused.paused());
    // The new launch, whose first load the daemon does not answer.
    prefs = nullptr;
    SharedInstances::install<VpnPreferences>(std::make_unique<DaemonVpnPreferences>(lab.socketPath));
    SharedInstances::install<HostedSharedCoordinator>(std::make_unique<HostedSharedCoordinator>());
    SharedInstances::install<NEPreferenceGate>(std::make_unique<NEPreferenceGate>());
    SharedInstances::install<WireGuardMgr>(std::make_unique<WireGuardMgr>());
    SharedInstances::install<AppState>(std::make_unique<AppState>());
    SharedInstances::install<VPNMgr>(std::make_unique<VPNMgr>(VPNMgr::Managers::system()));
    ASSERT_FALSE(wg().hasReadService());
    await(VPNMgr::shared().disconnectAllAsync());
    EXPECT_TRUE(PendingStops::contains(WireGuardMgr::hostedSharedProfileId()));
    // The app ends. What stands in for it from here on reaches no daemon.
    SharedInstances::install<VpnPreferences>(std::make_unique<DaemonVpnPreferences>(dir.path() + "/nobody.sock"));
    SharedInstances::install<WireGuardMgr>(std::make_unique<WireGuardMgr>());
    EXPECT_TRUE(pingFromB("10.0.1.1"));

    paused.resume();
    DaemonVpnPreferences watcher(lab.socketPath);
    std::shared_ptr<TunnelProviderManager> shared;
    for (const auto &m : await(watcher.loadAll()))
        if (m->profileID() == WireGuardMgr::hostedSharedProfileId())
            shared = m;
    ASSERT_TRUE(shared);
    ASSERT_TRUE(waitUntil([&] { return shared->connection()->status() == VpnStatus::disconnected; }, kStateTimeout))
        << lab.daemonLog().toStdString();
    await(shared->loadFromPreferences());
    EXPECT_FALSE(shared->isOnDemandEnabled());
    EXPECT_FALSE(waitUntil([&] { return shared->connection()->status() != VpnStatus::disconnected; }, 3));
    EXPECT_FALSE(pingFromB("10.0.1.1"));
}

// 10 ms pings to one member lose nothing while another joins and leaves by
// live update: the daemon leaves the untouched member's route alone.
TEST_F(HostedSharedTunnelEndToEndTest, PingsToOneMemberLoseNothingWhileAnotherJoinsAndLeaves) {
    QProcess *daemon = nullptr;
    const QList<VPNProfile> members = startWithMembers({true, true}, daemon, 1);
    ASSERT_TRUE(daemon);
    const VPNProfile m1 = members[0], m2 = members[1];
    ASSERT_TRUE(shownConnectedAnswers(m1, "10.0.1.1"));

    // Every reply, by sequence number, as ping writes it.
    QProcess ping;
    QSet<int> replies;
    int highest = -1;
    const QRegularExpression seq(QStringLiteral("icmp_seq=(\\d+) "));
    QObject::connect(&ping, &QProcess::readyReadStandardOutput, &ping, [&] {
        while (ping.canReadLine()) {
            const QRegularExpressionMatch m = seq.match(QString::fromLatin1(ping.readLine()));
            if (!m.hasMatch())
                continue;
            const int n = m.captured(1).toInt();
            replies.insert(n);
            highest = std::max(highest, n);
        }
    });
    ping.start(tool("ip"), {"netns", "exec", lab.nsB, "stdbuf", "-oL", "ping", "-n", "-i", "0.01", "10.0.1.1"});
    ASSERT_TRUE(ping.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return replies.size() >= 20; }, kStateTimeout));
    const int first = *std::min_element(replies.cbegin(), replies.cend());

    ASSERT_TRUE(connectMember(m2)) << lab.daemonLog().toStdString();
    EXPECT_TRUE(shownConnectedAnswers(m2, "10.0.2.1"));
    leave(m2);
    EXPECT_FALSE(sharedPeers().contains(nodes[1].keys.publicKey));
    // Twenty more replies after the leave, then stop.
    const int after = highest + 20;
    EXPECT_TRUE(waitUntil([&] { return highest >= after; }, kStateTimeout));
    ping.terminate();
    ping.waitForFinished(10000);

    QList<int> lost;
    for (int n = first; n <= highest; ++n)
        if (!replies.contains(n))
            lost << n;
    EXPECT_TRUE(lost.isEmpty()) << lost.size() << " of " << highest - first + 1 << " pings lost, first icmp_seq "
                                << (lost.isEmpty() ? 0 : lost.first());
    EXPECT_EQ(statusOf(m1), VPNConnStatus::connected);

    leaveAll(members);
}

// A member's live update the daemon cannot apply (an endpoint host it cannot
// find) is refused with the reason while the others keep answering, and
// the join ends in the restart path with the saved configuration.
TEST_F(HostedSharedTunnelEndToEndTest, ALiveUpdateWithAnEndpointTheDaemonCannotFindKeepsTheOthers) {
    QProcess *daemon = nullptr;
    const QList<VPNProfile> members = startWithMembers({true, true, true}, daemon, 2);
    ASSERT_TRUE(daemon);
    const VPNProfile m1 = members[0], m2 = members[1], m3 = members[2];

    // As the daemon gets it, node 3's endpoint is a name nobody can find.
    const QByteArray endpoint = "198.18.0.1:" + QByteArray::number(nodes[2].port);
    prefs->rewrite = [endpoint](const QByteArray &m) {
        QByteArray out = m;
        if (m.startsWith('\x03'))
            out.replace(endpoint, "node3.invalid:" + endpoint.mid(endpoint.indexOf(':') + 1));
        return out;
    };
    std::optional<QByteArray> refusal;
    bool othersAnswered = false;
    prefs->replied = [&](const QByteArray &sent, const std::optional<QByteArray> &reply) {
        if (!sent.startsWith('\x03') || !sent.contains("node3.invalid") || refusal)
            return;
        refusal = reply.value_or(QByteArray());
        // At the refusal, before the app goes on: both still answer.
        othersAnswered = lab.inB({"ping", "-c", "1", "-W", "5", "10.0.1.1"}).ok() &&
                         lab.inB({"ping", "-c", "1", "-W", "5", "10.0.2.1"}).ok();
    };
    EXPECT_TRUE(connectMember(m3)) << lab.daemonLog().toStdString();
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(refusal->startsWith('\x00'));
    EXPECT_TRUE(refusal->contains("node3.invalid")) << refusal->toStdString();
    EXPECT_TRUE(othersAnswered);
    const auto logged = [this](const QString &prefix) {
        const QStringList lines = appMessages();
        return std::any_of(lines.cbegin(), lines.cend(), [&](const QString &l) { return l.startsWith(prefix); });
    };
    EXPECT_TRUE(logged("Hosted shared WireGuard live update failed; restarting shared tunnel to apply configuration: "));
    EXPECT_TRUE(logged("Restarted hosted shared WireGuard with configuration"));
    prefs->rewrite = {};
    EXPECT_TRUE(shownConnectedAnswers(m3, "10.0.3.1"));
    EXPECT_TRUE(shownConnectedAnswers(m1, "10.0.1.1"));
    EXPECT_TRUE(shownConnectedAnswers(m2, "10.0.2.1"));

    leaveAll(members);
}

// The daemon crashes during the restart a full-tunnel member's join needs,
// so the rollback to the others cannot reach it either: when it comes back,
// the members that were up are up again, and the joining one stays out.
TEST_F(HostedSharedTunnelEndToEndTest, AMemberRestartTheDaemonCrashedInIsFinishedWhenItReturns) {
    QProcess *daemon = nullptr;
    const QList<VPNProfile> members = startWithMembers({true, true, false}, daemon, 2);
    ASSERT_TRUE(daemon);
    const VPNProfile m1 = members[0], m2 = members[1], m3 = members[2];

    prefs->crashAtStop = [&] {
        daemon->kill();
        daemon->waitForFinished(30000);
        daemon = nullptr;
    };
    await(wg().connect(m3, NEPreferenceGate::shared().takeLease(m3.id)));
    ASSERT_FALSE(daemon) << "the join restarted the tunnel";
    ASSERT_TRUE(wg().errorMsg());
    EXPECT_TRUE(wg().errorMsg()->startsWith(QStringLiteral("Connection failed: "))) << wg().errorMsg()->toStdString();
    EXPECT_TRUE(appMessages().contains(QStringLiteral(
        "Tunnel service went away during a hosted shared WireGuard restart; its members are brought back when it returns")));
    EXPECT_NE(statusOf(m3), VPNConnStatus::connected);

    watchConnected();
    daemon = lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path());
    EXPECT_TRUE(shownConnectedAnswers(m1, "10.0.1.1")) << lab.daemonLog().toStdString();
    EXPECT_TRUE(shownConnectedAnswers(m2, "10.0.2.1")) << lab.daemonLog().toStdString();
    QStringList both{nodes[0].keys.publicKey, nodes[1].keys.publicKey};
    both.sort();
    EXPECT_EQ(runningKeys(), both);
    EXPECT_EQ(shownKeys(), both);
    EXPECT_FALSE(shownConnected.contains(m3.id));

    leaveAll(members);
}

// One node's peer goes away: only its member reads "No reply from the
// server", judged by that peer's counters in the shared tunnel. On the real
// clock, as the session here runs.
TEST_F(HostedSharedTunnelEndToEndTest, OnlyTheMemberWhoseNodeStoppedAnsweringIsMarked) {
    QProcess *daemon = nullptr;
    const QList<VPNProfile> members = startWithMembers({true, true}, daemon, 2);
    ASSERT_TRUE(daemon);
    const VPNProfile m1 = members[0], m2 = members[1];
    ASSERT_TRUE(shownConnectedAnswers(m1, "10.0.1.1"));
    ASSERT_TRUE(shownConnectedAnswers(m2, "10.0.2.1"));
    const auto marked = [](const VPNProfile &p) {
        const auto c = AppState::shared().conn(p.id);
        return c && c->noReply;
    };
    const auto polled = [&] {
        wg().pollTraffic();
        return waitUntil([&] { return wg().trafficRequests.pendingCount(VPNProviderRequestGate::Channel::traffic) == 0; },
                         kStateTimeout);
    };
    ASSERT_TRUE(polled());
    PublishedRecords first(m1.id), second(m2.id);

    lab.killPeer(nodes[0]);
    const double killedAt = Clock::shared().monotonicSeconds();
    // Both are used; only the second node answers.
    ASSERT_TRUE(waitUntil(
        [&] {
            lab.inB({"ping", "-c", "1", "-W", "1", "10.0.1.1"});
            EXPECT_TRUE(lab.inB({"ping", "-c", "1", "-W", "5", "10.0.2.1"}, {}, 30000).ok());
            return polled() && marked(m1);
        },
        kStateTimeout))
        << first.text();
    EXPECT_GE(Clock::shared().monotonicSeconds() - killedAt, WireGuardMgr::noReplyAfterSeconds);
    EXPECT_EQ(statusOf(m1), VPNConnStatus::connected);
    EXPECT_EQ(second.indexOf([](const auto &e) { return e.noReply || e.record != VPNStatus::Kind::connected; }), -1)
        << second.text();
    EXPECT_EQ(first.indexOf([](const auto &e) { return e.record != VPNStatus::Kind::connected; }), -1)
        << first.text();

    leaveAll(members);
}
