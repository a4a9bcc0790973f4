/*
 * Runs VPNMgr::stopAllTunnels against the fake preferences and reads the order of service calls
 * from the fake's record. A tunnel with On-Demand must have it saved as off before its stop, or
 * the system could bring it up again. Service errors on the way end as log lines and do not reach
 * the caller.
 */
#include "support/ToviTest.h"

#include "platform/vpn/FakeVpnPreferences.h"
#include "storage/AppLogger.h"
#include "vpn/VPNMgr.h"

namespace tovi {
namespace {

TunnelConfiguration config(const QString &profileId, bool onDemand) {
    TunnelConfiguration c;
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = QString::fromLatin1(kWireGuardProviderId);
    p.providerConfiguration = {{"profileId", profileId}};
    c.protocol = p;
    c.enabled = true;
    c.onDemandEnabled = onDemand;
    if (onDemand)
        c.onDemandRules = {OnDemandRule{}};
    return c;
}

class StopAllTunnelsTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        fake = &static_cast<FakeVpnPreferences &>(
            SharedInstances::install<VpnPreferences>(std::make_unique<FakeVpnPreferences>()));
    }
    FakeVpnPreferences *fake = nullptr;
};

TEST_F(StopAllTunnelsTest, stopsEveryTunnelWithOnDemandSwitchedOffFirst) {
    const QString up = fake->addConfiguration(config("P1", true), VpnStatus::connected);
    const QString idle = fake->addConfiguration(config("P2", false), VpnStatus::disconnected);
    const QString coming = fake->addConfiguration(config("P3", false), VpnStatus::connecting);
    // Service calls now take clock time, so the order below also covers waiting for the save to
    // finish.
    fake->setLatency(0.5);
    test::runTask(VPNMgr::stopAllTunnels(), clock());

    EXPECT_FALSE(fake->stored(up)->onDemandEnabled);
    QStringList stopped;
    for (const auto &c : fake->callsOf("stop"))
        stopped << c.id;
    // The idle tunnel gets a stop as well; the current status is not used to skip one.
    EXPECT_EQ(stopped, (QStringList{up, idle, coming}));
    // On-Demand went off before that tunnel's stop, so it stays down.
    const QStringList ops = fake->ops();
    // indexOf gives the first of each operation. P1 is stopped first and is the only one with
    // On-Demand, hence a single save.
    EXPECT_LT(ops.indexOf("save"), ops.indexOf("stop"));
    EXPECT_EQ(fake->callsOf("save").size(), 1);
    settle();
    EXPECT_EQ(fake->status(up), VpnStatus::disconnected);
    EXPECT_EQ(fake->status(coming), VpnStatus::disconnected);
}

TEST_F(StopAllTunnelsTest, failuresAreLoggedAndNeverThrown) {
    const QString up = fake->addConfiguration(config("P1", true), VpnStatus::connected);
    fake->failNext("save", vpnerr::make(vpnerr::serviceUnavailable, "down"));
    EXPECT_NO_THROW(test::runTask(VPNMgr::stopAllTunnels(), clock()));
    // Failing to switch On-Demand off must not leave the tunnel running.
    EXPECT_EQ(fake->callsOf("stop").size(), 1); // stopped all the same
    EXPECT_TRUE(syslog().texts("app").join('\n').contains("Failed to disable On-Demand: type=VPNError"));

    // Without the list of tunnels there is nothing to stop, so this failure gets its own message.
    fake->failNext("loadAll", vpnerr::make(vpnerr::serviceUnavailable, "down"));
    EXPECT_NO_THROW(test::runTask(VPNMgr::stopAllTunnels(), clock()));
    EXPECT_TRUE(syslog().texts("app").join('\n').contains("Failed to stop VPN tunnels: type=VPNError"));
    (void)up;
}

} // namespace
} // namespace tovi
