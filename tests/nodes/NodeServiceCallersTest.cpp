#include "NodeServiceTest.h"

#include "app/AppState.h"
#include "fakes/FakeQVLogoutMgr.h"
#include "fakes/ScriptedTunnelMgrs.h"
#include "nodes/HostedDeviceKey.h"
#include "vpn/WireGuardMgr.h"
#include "nodes/HostedListRefresh.h"
#include "nodes/manage/HostedVM.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "platform/TerminationHold.h"
#include "storage/AppLogger.h"

#include <QMutexLocker>

using namespace tovi;
using namespace tovi::test;

// The app state's session check and its sign-out release, through the real
// client and the fake service.
class NodeServiceCallersTest : public NodeServiceTest {
protected:
    void SetUp() override {
        NodeServiceTest::SetUp();
        SharedInstances::install<QVLogoutMgr>(std::make_unique<FakeQVLogoutMgr>());
        api();
    }
    // A restored app pairing with a working key.
    void restorePairing() {
        pair();
        crypto().appCapabilities = {QStringLiteral("sso"), QStringLiteral("ap")};
    }
    bool logged(const QString &text) {
        const QStringList lines = appMessages();
        return std::any_of(lines.begin(), lines.end(), [&](const QString &l) { return l.contains(text); });
    }
};

TEST_F(NodeServiceCallersTest, TheSessionCheckKeepsAKnownSession) {
    restorePairing();
    AppState &s = AppState::shared();
    ASSERT_TRUE(s.isLoggedIn());
    ASSERT_TRUE(waitUntil([&] { return !prod.seen.isEmpty(); }, 10));
    waitUntil([] { return false; }, 0.2);
    EXPECT_EQ(prod.seen.last().verdict, "ok");
    EXPECT_EQ(prod.seen.last().request.target, "/api/session");
    EXPECT_TRUE(s.isLoggedIn());
    EXPECT_EQ(s.uid(), "V1");
}

TEST_F(NodeServiceCallersTest, TheSessionCheckSignsOutWhenTheServiceRejectsTheKey) {
    restorePairing();
    prod.registerDevice("V1", "A1", QByteArray(32, 'x')); // the service knows another key
    AppState &s = AppState::shared();
    ASSERT_TRUE(waitUntil([&] { return !s.isLoggedIn(); }, 10));
    EXPECT_EQ(prod.seen.first().verdict, "sign_invalid");
}

// The keyring was still locked at start: the ids are restored, the key is
// not. The check must not send an unsigned request, whose refusal would sign
// the user out.
TEST_F(NodeServiceCallersTest, TheSessionCheckWithoutALoadedKeySendsNothingAndKeepsTheSession) {
    restorePairing();
    const auto ids = std::make_pair(crypto().currVeskId, crypto().currAppId);
    crypto().discardPairingIdentity();
    crypto().idType = "app";
    crypto().numericId = "A1";
    crypto().currVeskId = ids.first;
    crypto().currAppId = ids.second;
    crypto().appCapabilities = {QStringLiteral("sso"), QStringLiteral("ap")};
    AppState &s = AppState::shared();
    ASSERT_TRUE(s.isLoggedIn());
    waitUntil([] { return false; }, 0.5);
    settle();
    EXPECT_TRUE(logged("[ToviAPI] Signing key not loaded; request not sent"));
    EXPECT_TRUE(prod.requests().isEmpty());
    EXPECT_TRUE(s.isLoggedIn());
}

