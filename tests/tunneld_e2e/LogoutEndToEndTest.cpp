// Signing out against a real tovi-tunneld with a WireGuard peer in the
// namespace lab: tunnels stop and the daemon keeps nothing of the session,
// also when the app died right after recording the logout. Needs root.
#include "LabTest.h"

#include "app/AppState.h"
#include "platform/TerminationHold.h"
#include "platform/UserDefaults.h"
#include "platform/secrets/SecretBackend.h"
#include "platform/vpn/DaemonVpnPreferences.h"
#include "storage/AppLogger.h"
#include "storage/PlainStore.h"
#include "storage/ProfileStorage.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/WireGuardMgr.h"

using namespace tovi;
using namespace tovi::netlab;

namespace {

class LogoutEndToEndTest : public LabTest {
protected:
    void SetUp() override {
        setUpLab("nameserver 127.0.0.53\n");
        if (IsSkipped() || HasFatalFailure())
            return;
        daemon = lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path());
        ASSERT_TRUE(QFileInfo::exists(lab.socketPath)) << "daemon did not start";
        QString why;
        peer = lab.addPeer(0, client.publicKey, &why);
        ASSERT_TRUE(why.isEmpty()) << why.toStdString();
        startApp();
    }

    // The app's process-wide state, as a fresh start finds it: what it keeps
    // on disk (the defaults file) and the daemon survive; the rest is new.
    void startApp() {
        SharedInstances::install<UserDefaults>(std::make_unique<FileUserDefaults>(dir.path() + "/defaults.json"));
        SharedInstances::install<SecretBackend>(std::make_unique<MemorySecretBackend>());
        SharedInstances::install<TerminationHold>(std::make_unique<MemoryTerminationHold>());
        prefs = &static_cast<DaemonVpnPreferences &>(
            SharedInstances::install<VpnPreferences>(std::make_unique<DaemonVpnPreferences>(lab.socketPath)));
    }
    void restartApp() {
        SharedInstances::resetAll();
        SharedInstances::install<Clock>(std::make_unique<QtClock>());
        SharedInstances::install<SystemLog>(std::make_unique<MemorySystemLog>());
        startApp();
    }

    // A connected tunnel to the lab peer that carries traffic.
    VPNProfile connectTunnel() {
        WireGuardMgr &m = WireGuardMgr::shared();
        EXPECT_TRUE(waitUntil([&] { return m.initialLoadDone(); }, kStateTimeout));
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = QStringLiteral("Lab");
        p.serverAddress = QStringLiteral("198.18.0.1");
        p.rawConfig = QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2/32\n\n[Peer]\nPublicKey = %3\n"
                                     "AllowedIPs = %4/32\nEndpoint = 198.18.0.1:%5\n")
                          .arg(client.privateKey, peer.clientAddress, peer.keys.publicKey, peer.tunnelAddress)
                          .arg(peer.port);
        EXPECT_TRUE(ProfileStorage::shared().addOrUpdate(p));
        await(m.connect(p, NEPreferenceGate::shared().takeLease(p.id)));
        EXPECT_TRUE(waitUntil([&] { return m.status() == VPNConnStatus::connected; }, kStateTimeout))
            << m.errorMsg().value_or("").toStdString();
        EXPECT_TRUE(carriesTraffic());
        return p;
    }

    bool carriesTraffic() {
        // A first packet waits for the WireGuard handshake, slow on a loaded machine.
        return lab.inB({"ping", "-c", "2", "-i", "0.2", "-W", "5", "-I", peer.clientAddress, peer.tunnelAddress}, {},
                       30000)
            .ok();
    }
    // The clean-up asks for the stop and the removal; the daemon answers the
    // removal once stored, while the interface may still be going down.
    // Whether traffic still flows is only asked once it has gone.
    bool tunnelGone() {
        return waitUntil([&] { return !lab.inB({"ip", "link", "show", lab.daemonInterface()}).ok(); }, kStateTimeout);
    }
    QList<TunnelConfiguration> inDaemon() { return await(prefs->loadConfigurations()); }
    bool cleanupRunning() { return AppState::shared().logoutBarrier().isRunning(); }
    QList<PendingLocalLogoutRecord> ledger() { return AppState::shared().loadPendingLogoutLedger().records; }

    QProcess *daemon = nullptr;
    NetLab::Peer peer;
    DaemonVpnPreferences *prefs = nullptr;
};

} // namespace

TEST_F(LogoutEndToEndTest, LogoutStopsTheTunnelAndLeavesTheDaemonEmpty) {
    connectTunnel();
    ASSERT_EQ(inDaemon().size(), 1);
    AppState &s = AppState::shared();
    s.logout();
    ASSERT_TRUE(waitUntil([&] { return !cleanupRunning(); }, kStateTimeout));

    EXPECT_TRUE(inDaemon().isEmpty());
    ASSERT_TRUE(tunnelGone());
    EXPECT_FALSE(carriesTraffic());
    EXPECT_TRUE(WireGuardMgr::shared().managers.isEmpty());
    EXPECT_TRUE(ledger().isEmpty());
    EXPECT_FALSE(NEPreferenceGate::shared().connectsBlocked);
    EXPECT_TRUE(UserDefaults::shared().boolValue(AppState::manualDisconnectKey));
}

TEST_F(LogoutEndToEndTest, CleanupCutShortAfterTheLedgerWriteFinishesAtTheNextStart) {
    connectTunnel();
    // The first durable step of the logout, and then the process is gone.
    AppState::shared().recordPendingLocalLogout(std::nullopt);
    const QString epoch = *PlainStore::shared().string(AppState::sessionEpochKey);
    restartApp();
    ASSERT_EQ(inDaemon().size(), 1);
    ASSERT_TRUE(carriesTraffic());

    AppState &s = AppState::shared();
    const QStringList lines = [] {
        QStringList out;
        for (const QString &t : static_cast<MemorySystemLog &>(SystemLog::shared()).texts("app"))
            out << t.mid(t.indexOf(QStringLiteral("] ")) + 2);
        return out;
    }();
    EXPECT_TRUE(lines.contains("[AppState] Completing unfinished local logout"));
    EXPECT_TRUE(cleanupRunning());
    EXPECT_FALSE(s.login("Ada"));
    ASSERT_TRUE(waitUntil([&] { return !cleanupRunning(); }, kStateTimeout));

    EXPECT_TRUE(inDaemon().isEmpty());
    ASSERT_TRUE(tunnelGone());
    EXPECT_FALSE(carriesTraffic());
    EXPECT_TRUE(ledger().isEmpty());
    EXPECT_FALSE(NEPreferenceGate::shared().connectsBlocked);
    // The logged-out session stays unrestorable only while its record lives.
    EXPECT_EQ(PlainStore::shared().string(AppState::sessionEpochKey), epoch);
}
