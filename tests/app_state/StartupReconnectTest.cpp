/*
 * Checks when the last used profile is connected at launch, what that waits for and when it is
 * left alone. The fixture puts recorders behind the tunnel managers, the hosted nodes and the
 * login panel. A test stores a profile, marks it with `last`, calls `autoReconnectIfNeeded` and
 * steps the clock with `firstCallWithin` until a recorder has an entry. `setLoadReadService` on
 * both managers is what releases a waiting reconnect. `connectLastUsed`, tested at the end, needs
 * none of this waiting.
 */
#include "support/ToviTest.h"

#include "app/AppState.h"
#include "app/SystemExtMgr.h"
#include "companion/CryptoMgr.h"
#include "fakes/FakeToviAPI.h"
#include "fakes/RecordingConnectSeams.h"
#include "fakes/ScriptedTunnelMgrs.h"
#include "nodes/manage/HostedVM.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "platform/TerminationHold.h"
#include "platform/secrets/SecretBackend.h"
#include "storage/ProfileStorage.h"
#include "ui/detail/AuthPanelMgr.h"

namespace tovi {
namespace {

using test::RecordingAuthPanel;
using test::RecordingHostedVM;

class StartupReconnectTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        SharedInstances::install<SecretBackend>(std::make_unique<MemorySecretBackend>());
        SharedInstances::install<ToviAPI>(std::make_unique<test::FakeToviAPI>());
        SharedInstances::install<TerminationHold>(std::make_unique<MemoryTerminationHold>());
        // The cast is valid because the object installed here was just made as that type.
        // SharedInstances owns it; `hosted` and `panel` only point to it.
        hosted = &static_cast<RecordingHostedVM &>(
            SharedInstances::install<HostedVM>(std::make_unique<RecordingHostedVM>()));
        panel = &static_cast<RecordingAuthPanel &>(
            SharedInstances::install<AuthPanelMgr>(std::make_unique<RecordingAuthPanel>()));
        app = &AppState::shared();
        // Built over `tunnels`, so a connect that reaches a tunnel manager shows up in
        // `tunnels.calls`.
        SharedInstances::install<VPNMgr>(std::make_unique<VPNMgr>(tunnels.managers())).start();
        settle();
    }
    // Call it before `autoReconnectIfNeeded`: with `true` the reconnect first waits up to 15 s for
    // activation, with `false` it goes straight on to waiting for the managers.
    void dmgMode(bool on) { SharedInstances::install<SystemExtMgr>(std::make_unique<SystemExtMgr>(on)); }
    VPNProfile stored(const QString &name, VPNProtocol proto = VPNProtocol::wireGuard,
                      std::optional<qint64> node = std::nullopt, const QString &config = {}) {
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = name;
        p.protocolType = proto;
        p.hostedNodeId = node;
        p.rawConfig = config;
        EXPECT_TRUE(ProfileStorage::shared().addOrUpdate(p));
        return p;
    }
    void last(const VPNProfile &p) { defaults().setValue(AppState::lastConnProfileIdKey, uuidText(p.id)); }
    void logIn() {
        ASSERT_TRUE(test::logInForTest());
    }
    // The first tunnel call and the time it came, advancing up to `limit` s.
    std::optional<double> firstCallWithin(double limit) {
        const double start = clock().monotonicSeconds();
        // Looks before each step, so a call that is already recorded gives 0. The recorders are
        // not cleared here, and an old entry would end a later wait at once. Without a call the
        // clock ends up about one step past `limit`, so several waits in a row add up.
        for (double t = 0; t <= limit; t += 0.05) {
            if (!tunnels.calls.isEmpty() || !hosted->connected.isEmpty())
                return clock().monotonicSeconds() - start;
            advance(0.05);
        }
        return std::nullopt;
    }

    test::ScriptedTunnelMgrs tunnels;
    RecordingHostedVM *hosted = nullptr;
    RecordingAuthPanel *panel = nullptr;
    AppState *app = nullptr;
};

