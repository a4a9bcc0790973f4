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

// The runtime text of one peer, as the tunnel service answers 0x02.
QByteArray runtime(const QUuid &epoch, quint64 rx, quint64 tx, quint64 handshake) {
    const QString hex = QString::fromLatin1(QByteArray::fromBase64(test::kPeerKey.toLatin1()).toHex());
    return QStringLiteral("tovi_counter_epoch=%1\npublic_key=%2\nendpoint=198.18.0.1:51820\n"
                          "last_handshake_time_sec=%3\nlast_handshake_time_nsec=0\nrx_bytes=%4\ntx_bytes=%5\n")
        .arg(epoch.toString(QUuid::WithoutBraces).toUpper(), hex)
        .arg(handshake)
        .arg(rx)
        .arg(tx)
        .toLatin1();
}

class WireGuardTrafficTest : public test::WireGuardMgrTest {
protected:
    void SetUp() override {
        WireGuardMgrTest::SetUp();
        fake->setMessageHandler([this](const QString &id, const QByteArray &msg) -> std::optional<QByteArray> {
            asked << id;
            messages << msg;
            // The runtime text until the server first answered: by default it has.
            if (msg == WireGuardMgr::hostedRuntimeMessage())
                return runtimes.value(id, allRuntimes.value_or(runtime(epoch, 100, 50, 1700000000)));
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
    QHash<QString, QByteArray> runtimes;
    std::optional<QByteArray> allRuntimes;
    QStringList asked;
    QList<QByteArray> messages;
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

    // The first look at each asks for the runtime text: a was looked at as
    // it connected and its server had answered, b's first look is this one.
    replies.insert(storedId(a.id), counters(epoch, 1000, 200));
    messages.clear();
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
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, (QList<QByteArray>{WireGuardMgr::countersMessage(), WireGuardMgr::hostedRuntimeMessage()}));
    // Both servers have answered: from now on the counters alone.
    messages.clear();
    poll();
    EXPECT_EQ(messages, (QList<QByteArray>{WireGuardMgr::countersMessage(), WireGuardMgr::countersMessage()}));
}

TEST_F(WireGuardTrafficTest, noReplyFifteenSecondsAfterTheFirstBytesOutUntilTheFirstHandshake) {
    loaded();
    const VPNProfile a = addProfile("a");
    // Idle: nothing sent, nothing owed, however long.
    allRuntimes = runtime(epoch, 0, 0, 0);
    connect(a);
    const QString id = storedId(a.id);
    const double wait = WireGuardMgr::noReplyAfterSeconds;
    poll();
    advance(wait * 2);
    poll();
    EXPECT_FALSE(app().conn(a.id)->noReply);

    // Bytes out, no handshake: marked once the wait is over, and not before.
    runtimes.insert(id, runtime(epoch, 0, 148, 0));
    poll(); // the first bytes out, 1 s after the last look
    advance(wait - 1.5);
    poll();
    EXPECT_FALSE(app().conn(a.id)->noReply);
    messages.clear();
    advance(0.5); // the wait ends: the tunnel is asked again at once
    settle();
    EXPECT_EQ(messages, QList<QByteArray>{WireGuardMgr::hostedRuntimeMessage()});
    EXPECT_TRUE(app().conn(a.id)->noReply);
    EXPECT_TRUE(recordOf(a.id) == VPNStatus::Kind::connected);

    // The first handshake ends it, and the counters take over.
    runtimes.insert(id, runtime(epoch, 92, 592, 1700000000));
    poll();
    EXPECT_FALSE(app().conn(a.id)->noReply);
    messages.clear();
    poll();
    EXPECT_EQ(messages, QList<QByteArray>{WireGuardMgr::countersMessage()});
}

TEST_F(WireGuardTrafficTest, aNewSessionWaitsForItsOwnFirstAnswer) {
    loaded();
    const VPNProfile a = addProfile("a");
    allRuntimes = runtime(epoch, 0, 148, 0);
    connect(a); // its first look: the first bytes out
    const QString id = storedId(a.id);
    advance(WireGuardMgr::noReplyAfterSeconds);
    settle();
    ASSERT_TRUE(app().conn(a.id)->noReply);

    // The tunnel drops and comes back: a new session, a new wait.
    fake->setStatus(id, VpnStatus::disconnected);
    settle();
    ASSERT_EQ(recordOf(a.id), VPNStatus::Kind::connecting);
    EXPECT_FALSE(app().conn(a.id)->noReply);
    fake->setStatus(id, VpnStatus::connected);
    settle();
    ASSERT_EQ(recordOf(a.id), VPNStatus::Kind::connected);
    poll();
    EXPECT_FALSE(app().conn(a.id)->noReply) << "the new session's first bytes out were just now";
    advance(WireGuardMgr::noReplyAfterSeconds - 1);
    settle();
    EXPECT_TRUE(app().conn(a.id)->noReply);

    // Disconnected: the watch goes with the state.
    test::runTask(mgr().disconnect(a.id, true), clock());
    settle();
    EXPECT_FALSE(mgr().replyWatches.contains(a.id));
}

TEST_F(WireGuardTrafficTest, undecodableRepliesAreLoggedOnceAndWriteNothing) {
    loaded();
    const VPNProfile a = addProfile("a");
    connect(a);
    poll(); // the first sample, and the server's first answer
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

TEST_F(WireGuardTrafficTest, aHostedMemberIsMarkedByItsOwnNodesPeer) {
    loaded();
    const QString otherKey = QStringLiteral("HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=");
    VPNProfile m1 = addProfile("m1", false, 1), m2 = addProfile("m2", false, 2);
    m2.rawConfig.replace(kPeerKey, otherKey);
    for (const VPNProfile &m : {m1, m2}) {
        app().startConn(m);
        app().updateStatus(VPNStatus::connected(m.name), m.id);
    }
    const QHash<QUuid, QUuid> sessions{{m1.id, app().conn(m1.id)->trafficRecord->id},
                                       {m2.id, app().conn(m2.id)->trafficRecord->id}};
    auto hex = [](const QString &key) { return QString::fromLatin1(QByteArray::fromBase64(key.toLatin1()).toHex()); };
    // Node 1's peer never answers; node 2's did.
    const QString text = "public_key=" + hex(kPeerKey) + "\nlast_handshake_time_sec=0\nrx_bytes=0\ntx_bytes=444\n" +
                         "public_key=" + hex(otherKey) + "\nlast_handshake_time_sec=1700000000\nrx_bytes=92\n" +
                         "tx_bytes=444\n";
    for (int i = 0; i < 2; ++i) {
        advance(i == 0 ? 1 : WireGuardMgr::noReplyAfterSeconds);
        mgr().parseHostedRuntime(text, {m1, m2}, sessions, epoch, std::nullopt, clock().monotonicSeconds() - 0.5);
    }
    EXPECT_TRUE(app().conn(m1.id)->noReply);
    EXPECT_FALSE(app().conn(m2.id)->noReply);
}

} // namespace
} // namespace tovi
