// Deleting a connected WireGuard profile from the main window's view model
// against a real tovi-tunneld and a wireguard-go peer. Needs root.
#include "NetLab.h"

#include "app/AppState.h"
#include "base/Clock.h"
#include "base/Shared.h"
#include "platform/vpn/DaemonVpnPreferences.h"
#include "storage/ProfileStorage.h"
#include "support/FakeMainVMDeps.h"
#include "support/ToviTest.h"
#include "ui/main/MainVM.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/WireGuardMgr.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tovi;
using namespace tovi::netlab;

namespace {

// Runs the app's own deletion path against a real daemon: a profile is stored and connected
// through `WireGuardMgr`, then deleted through `MainVM`. The test then follows the clean-up
// through profile storage, the daemon's configurations, the manager's maps, `AppState` and the
// gate. `SetUp` has to install the daemon-backed preferences before the test first uses
// `WireGuardMgr::shared()`.
class ProfileDeletionEndToEndTest : public test::ToviTest {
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
        SharedInstances::install<Clock>(std::make_unique<QtClock>());
        SharedInstances::install<VpnPreferences>(std::make_unique<DaemonVpnPreferences>(lab.socketPath));
    }

    // Loads the list anew on each call, so it can be polled with `waitUntil`. Configurations
    // without a protocol are passed over, and the id is compared as text in the form `uuidText`
    // gives.
    bool storedFor(const QUuid &profileId) {
        const auto all = await(VpnPreferences::shared().loadConfigurations());
        for (const TunnelConfiguration &c : all)
            if (c.protocol && c.protocol->providerString(QStringLiteral("profileId")) == uuidText(profileId))
                return true;
        return false;
    }

    NetLab lab;
    QTemporaryDir dir;
    QProcess *daemon = nullptr;
    KeyPair client;
};

} // namespace

TEST_F(ProfileDeletionEndToEndTest, DeletingAConnectedProfileStopsItsTunnelAndLeavesNoConfiguration) {
    QString why;
    const NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    WireGuardMgr &m = WireGuardMgr::shared();
    // Connecting waits for the manager's initial load, so that the load cannot overlap with the
    // steps below.
    ASSERT_TRUE(waitUntil([&] { return m.initialLoadDone(); }, kStateTimeout));

    VPNProfile p;
    p.id = QUuid::createUuid();
    p.name = QStringLiteral("Lab");
    p.serverAddress = QStringLiteral("198.18.0.1");
    p.rawConfig = QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2/32\n[Peer]\nPublicKey = %3\n"
                                 "AllowedIPs = %4/32\nEndpoint = 198.18.0.1:%5\n")
                      .arg(client.privateKey, peer.clientAddress, peer.keys.publicKey, peer.tunnelAddress)
                      .arg(peer.port);
    ASSERT_TRUE(ProfileStorage::shared().addOrUpdate(p));
    // Goes on with the copy that storage returns. The dereference relies on the asserted
    // `addOrUpdate` just before.
    p = *ProfileStorage::shared().profile(p.id);
    await(m.connect(p, NEPreferenceGate::shared().takeLease(p.id)));
    ASSERT_TRUE(waitUntil([&] { return m.status() == VPNConnStatus::connected; }, kStateTimeout))
        << m.errorMsg().value_or("").toStdString();
    // Held here: the clean-up drops the manager's own reference.
    const WireGuardMgr::Manager manager = m.managers.value(p.id);
    // A raw pointer, valid as long as `manager` keeps its owner alive; it is still read after the
    // profile has left `m.managers`.
    VpnConnection *conn = manager->connection();
    // The configuration must be there before the deletion, or the later check for its absence
    // would pass without anything being removed.
    ASSERT_TRUE(storedFor(p.id));

    test::FakeMainVMWorld world;
    MainVM vm(world.deps());
    vm.select(p);
    // Nothing is awaited here. The stored profile and the selection must be gone as soon as the
    // call returns, while the daemon's configuration, the tunnel and the manager's maps may follow
    // later and are polled.
    vm.deleteProfile(p);
    EXPECT_FALSE(ProfileStorage::shared().profile(p.id));
    EXPECT_FALSE(vm.selectedProfile());
    ASSERT_TRUE(waitUntil([&] { return !storedFor(p.id); }, kStateTimeout)) << "configuration left behind";
    // Stopped; with its configuration gone the service reports it invalid.
    EXPECT_TRUE(waitUntil([&] { return conn->status() == VpnStatus::disconnected || conn->status() == VpnStatus::invalid; },
                          kStateTimeout));
    // Both maps must lose the id; an entry left in `statuses` alone would fail this as well.
    EXPECT_TRUE(waitUntil([&] { return !m.managers.contains(p.id) && !m.statuses.contains(p.id); }, kStateTimeout));
    EXPECT_FALSE(AppState::shared().conn(p.id));
    EXPECT_FALSE(vm.errorMsg());
    // By now neither of the gate's sets may hold the id, whatever the deletion put there on its
    // way.
    EXPECT_FALSE(NEPreferenceGate::shared().connectBlockedProfiles().contains(p.id));
    EXPECT_FALSE(NEPreferenceGate::shared().frozenProfiles().contains(p.id));
}