TEST_F(StartupReconnectTest, waitsForActivationAndInitialLoadThenConnects) {
    dmgMode(true);
    last(stored("home"));
    // The OpenVPN side is ready from the start, which leaves activation and the WireGuard side to
    // wait for.
    tunnels.openVPN.setLoadReadService();
    app->autoReconnectIfNeeded();
    // No activation comes: the reconnect goes on after 15 s, then waits for
    // the WireGuard manager to read the service.
    EXPECT_FALSE(firstCallWithin(14.9));
    Clock::shared().after(2, [this] { tunnels.wireGuard.setLoadReadService(); });
    const auto at = firstCallWithin(5);
    ASSERT_TRUE(at);
    // The clock stood near 14.95 s when the 2 s timer was set. Activation is given up at 15 s, and
    // the service is read near 16.95 s, so the connect follows about 2 s after the wait began,
    // plus polling steps.
    EXPECT_NEAR(*at, 2.1, 0.2);
    EXPECT_EQ(tunnels.calls, QStringList{"wg connect home"});
}

TEST_F(StartupReconnectTest, waitsUntilBothManagersHaveReadTheServiceHoweverLong) {
    dmgMode(false);
    last(stored("o", VPNProtocol::openVPN, std::nullopt, "client\nremote a 1\n"));
    app->autoReconnectIfNeeded();
    // A silent service: both first loads fail when their requests time out.
    Clock::shared().after(10, [this] {
        tunnels.wireGuard.setInitialLoadDone(true);
        tunnels.openVPN.setInitialLoadDone(true);
    });
    // The loads are marked done at 10 s, and some 50 s more still bring no connect: a load that is
    // done but has not read the service does not count.
    EXPECT_FALSE(firstCallWithin(60));
    tunnels.openVPN.setLoadReadService();
    EXPECT_FALSE(firstCallWithin(5)) << "the WireGuard side is not read yet";
    tunnels.wireGuard.setLoadReadService();
    const auto at = firstCallWithin(1);
    ASSERT_TRUE(at);
    EXPECT_LT(*at, 0.2);
    EXPECT_EQ(tunnels.calls, QStringList{"ovpn connect o"});
}

TEST_F(StartupReconnectTest, aRunningTunnelFoundOnReadingIsAdoptedNotReplaced) {
    dmgMode(false);
    const VPNProfile w = stored("w");
    const VPNProfile o = stored("other");
    last(w);
    app->autoReconnectIfNeeded();
    EXPECT_FALSE(firstCallWithin(20));
    // What the service runs when it answers: the other profile, which a
    // connect of the last used one would have to stop.
    ASSERT_FALSE(w.canCoexist(o));
    // The running tunnel has to be known before the managers report the service as read, because
    // that report lets the reconnect go on and look at the connections.
    app->startConn(o);
    app->updateStatus(VPNStatus::connected(o.name), o.id);
    tunnels.wireGuard.setLoadReadService();
    tunnels.openVPN.setLoadReadService();
    EXPECT_FALSE(firstCallWithin(5));
    EXPECT_TRUE(app->conn(o.id));
    EXPECT_TRUE(appMessages().contains("Startup reconnect would end a running tunnel; skipping: w"));
}

