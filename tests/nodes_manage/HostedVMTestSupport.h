#pragma once

#include "fakes/FakeQVLogoutMgr.h"
#include "fakes/FakeToviAPI.h"
#include "fakes/RecordingConnectSeams.h"
#include "fakes/ScriptedTunnelMgrs.h"
#include "support/ToviTest.h"

#include "app/AppState.h"
#include "companion/CryptoMgr.h"
#include "nodes/HostedDeviceKey.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "nodes/manage/HostedVM.h"
#include "platform/UserDefaults.h"
#include "storage/Keychain.h"
#include "storage/PlainStore.h"
#include "storage/ProfileStorage.h"

#include <QCoreApplication>
#include <deque>

namespace tovi::test {

// The node service as the view model reaches it, on the manual clock: each
// list load answers after the delay and with the answer at the front of
// `listScript` (then `nodes`); the actions are recorded as lines ("rename 7
// Home") and answer after `actionDelays`' front (else 0 s), failing with
// `actionFailure` when it is set. Peer registrations are FakeToviAPI's.
class ScriptedNodeAPI : public FakeToviAPI {
public:
    struct ListStep {
        double delay = 0;
        std::function<QList<HostedNode>()> answer;
    };
    QList<HostedNode> nodes;
    std::deque<ListStep> listScript;
    int listCalls = 0;
    QStringList calls;
    std::deque<double> actionDelays;
    std::function<void(const QString &call)> actionFailure;
    QList<ACLUser> acl;
    bool locked = false;

    QCoro::Task<QList<HostedNode>> listNodes(CancellationToken token) override {
        ++listCalls;
        ListStep step{0, [this] { return nodes; }};
        if (!listScript.empty()) {
            step = listScript.front();
            listScript.pop_front();
        }
        if (step.delay > 0)
            co_await Clock::shared().sleep(step.delay, token);
        co_return QList<HostedNode>(step.answer());
    }
    QCoro::Task<void> approveNode(qint64 id, CancellationToken t) override { co_await act("approve " + n(id), t); }
    QCoro::Task<void> deleteNode(qint64 id, CancellationToken t) override { co_await act("delete " + n(id), t); }
    QCoro::Task<void> renameNode(qint64 id, const QString &name, CancellationToken t) override {
        co_await act("rename " + n(id) + " " + name, t);
    }
    QCoro::Task<bool> lockNode(qint64 id, CancellationToken t) override {
        co_await act("lock " + n(id), t);
        co_return locked;
    }
    QCoro::Task<QList<ACLUser>> addACL(qint64 node, const QString &uid, CancellationToken t) override {
        co_await act("acl add " + n(node) + " " + uid, t);
        co_return QList<ACLUser>(acl);
    }
    QCoro::Task<QList<ACLUser>> removeACL(qint64 node, const QString &uid, CancellationToken t) override {
        co_await act("acl remove " + n(node) + " " + uid, t);
        co_return QList<ACLUser>(acl);
    }
    QCoro::Task<void> acceptInvite(qint64 id, CancellationToken t) override { co_await act("accept " + n(id), t); }
    QCoro::Task<void> declineInvite(qint64 id, CancellationToken t) override { co_await act("decline " + n(id), t); }

private:
    static QString n(qint64 id) { return QString::number(id); }
    QCoro::Task<void> act(QString call, CancellationToken token) {
        calls << call;
        double delay = 0;
        if (!actionDelays.empty()) {
            delay = actionDelays.front();
            actionDelays.pop_front();
        }
        const auto failure = actionFailure;
        if (delay > 0)
            co_await Clock::shared().sleep(delay, token);
        if (failure)
            failure(call);
    }
};

inline HostedNode makeNode(qint64 id, const QString &name, bool online = true) {
    HostedNode node;
    node.id = id;
    node.name = name;
    node.nodeType = QStringLiteral("private");
    node.online = online ? QStringLiteral("online") : QStringLiteral("offline");
    return node;
}

// A node's registration reply text, with an Endpoint the profile reads.
inline QString nodeConf(qint64 id) {
    return QStringLiteral("[Interface]\nAddress = 10.0.%1.2/32\n[Peer]\n"
                          "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                          "AllowedIPs = 10.0.%1.1/32\nEndpoint = 192.0.2.%2:51820\n")
        .arg(id)
        .arg(id % 256);
}

// The view model signed in with the scripted service, a device key and
// scripted tunnel managers that record every connect ("wg connect <name>").
class HostedVMTest : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        tunnels.calls.clear();
        synced.clear();
        defaults().setValue(Keychain::legacyMigrationDoneKey, true);
        api = &static_cast<ScriptedNodeAPI &>(SharedInstances::install<ToviAPI>(std::make_unique<ScriptedNodeAPI>()));
        api->replyVault(QStringLiteral("V1"));
        api->peerAnswer = [this](qint64 nodeId, const ToviAPI::Body &) {
            return ToviAPI::PeerAddResp{QStringLiteral("ok"), QStringLiteral("peer"), nodeConf(nodeId),
                                        synced.value(nodeId, false)};
        };
        SharedInstances::install<QVLogoutMgr>(std::make_unique<FakeQVLogoutMgr>());
        SharedInstances::install<VPNMgr>(std::make_unique<VPNMgr>(tunnels.managers()));
    }

    void signIn() {
        // The companion revocation of an earlier sign-out is not the subject here.
        PlainStore::shared().set(std::nullopt, QVLogoutMgr::pendingKey);
        ASSERT_TRUE(logInForTest());
        ensureHostedDeviceKey();
    }
    void signOut() {
        AppState::shared().logout();
        for (int i = 0; i < 400 && AppState::shared().logoutBarrier().isRunning(); ++i)
            pass(0.05, 0.05);
    }
    // Signed in, the list loaded with `nodes` and the window shown.
    HostedVM &shownWith(const QList<HostedNode> &nodes) {
        api->nodes = nodes;
        signIn();
        HostedVM &vm = HostedVM::shared();
        vm.setWindowVisible(true);
        settle();
        return vm;
    }
    // Lets `seconds` of virtual time pass in steps, running posted work.
    void pass(double seconds, double step = 0.5) {
        for (double t = 0; t < seconds - 1e-9; t += step) {
            settle();
            advance(std::min(step, seconds - t));
        }
        settle();
    }
    int logged(const QString &text) const {
        const QStringList lines = appMessages();
        return int(std::count_if(lines.begin(), lines.end(), [&](const QString &l) { return l.contains(text); }));
    }
    // The node ids asked for their peer sync, in order.
    QList<qint64> peerAsks() const {
        QList<qint64> ids;
        for (const FakeToviAPI::PeerCall &c : api->peerCalls)
            ids << c.nodeId;
        return ids;
    }
    VPNProfile saveHostedProfile(qint64 nodeId, const QString &name, const QString &config = {}) {
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = name;
        p.hostedNodeId = nodeId;
        p.rawConfig = config.isEmpty() ? nodeConf(nodeId) : config;
        EXPECT_TRUE(ProfileStorage::shared().addOrUpdate(p));
        return p;
    }

    ScriptedNodeAPI *api = nullptr;
    ScriptedTunnelMgrs tunnels;
    QHash<qint64, bool> synced;
};

} // namespace tovi::test
