#include "WireGuardTestSupport.h"

#include "traffic/TrafficPollingMgr.h"

#include <QtEndian>

namespace tovi {
namespace {

using test::kPeerKey;

QByteArray counters(const QUuid &epoch, quint64 rx, quint64 tx) {
    QByteArray out = epoch.toRfc4122();
    char buf[8];
    qToLittleEndian(rx, buf);
    out.append(buf, 8);
    qToLittleEndian(tx, buf);
    out.append(buf, 8);
    return out;
}

class WireGuardTrafficTest : public test::WireGuardMgrTest {
protected:
    void SetUp() override {
        WireGuardMgrTest::SetUp();
        fake->setMessageHandler([this](const QString &id, const QByteArray &msg) -> std::optional<QByteArray> {
            asked << id;
            if (msg != WireGuardMgr::countersMessage())
                return std::nullopt;
            return replies.value(id, counters(epoch, 100, 50));
        });
    }
    TrafficPollingMgr &poller() { return TrafficPollingMgr::shared(); }
    void poll() {
        asked.clear();
        advance(1); // a later request than the one before
        ASSERT_TRUE(poller().pollers.contains(TrafficPollingMgr::Provider::wireGuard));
        poller().pollers.value(TrafficPollingMgr::Provider::wireGuard)();
        settle();
    }
    VPNTraffic trafficOf(const QUuid &id) { return app().conn(id)->traffic; }

    QUuid epoch = QUuid::createUuid();
    QHash<QString, QByteArray> replies;
    QStringList asked;
};

TEST_F(WireGuardTrafficTest, eachConnectedProfileIsAskedOncePerTick) {
    loaded();
    const VPNProfile a = addProfile("a"), b = addProfile("b"), c = addProfile("c");
    connect(a);
    connect(b);
    ASSERT_EQ(statusOf(a.id), VPNConnStatus::connected);
    fake->setStartMode(FakeVpnPreferences::StartMode::stayConnecting);
    connect(c);
    ASSERT_EQ(statusOf(c.id), VPNConnStatus::connecting);

    replies.insert(storedId(a.id), counters(epoch, 1000, 200));
    poll();
    QStringList expected{storedId(a.id), storedId(b.id)};
    asked.sort();
    expected.sort();
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(trafficOf(a.id), (VPNTraffic{1000, 200}));
    EXPECT_EQ(trafficOf(b.id), (VPNTraffic{100, 50}));
    EXPECT_EQ(mgr().trafficByProfile.value(a.id), (VPNTraffic{1000, 200}));
    // Only the manager's current profile reaches its published traffic.
    const QUuid current = mgr().currProfile()->id;
    EXPECT_EQ(mgr().traffic(), mgr().trafficByProfile.value(current));
}

TEST_F(WireGuardTrafficTest, undecodableRepliesAreLoggedOnceAndWriteNothing) {
    loaded();
    const VPNProfile a = addProfile("a");
    connect(a);
    poll(); // the first sample
    const VPNTraffic before = trafficOf(a.id);
    for (int len : {31, 33}) {
        replies.insert(storedId(a.id), counters(epoch, 5000, 5000).left(len).leftJustified(len, 'x'));
        advance(1);
        poll();
        EXPECT_EQ(trafficOf(a.id), before) << len;
    }
    const QStringList lines = appMessages().filter("reply undecodable");
    EXPECT_EQ(lines, QStringList{"[ProviderIPC] WireGuard traffic reply undecodable: length=31"});
}

TEST_F(WireGuardTrafficTest, aReplyForAnEarlierSessionIsIgnored) {
    loaded();
    const VPNProfile a = addProfile("a");
    connect(a);
    fake->setHoldReplies(true);
    poll();
    // The connection restarts its traffic session before the reply comes.
    app().startConn(a);
    app().updateStatus(VPNStatus::connected("s"), a.id);
    fake->setHoldReplies(false);
    fake->releaseReplies();
    settle();
    EXPECT_EQ(trafficOf(a.id), VPNTraffic{});
}

TEST_F(WireGuardTrafficTest, stoppingTheLastTunnelRemovesThePollerAndDropsLateReplies) {
    loaded();
    const VPNProfile a = addProfile("a");
    connect(a);
    EXPECT_TRUE(poller().pollers.contains(TrafficPollingMgr::Provider::wireGuard));
    fake->setHoldReplies(true);
    poll();
    test::runTask(mgr().disconnect(a.id, true), clock());
    settle();
    EXPECT_FALSE(poller().pollers.contains(TrafficPollingMgr::Provider::wireGuard));
    fake->setHoldReplies(false);
    fake->releaseReplies();
    settle();
    EXPECT_FALSE(app().conn(a.id) && app().conn(a.id)->traffic != VPNTraffic{});
    EXPECT_FALSE(syslog().texts("provider-ipc").filter("lateEnd").isEmpty());
}

TEST_F(WireGuardTrafficTest, hostedMembersAreMatchedByTheirNodeKey) {
    loaded();
    // Two members; only the first one's node is in the runtime text.
    const QString otherKey = QStringLiteral("HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=");
    VPNProfile m1 = addProfile("m1", false, 1), m2 = addProfile("m2", false, 2);
    m2.rawConfig.replace(kPeerKey, otherKey);
    app().startConn(m1);
    app().startConn(m2);
    app().updateStatus(VPNStatus::connected("n1"), m1.id);
    app().updateStatus(VPNStatus::connected("n2"), m2.id);
    app().setConnTraffic(m2.id, VPNTraffic{7, 7});
    QHash<QUuid, QUuid> sessions{{m1.id, app().conn(m1.id)->trafficRecord->id},
                                 {m2.id, app().conn(m2.id)->trafficRecord->id}};
    const QString hex = QString::fromLatin1(QByteArray::fromBase64(kPeerKey.toLatin1()).toHex());
    advance(1);
    mgr().parseHostedRuntime("public_key=" + hex + "\nrx_bytes=4096\ntx_bytes=1024\n", {m1, m2}, sessions, epoch,
                             std::nullopt, clock().monotonicSeconds() - 0.5);
    EXPECT_EQ(trafficOf(m1.id), (VPNTraffic{4096, 1024}));
    EXPECT_EQ(trafficOf(m2.id), (VPNTraffic{7, 7}));
}

} // namespace
} // namespace tovi