TEST_F(StartupReconnectTest, nothingHappensWhenTheProfileMayNotReconnect) {
    dmgMode(false);
    // Both managers are ready up front, so nothing but the profile's own state can hold the
    // connect back.
    tunnels.wireGuard.setLoadReadService();
    tunnels.openVPN.setLoadReadService();
    struct Case {
        const char *name;
        // Run inside the loop after both keys are removed, so no case inherits the marks of the
        // one before.
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"no last profile", [] {}},
        {"manual disconnect", [this] {
             last(stored("w"));
             defaults().setValue(AppState::manualDisconnectKey, true);
         }},
        {"not a UUID", [this] { defaults().setValue(AppState::lastConnProfileIdKey, QString("nope")); }},
        {"deleted", [this] { defaults().setValue(AppState::lastConnProfileIdKey, uuidText(QUuid::createUuid())); }},
        {"hosted while signed out", [this] { last(stored("h", VPNProtocol::wireGuard, 3)); }},
        {"needs a password", [this] {
             // `auth-user-pass` without a file makes OpenVPN ask for a user name and password; at
             // launch the profile is passed over rather than opening the panel.
             last(stored("pw", VPNProtocol::openVPN, std::nullopt, "client\nauth-user-pass\n"));
         }},
    };
    for (const Case &c : cases) {
        defaults().remove(AppState::manualDisconnectKey);
        defaults().remove(AppState::lastConnProfileIdKey);
        c.arrange();
        // The attempt is made once per AppState, so each case needs a new one. The attempt counts
        // as used even when nothing is connected.
        AppState fresh;
        fresh.autoReconnectIfNeeded();
        EXPECT_TRUE(fresh.hasAutoReconnected()) << c.name;
        EXPECT_FALSE(firstCallWithin(30)) << c.name;
        EXPECT_TRUE(panel->shown.isEmpty()) << c.name;
    }
    EXPECT_TRUE(appMessages().filter("Startup reconnect").isEmpty());
}

TEST_F(StartupReconnectTest, secondCallDoesNothingAndAnActiveTargetIsSkipped) {
    dmgMode(false);
    tunnels.wireGuard.setLoadReadService();
    tunnels.openVPN.setLoadReadService();
    defaults().setValue(AppState::manualDisconnectKey, true);
    const VPNProfile w = stored("w");
    last(w);
    app->autoReconnectIfNeeded(); // returns early: manual disconnect
    defaults().remove(AppState::manualDisconnectKey);
    app->autoReconnectIfNeeded();
    // The first call used up the attempt, so taking the manual disconnect mark away changes
    // nothing for this AppState.
    EXPECT_FALSE(firstCallWithin(20));

    // The system brought the tunnel up before the task ran.
    AppState fresh;
    // This AppState has its attempt left and the mark is gone, so the connection already started
    // for the same profile is the one reason to skip.
    fresh.startConn(w);
    fresh.autoReconnectIfNeeded();
    EXPECT_FALSE(firstCallWithin(1));
    EXPECT_TRUE(appMessages().contains("Startup reconnect target already active; skipping: w"));
}

TEST_F(StartupReconnectTest, hostedProfilesGoThroughTheirNode) {
    dmgMode(false);
    tunnels.wireGuard.setLoadReadService();
    tunnels.openVPN.setLoadReadService();
    logIn();
    last(stored("node", VPNProtocol::wireGuard, 9));
    app->autoReconnectIfNeeded();
    // Either recorder ends this wait; the two checks after it tell that the node route was taken
    // instead of a direct tunnel call.
    EXPECT_TRUE(firstCallWithin(1));
    EXPECT_EQ(hosted->connected, QStringList{"node"});
    EXPECT_TRUE(tunnels.calls.isEmpty());
}

TEST_F(StartupReconnectTest, connectLastUsed) {
    const VPNProfile w = stored("w");
    const VPNProfile pw = stored("pw", VPNProtocol::openVPN, std::nullopt, "client\nauth-user-pass\n");

    // Ignores the manual-disconnect mark and waits for nothing.
    defaults().setValue(AppState::manualDisconnectKey, true);
    last(w);
    app->connectLastUsed();
    settle();
    EXPECT_EQ(tunnels.calls, QStringList{"wg connect w"});

    // A login that needs credentials opens the panel.
    tunnels.calls.clear();
    last(pw);
    app->connectLastUsed();
    settle();
    EXPECT_EQ(panel->shown, QStringList{"pw"});
    EXPECT_TRUE(tunnels.calls.isEmpty());

    // An active connection is left alone.
    app->startConn(w);
    last(w);
    app->connectLastUsed();
    settle();
    EXPECT_TRUE(tunnels.calls.isEmpty());
}

} // namespace
} // namespace tovi