TEST_F(NodeServiceCallersTest, SigningOutReleasesThisDevicesPeers) {
    restorePairing();
    prod.addNode(QJsonObject{{"id", 7}});
    prod.peers.append({7, QJsonObject{{"device_id", "DEV-1"}}});
    prod.peers.append({7, QJsonObject{{"device_id", "OTHER"}}});
    AppState &s = AppState::shared();
    s.setDeviceIdSource([] { return QStringLiteral("DEV-1"); });
    ASSERT_TRUE(waitUntil([&] { return !prod.seen.isEmpty(); }, 10));
    waitUntil([] { return false; }, 0.2);
    s.logout();
    bool released = false;
    for (int i = 0; i < 400 && !released; ++i) {
        waitUntil([] { return false; }, 0.005);
        advance(0.05);
        released = logged("[AppState] Released hosted peers at logout: 1");
    }
    EXPECT_TRUE(released);
    ASSERT_EQ(prod.peers.size(), 1);
    EXPECT_EQ(prod.peers[0].body.value("device_id"), "OTHER");
    const FakeNodeService::Seen &release = prod.seen.last();
    EXPECT_EQ(release.request.target, "/api/peers/release");
    EXPECT_EQ(release.verdict, "ok");
    ASSERT_TRUE(waitUntil([&] { return !s.logoutBarrier().isRunning(); }, 10));
}

// The node view model, wired to the hub, the registry and the client: the
// restored login and a visible window load the list from the service.
TEST_F(NodeServiceCallersTest, TheNodeViewModelLoadsTheListForTheAdoptedSession) {
    pair();
    prod.addNode(QJsonObject{{"id", 7}, {"name", "Home"}});
    HostedVM &vm = HostedVM::shared();
    ASSERT_TRUE(vm.sessionLoggedIn());
    ASSERT_TRUE(HostedPeerRegistry::shared().sessionToken().has_value());
    QList<bool> loading;
    QObject::connect(&vm, &HostedVM::isLoadingChanged, [&] { loading << vm.isLoading(); });
    vm.setWindowVisible(true);
    ASSERT_TRUE(waitUntil([&] { return !vm.nodes().isEmpty(); }, 10));
    EXPECT_EQ(vm.nodes().first().name, "Home");
    waitUntil([&] { return !vm.isLoading(); }, 5);
    EXPECT_EQ(loading, (QList<bool>{true, false}));

    // A failing visible load shows its error.
    prod.script.push_back(FakeNodeService::errorBody("node_config_invalid", 500));
    vm.listRefresh().refresh(true);
    ASSERT_TRUE(waitUntil([&] { return vm.errorMsg().has_value(); }, 10));
    EXPECT_EQ(*vm.errorMsg(), "Node configuration invalid");
    EXPECT_TRUE(logged("[HostedVM] Node refresh failed: "));
}

// Connect through the real client: the registration is signed and answered
// by the service, and the node's profile goes to the connection with the
// registered key handed over.
TEST_F(NodeServiceCallersTest, ConnectingANodeRegistersThisDeviceAndHandsTheProfileOn) {
    pair();
    prod.addNode(QJsonObject{{"id", 7}, {"name", "Home"}, {"online", "online"}});
    prod.peerSynced = true;
    prod.peerConf = QStringLiteral("[Interface]\nAddress = 10.0.7.2/32\n[Peer]\n"
                                   "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                                   "AllowedIPs = 10.0.7.1/32\nEndpoint = 192.0.2.7:51820\n");
    ScriptedTunnelMgrs tunnels;
    SharedInstances::install<VPNMgr>(std::make_unique<VPNMgr>(tunnels.managers()));
    HostedVM &vm = HostedVM::shared();
    vm.setWindowVisible(true);
    ASSERT_TRUE(waitUntil([&] { return !vm.nodes().isEmpty(); }, 10));
    vm.connectNode(vm.nodes().first());
    ASSERT_TRUE(waitUntil([&] { return tunnels.calls.contains("wg connect Home"); }, 10)) << tunnels.calls.join(", ").toStdString();
    EXPECT_EQ(prod.seen.last().request.target, "/api/nodes/7/peer");
    EXPECT_EQ(prod.seen.last().verdict, "ok");
    const QList<HostedKeyBoundProfile> prepared = WireGuardMgr::shared().preparedHostedProfiles.values();
    ASSERT_EQ(prepared.size(), 1);
    EXPECT_EQ(prepared.first().clientPk, hostedDevicePublicKey());
    EXPECT_EQ(prepared.first().profile.serverAddress, "192.0.2.7");
    EXPECT_FALSE(vm.isLoading());
    EXPECT_FALSE(vm.errorMsg());
}
