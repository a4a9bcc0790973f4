// Connection control against a real tovi-tunneld: VPNMgr over the real
// WireGuard manager, wireguard-go peers in the namespace lab. Needs root.
#include "LabTest.h"

#include "app/AppState.h"
#include "platform/TerminationHold.h"
#include "platform/UserDefaults.h"
#include "platform/secrets/SecretBackend.h"
#include "platform/vpn/DaemonVpnPreferences.h"
#include "storage/ProfileStorage.h"
#include "traffic/TrafficPollingMgr.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/NEPreferenceStore.h"
#include "vpn/VPNMgr.h"
#include "vpn/WireGuardMgr.h"

#include <QPointer>

using namespace tovi;
using namespace tovi::netlab;

namespace {

class VPNMgrEndToEndTest : public LabTest {
protected:
    void SetUp() override {
        setUpLab("nameserver 127.0.0.53\n");
        if (IsSkipped() || HasFatalFailure())
            return;
        SharedInstances::install<UserDefaults>(std::make_unique<MemoryUserDefaults>());
        SharedInstances::install<SecretBackend>(std::make_unique<MemorySecretBackend>());
        SharedInstances::install<TerminationHold>(std::make_unique<MemoryTerminationHold>());
        startDaemon();
        SharedInstances::install<VpnPreferences>(std::make_unique<DaemonVpnPreferences>(lab.socketPath));
        QString why;
        for (int i = 0; i < 2; ++i) {
            peers << lab.addPeer(i, client.publicKey, &why);
            ASSERT_TRUE(why.isEmpty()) << why.toStdString();
        }
        vpn = &VPNMgr::shared();
        vpn->start();
        ASSERT_TRUE(waitUntil([] { return WireGuardMgr::shared().initialLoadDone(); }, kStateTimeout));
    }
    void startDaemon() {
        daemon = lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path());
        ASSERT_TRUE(QFileInfo::exists(lab.socketPath)) << "daemon did not start";
    }
    void stopDaemon() {
        daemon->terminate();
        ASSERT_TRUE(daemon->waitForFinished(int(kStateTimeout * 1000)));
        QFile::remove(lab.socketPath);
    }

    VPNProfile addProfile(const QString &name, const NetLab::Peer &peer) {
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = name;
        p.serverAddress = QStringLiteral("198.18.0.1");
        p.rawConfig = QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2/32\n\n[Peer]\nPublicKey = %3\n"
                                     "AllowedIPs = %4/32\nEndpoint = 198.18.0.1:%5\n")
                          .arg(client.privateKey, peer.clientAddress, peer.keys.publicKey, peer.tunnelAddress)
                          .arg(peer.port);
        EXPECT_TRUE(ProfileStorage::shared().addOrUpdate(p));
        return *ProfileStorage::shared().profile(p.id);
    }
    bool recordIs(const QUuid &id, VPNStatus::Kind k) {
        const auto c = AppState::shared().conn(id);
        return c && c->status.is(k);
    }
    bool connectedTo(const VPNProfile &p) {
        return vpn->status() == VPNConnStatus::connected && vpn->currProfile() && vpn->currProfile()->id == p.id &&
               recordIs(p.id, VPNStatus::Kind::connected);
    }
    bool ping(const NetLab::Peer &peer) {
        return lab.inB({"ping", "-c", "2", "-i", "0.2", "-W", "5", "-I", peer.clientAddress, peer.tunnelAddress}, {},
                       30000)
            .ok();
    }
    VpnConnection *connection(const QUuid &id) {
        const auto m = WireGuardMgr::shared().managers.value(id);
        return m ? m->connection() : nullptr;
    }
    QList<TunnelConfiguration> stored() { return await(VpnPreferences::shared().loadConfigurations()); }
    std::string why() { return vpn->errorMsg().value_or(QString()).toStdString(); }

    QProcess *daemon = nullptr;
    QList<NetLab::Peer> peers;
    VPNMgr *vpn = nullptr;
};

} // namespace

