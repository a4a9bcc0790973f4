// The device key refused by the node service while a hosted shared
// configuration is stored, not running, in a real tovi-tunneld: the
// configuration leaves the daemon before the key changes, and the new key is
// registered. Needs root.
#include "NetLab.h"

#include "base/AppInfo.h"
#include "base/Clock.h"
#include "base/Shared.h"
#include "companion/CryptoMgr.h"
#include "fakes/FakeNodeService.h"
#include "nodes/HostedDeviceKey.h"
#include "nodes/ToviAPI.h"
#include "nodes/manage/HostedPeerRegistration.h"
#include "nodes/manage/HostedStoredRegistration.h"
#include "platform/vpn/DaemonVpnPreferences.h"
#include "storage/Keychain.h"
#include "support/RealLoop.h"
#include "support/ToviTest.h"
#include "vpn/WireGuardMgr.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tovi;
using namespace tovi::netlab;

namespace {

// Plays a device key refusal through the real daemon and a fake node service. SetUp brings up the
// network lab, the daemon and the fake service, then pairs the app, so the test body starts with a
// reachable daemon and a registered device. The test saves a configuration built around the
// current device key, lets WireGuardMgr load it, and has the service refuse that key during
// registerPeer. Afterwards the daemon's store, the manager's map, the service's peers and the
// saved registration must all agree on the replacement key.
class HostedKeyRotationEndToEndTest : public test::ToviTest {
protected:
    void SetUp() override {
        test::ToviTest::SetUp();
        const QString skip = NetLab::skipReason();
        if (!skip.isEmpty())
            GTEST_SKIP() << skip.toStdString();
        QString why;
        ASSERT_TRUE(lab.setUp(&why)) << why.toStdString();
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        // Has to precede the preferences client below, which is built on the socket path this
        // daemon opens.
        daemon = lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path());
        ASSERT_TRUE(QFileInfo::exists(lab.socketPath)) << "daemon did not start";
        SharedInstances::install<Clock>(std::make_unique<QtClock>());
        // SharedInstances takes ownership; `prefs` only borrows the object, so installing another
        // VpnPreferences would leave it dangling.
        prefs = &static_cast<DaemonVpnPreferences &>(
            SharedInstances::install<VpnPreferences>(std::make_unique<DaemonVpnPreferences>(lab.socketPath)));

        ASSERT_TRUE(nodes.start());
        test::HttpsFakeServer::trustCertificate(true);
        defaults().setValue(Keychain::legacyMigrationDoneKey, true);
        defaults().setValue(AppInfo::settingKey(AppInfo::Service::nodeService), nodes.origin());
        ToviAPI::shared().isOffline = [] { return false; };
        CryptoMgr &crypto = CryptoMgr::shared();
        // The identity must exist before signPk() is dereferenced for registerDevice below.
        ASSERT_TRUE(crypto.generatePairingIdentity());
        crypto.saveAppPairing(QStringLiteral("A1"), QStringLiteral("V1"), QStringLiteral("N"), QStringLiteral("n"),
                              {QStringLiteral("sso")});
        nodes.registerDevice(QStringLiteral("V1"), QStringLiteral("A1"), *crypto.signPk());
        // The test passes this same id, 7, to hostedSharedUsage, registerPeer and
        // loadStoredRegistration.
        nodes.addNode(QJsonObject{{"id", 7}, {"name", "Home"}});
    }
    // GoogleTest runs this even after SetUp skipped or failed, so the certificate trust is reset
    // on those paths too.
    void TearDown() override {
        test::HttpsFakeServer::trustCertificate(false);
        test::ToviTest::TearDown();
    }

    // The shared configuration as the shared tunnel saves it, with the
    // device's current private key.
    TunnelConfiguration sharedConfiguration() {
        // A throwaway node key: no lab peer is created for it, since this tunnel is stored but
        // never started here.
        const KeyPair node = genKeyPair();
        TunnelConfiguration c;
        TunnelProviderProtocol p;
        p.providerBundleIdentifier = QString::fromLatin1(kWireGuardProviderId);
        p.serverAddress = QStringLiteral("Tovi Hosted");
        const QString text = QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.0.7.2/32\n\n[Peer]\n"
                                            "PublicKey = %2\nAllowedIPs = 10.0.7.1/32\nEndpoint = 198.18.0.1:51820\n")
                                 .arg(ensureHostedDeviceKey(), node.publicKey);
        // The profileId entry is what sharedInDaemon() searches for.
        p.providerConfiguration = {{QStringLiteral("wgConfig"), text},
                                   {QStringLiteral("profileId"), uuidText(WireGuardMgr::hostedSharedProfileId())},
                                   {QStringLiteral("hostedShared"), true},
                                   {QStringLiteral("hostedProfileIds"), QString()}};
        c.protocol = p;
        c.localizedDescription = QStringLiteral("WireGuard - Tovi Hosted");
        c.enabled = true;
        // On-Demand stays off so that it gives the daemon no cause to start the tunnel, which the
        // test needs idle.
        c.onDemandEnabled = false;
        return c;
    }
    // Asks the daemon on each call instead of reading WireGuardMgr's view, so the two can be
    // checked separately.
    bool sharedInDaemon() {
        for (const TunnelConfiguration &c : await(prefs->loadConfigurations())) {
            if (c.protocol && c.protocol->providerConfiguration.value(QStringLiteral("profileId")).toString()
                                  == uuidText(WireGuardMgr::hostedSharedProfileId()))
                return true;
        }
        return false;
    }

    NetLab lab;
    QTemporaryDir dir;
    QProcess *daemon = nullptr;
    DaemonVpnPreferences *prefs = nullptr;
    test::FakeNodeService nodes;
};

TEST_F(HostedKeyRotationEndToEndTest, ARefusedKeyTakesTheStoredSharedConfigurationAlong) {
    // Saved before the test first touches WireGuardMgr, so that the manager's initial load can
    // find it.
    await(prefs->saveConfiguration(sharedConfiguration()));
    ASSERT_TRUE(sharedInDaemon());
    WireGuardMgr &m = WireGuardMgr::shared();
    ASSERT_TRUE(waitUntil([&] { return m.initialLoadDone(); }, kStateTimeout));
    ASSERT_TRUE(m.managers.contains(WireGuardMgr::hostedSharedProfileId()));
    EXPECT_TRUE(m.hostedSharedUsage(7).sharedTunnelIdle) << "stored, not running";

    // Copied now, because after the rotation hostedDevicePublicKey() returns the new key.
    const QString refused = *hostedDevicePublicKey();
    nodes.keysInUse = {refused};
    nodes.peerSynced = true;
    const HostedPeerRegistrationResult r = await(registerPeer(7, {}), 60);

    const QString rotated = *hostedDevicePublicKey();
    EXPECT_NE(rotated, refused);
    EXPECT_EQ(r.second, rotated);
    // The daemon's store is checked first, then the manager's own map: removal from one would not
    // prove removal from the other.
    EXPECT_FALSE(sharedInDaemon());
    EXPECT_FALSE(m.managers.contains(WireGuardMgr::hostedSharedProfileId()));
    // One peer, though at least two requests were seen: the refused attempt must leave no peer
    // behind, and the last request is the accepted one.
    ASSERT_EQ(nodes.peers.size(), 1);
    EXPECT_EQ(nodes.peers.first().body.value("client_pk").toString(), rotated);
    ASSERT_GE(nodes.seen.size(), 2);
    EXPECT_EQ(nodes.seen.last().verdict, "ok");
    EXPECT_EQ(loadStoredRegistration(7, defaults())->clientPk, rotated);
}

} // namespace