TEST_F(VPNMgrEndToEndTest, ConnectsSwitchesAndStopsForGood) {
    const VPNProfile a = addProfile("A", peers[0]);
    const VPNProfile b = addProfile("B", peers[1]);

    await(vpn->connect(a));
    ASSERT_TRUE(waitUntil([&] { return connectedTo(a); }, kStateTimeout)) << why();
    EXPECT_TRUE(vpn->connectedAt());
    EXPECT_TRUE(ping(peers[0]));
    // A poll after the ping brings the tunnel's 0x01 counters into the record.
    ASSERT_TRUE(waitUntil(
        [&] {
            // One request at a time: the next poll once the last one has its answer.
            if (WireGuardMgr::shared().trafficRequests.pendingCount(VPNProviderRequestGate::Channel::traffic) == 0)
                TrafficPollingMgr::shared().pollers.value(TrafficPollingMgr::Provider::wireGuard)();
            return AppState::shared().conn(a.id)->traffic.bytesIn > 0;
        },
        kStateTimeout));
    EXPECT_GT(AppState::shared().conn(a.id)->traffic.bytesOut, 0u);

    // A second ordinary profile stops the first before it starts.
    QPointer<VpnConnection> first = connection(a.id);
    await(vpn->connect(b));
    ASSERT_TRUE(waitUntil([&] { return connectedTo(b); }, kStateTimeout)) << why();
    EXPECT_FALSE(AppState::shared().conn(a.id));
    EXPECT_TRUE(!first || first->status() == VpnStatus::disconnected);
    EXPECT_TRUE(ping(peers[1]));
    EXPECT_FALSE(ping(peers[0]));

    QPointer<VpnConnection> second = connection(b.id);
    await(vpn->disconnectAllAsync());
    ASSERT_TRUE(waitUntil([&] { return AppState::shared().conns().isEmpty(); }, kStateTimeout));
    // Also with no OpenVPN tunnel at all, whose stop reports nothing.
    ASSERT_TRUE(waitUntil([&] { return vpn->status() == VPNConnStatus::disconnected; }, kStateTimeout));
    EXPECT_FALSE(vpn->currProfile());
    for (const TunnelConfiguration &c : stored())
        EXPECT_FALSE(c.onDemandEnabled) << c.localizedDescription.toStdString();
    // Nothing brings either tunnel back.
    const auto up = [](const QPointer<VpnConnection> &c) { return c && c->status() != VpnStatus::disconnected; };
    EXPECT_FALSE(waitUntil([&] { return up(first) || up(second); }, 3));
    EXPECT_FALSE(ping(peers[1]));

    EXPECT_TRUE(await(SystemNEPreferenceStore::removeAll()));
    EXPECT_TRUE(stored().isEmpty());
    EXPECT_FALSE(NEPreferenceGate::shared().isFrozen);
}

TEST_F(VPNMgrEndToEndTest, AStoppedDaemonFailsTheConnectAndTheNextOneWorks) {
    const VPNProfile a = addProfile("A", peers[0]);
    stopDaemon();
    await(vpn->connect(a));
    ASSERT_TRUE(waitUntil([&] { return vpn->errorMsg().has_value(); }, kStateTimeout));
    EXPECT_FALSE(vpn->directErrorMsg()); // the tunnel manager's error, mirrored
    EXPECT_EQ(NEPreferenceGate::shared().inFlightSaves(), 0);
    EXPECT_NE(vpn->status(), VPNConnStatus::connected);

    // Removal with the daemon gone reports failure and lifts its freeze.
    EXPECT_FALSE(await(SystemNEPreferenceStore::removeAll()));
    EXPECT_FALSE(NEPreferenceGate::shared().isFrozen);

    startDaemon();
    await(vpn->connect(a));
    ASSERT_TRUE(waitUntil([&] { return connectedTo(a); }, kStateTimeout)) << why();
    EXPECT_TRUE(ping(peers[0]));
    await(vpn->disconnectAllAsync());
    ASSERT_TRUE(waitUntil([&] { return AppState::shared().conns().isEmpty(); }, kStateTimeout));
}
