/*
 * Runs the WireGuard manager's traffic polling against a fake tunnel service and a clock moved by
 * hand. A poll goes from the function registered with the traffic poller through the fake's
 * message handler, and the decoded counters land in each connection's traffic. The handler looks
 * its answer up at the moment it is asked, so a test sets the reply first and polls afterwards.
 * The same counters drive the no-reply mark, which is why many tests balance the seconds they
 * advance against the second that each poll adds. The two hosted tests skip the messages and hand
 * runtime text straight to the manager.
 */
#include "WireGuardTestSupport.h"

#include "traffic/TrafficPollingMgr.h"

#include <QtEndian>

namespace tovi {
namespace {

using test::kPeerKey;

// Builds a 32-byte reply: the 16 bytes of the epoch, then received and sent bytes as little-endian
// 64-bit numbers. A received count of 100 becomes the byte 0x64 followed by seven zero bytes.
QByteArray counters(const QUuid &epoch, quint64 rx, quint64 tx) {
    QByteArray out = epoch.toRfc4122();
    char buf[8];
    qToLittleEndian(rx, buf);
    // The append copies the eight bytes, so the buffer can be reused for the second number.
    out.append(buf, 8);
    qToLittleEndian(tx, buf);
    out.append(buf, 8);
    return out;
}

class WireGuardTrafficTest : public test::WireGuardMgrTest {
protected:
    void SetUp() override {
        // The base set-up has to come first, because the fake is used on the next line.
        WireGuardMgrTest::SetUp();
        fake->setMessageHandler([this](const QString &id, const QByteArray &msg) -> std::optional<QByteArray> {
            asked << id;
            messages << msg;
            // Other messages get no answer, but they are already recorded by now, so the two lists
            // show everything that was sent.
            if (msg != WireGuardMgr::countersMessage())
                return std::nullopt;
            // A reply set for one tunnel wins over the common one, and 100 in and 50 out is the
            // fallback when neither is set.
            return replies.value(id, allReplies.value_or(counters(epoch, 100, 50)));
        });
    }
    TrafficPollingMgr &poller() { return TrafficPollingMgr::shared(); }
    // Calls the registered function directly instead of waiting for a tick. Only the list of asked
    // tunnels is emptied here; a test that checks the messages clears those itself. The poll moves
    // the clock by one second, which the timing tests have to count.
    void poll() {
        asked.clear();
        advance(1); // a later request than the one before
        ASSERT_TRUE(poller().pollers.contains(TrafficPollingMgr::Provider::wireGuard));
        poller().pollers.value(TrafficPollingMgr::Provider::wireGuard)();
        settle();
    }
    // Dereferences the record, so the profile must have a connection when this is called.
    VPNTraffic trafficOf(const QUuid &id) { return app().conn(id)->traffic; }

    // One epoch serves the whole test, so successive replies differ in their counters alone.
    QUuid epoch = QUuid::createUuid();
    QHash<QString, QByteArray> replies;
    std::optional<QByteArray> allReplies;
    QStringList asked;
    QList<QByteArray> messages;
};

TEST_F(WireGuardTrafficTest, eachConnectedProfileIsAskedOncePerTick) {
    loaded();
    const VPNProfile a = addProfile("a"), b = addProfile("b"), c = addProfile("c");
    connect(a);
    connect(b);
    ASSERT_EQ(statusOf(a.id), VPNConnStatus::connected);
    // Set only after the first two are connected, so it holds back just the third, which must not
    // be asked.
    fake->setStartMode(FakeVpnPreferences::StartMode::stayConnecting);
    connect(c);
    ASSERT_EQ(statusOf(c.id), VPNConnStatus::connecting);

    // Only the first profile gets its own numbers; the second falls back to 100 and 50, which
    // shows that replies are not mixed up.
    replies.insert(storedId(a.id), counters(epoch, 1000, 200));
    messages.clear();
    poll();
    QStringList expected{storedId(a.id), storedId(b.id)};
    // The order in which tunnels are asked is left open, so both lists are sorted. A tunnel asked
    // twice would still show as an extra entry.
    asked.sort();
    expected.sort();
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(trafficOf(a.id), (VPNTraffic{1000, 200}));
    EXPECT_EQ(trafficOf(b.id), (VPNTraffic{100, 50}));
    EXPECT_EQ(mgr().trafficByProfile.value(a.id), (VPNTraffic{1000, 200}));
    // Only the manager's current profile reaches its published traffic.
    const QUuid current = mgr().currProfile()->id;
    EXPECT_EQ(mgr().traffic(), mgr().trafficByProfile.value(current));
    EXPECT_EQ(messages, (QList<QByteArray>{WireGuardMgr::countersMessage(), WireGuardMgr::countersMessage()}));
}

// The rule itself is ServerReplyWatchTest's; here, how the manager applies
// it to a tunnel's counters: the look when the wait ends, the record's mark.
TEST_F(WireGuardTrafficTest, noReplyFifteenSecondsAfterUnansweredDataUntilBytesComeBack) {
    loaded();
    const VPNProfile a = addProfile("a");
    // Idle: nothing sent, nothing owed, however long.
    allReplies = counters(epoch, 0, 0);
    connect(a);
    const QString id = storedId(a.id);
    const double wait = WireGuardMgr::noReplyAfterSeconds;
    poll();
    // With the poll's own second, 31 seconds pass without a byte sent, and no wait may have begun.
    advance(wait * 2);
    poll();
    EXPECT_FALSE(app().conn(a.id)->noReply);

    // Answered traffic, then data out and nothing back: marked once the wait
    // is over, and not before.
    replies.insert(id, counters(epoch, 92, 148));
    poll();
    // Sent bytes rise from 148 to 276 while received bytes stay at 92.
    replies.insert(id, counters(epoch, 92, 148 + 128));
    poll(); // the first unanswered data
    // 13 seconds here and one more inside the poll make 14, one short of the wait.
    advance(wait - 2);
    poll(); // 14 s after the poll that saw it
    EXPECT_FALSE(app().conn(a.id)->noReply);
    messages.clear();
    // Now at 14.5 seconds. Nothing polls here, so a message could only come from the manager's own
    // timer.
    advance(0.5);
    settle();
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_FALSE(app().conn(a.id)->noReply);
    advance(0.5); // the wait ends: the tunnel is asked again at once
    settle();
    EXPECT_EQ(messages, QList<QByteArray>{WireGuardMgr::countersMessage()});
    EXPECT_TRUE(app().conn(a.id)->noReply);
    // The mark sits beside the status: the record still counts as connected.
    EXPECT_TRUE(recordOf(a.id) == VPNStatus::Kind::connected);

    // Any byte back ends it.
    replies.insert(id, counters(epoch, 92 + 32, 148 + 128));
    poll();
    EXPECT_FALSE(app().conn(a.id)->noReply);
}

TEST_F(WireGuardTrafficTest, aTunnelThatSendsOnlyKeepalivesIsNeverMarked) {
    loaded();
    VPNProfile a = addProfile("a");
    // The edited copy must be stored before connecting. The keepalive line goes in just ahead of
    // the endpoint, which keeps it in the same section.
    a.rawConfig.replace(QStringLiteral("Endpoint = "), QStringLiteral("PersistentKeepalive = 25\nEndpoint = "));
    ASSERT_TRUE(ProfileStorage::shared().addOrUpdate(a));
    connect(a);
    const QString id = storedId(a.id);
    // The starting count already includes one keepalive of 32 bytes: 180 in all.
    quint64 sent = 148 + 32;
    replies.insert(id, counters(epoch, 92, sent));
    poll();
    // Polled once a minute while nobody watches: up to three keepalives
    // between two polls, none of them answered.
    for (int minute = 0; minute < 5; ++minute) {
        // Three keepalives add 96 bytes a minute, so the count goes 180, 276, 372 and so on, while
        // received bytes never move.
        sent += 3 * 32;
        replies.insert(id, counters(epoch, 92, sent));
        // 59 seconds and the poll's own one make the full minute.
        advance(59);
        poll();
        // Lets a whole wait run out without another poll, so that a wait started by the keepalives
        // would end and set the mark here.
        advance(WireGuardMgr::noReplyAfterSeconds);
        settle();
        EXPECT_FALSE(app().conn(a.id)->noReply) << minute;
        // Stricter than the check above it: no wait may even have begun.
        EXPECT_FALSE(mgr().replyWatches.value(a.id).rule.waitingSince()) << minute;
    }
}

TEST_F(WireGuardTrafficTest, aNewSessionWaitsForItsOwnAnswer) {
    loaded();
    const VPNProfile a = addProfile("a");
    allReplies = counters(epoch, 0, 148);
    connect(a); // its first look: bytes out, none back
    const QString id = storedId(a.id);
    // No poll is needed: the look taken on connecting started the wait, and its end sets the mark.
    advance(WireGuardMgr::noReplyAfterSeconds);
    settle();
    ASSERT_TRUE(app().conn(a.id)->noReply);

    // The tunnel drops and comes back: a new session, a new wait.
    fake->setStatus(id, VpnStatus::disconnected);
    settle();
    ASSERT_EQ(recordOf(a.id), VPNStatus::Kind::connecting);
    // The mark is gone as soon as the drop is seen, before the new session is up.
    EXPECT_FALSE(app().conn(a.id)->noReply);
    fake->setStatus(id, VpnStatus::connected);
    settle();
    ASSERT_EQ(recordOf(a.id), VPNStatus::Kind::connected);
    EXPECT_FALSE(app().conn(a.id)->noReply) << "the new session's first look was just now";
    // Counted from the new session's first look. If the old wait carried over, the mark would
    // already be back at this point.
    advance(WireGuardMgr::noReplyAfterSeconds - 0.5);
    settle();
    EXPECT_FALSE(app().conn(a.id)->noReply);
    advance(0.5);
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
    // One byte too short and one too long, around the valid length of 32.
    for (int len : {31, 33}) {
        // For 31 the reply is cut; for 33 the whole reply is kept and one x is added. The counts
        // of 5000 would show in the traffic if either were decoded.
        replies.insert(storedId(a.id), counters(epoch, 5000, 5000).left(len).leftJustified(len, 'x'));
        advance(1);
        poll();
        EXPECT_EQ(trafficOf(a.id), before) << len;
    }
    // Two bad replies, yet one line, and it names the first length.
    const QStringList lines = appMessages().filter("reply undecodable");
    EXPECT_EQ(lines, QStringList{"[ProviderIPC] WireGuard traffic reply undecodable: length=31"});
}

TEST_F(WireGuardTrafficTest, aReplyForAnEarlierSessionIsIgnored) {
    loaded();
    const VPNProfile a = addProfile("a");
    connect(a);
    // From here requests go out but their answers are kept back, so the poll leaves one
    // outstanding.
    fake->setHoldReplies(true);
    poll();
    // The connection restarts its traffic session before the reply comes.
    app().startConn(a);
    // The connection is up again under a new traffic session before the old answer is let go.
    app().updateStatus(VPNStatus::connected("s"), a.id);
    fake->setHoldReplies(false);
    fake->releaseReplies();
    settle();
    // The held answer carried 100 and 50; zeros show that it was not credited to the new session.
    EXPECT_EQ(trafficOf(a.id), VPNTraffic{});
}

TEST_F(WireGuardTrafficTest, stoppingTheLastTunnelRemovesThePollerAndDropsLateReplies) {
    loaded();
    const VPNProfile a = addProfile("a");
    connect(a);
    EXPECT_TRUE(poller().pollers.contains(TrafficPollingMgr::Provider::wireGuard));
    fake->setHoldReplies(true);
    poll();
    // The tunnel is stopped while its request is still unanswered.
    test::runTask(mgr().disconnect(a.id, true), clock());
    settle();
    EXPECT_FALSE(poller().pollers.contains(TrafficPollingMgr::Provider::wireGuard));
    fake->setHoldReplies(false);
    fake->releaseReplies();
    settle();
    // Passes when the record is gone or when its traffic is still zero; either way the late reply
    // wrote nothing.
    EXPECT_FALSE(app().conn(a.id) && app().conn(a.id)->traffic != VPNTraffic{});
    EXPECT_FALSE(syslog().texts("provider-ipc").filter("lateEnd").isEmpty());
}

TEST_F(WireGuardTrafficTest, hostedMembersAreMatchedByTheirNodeKey) {
    loaded();
    // Two members; only the first one's node is in the runtime text.
    const QString otherKey = QStringLiteral("HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=");
    VPNProfile m1 = addProfile("m1", false, 1), m2 = addProfile("m2", false, 2);
    // Changes the local copy only. That is enough, because the profiles are passed to the parser
    // directly.
    m2.rawConfig.replace(kPeerKey, otherKey);
    app().startConn(m1);
    app().startConn(m2);
    app().updateStatus(VPNStatus::connected("n1"), m1.id);
    app().updateStatus(VPNStatus::connected("n2"), m2.id);
    app().setConnTraffic(m2.id, VPNTraffic{7, 7});
    // The sessions are read after both connections have started, so that each profile is paired
    // with its current traffic record.
    QHash<QUuid, QUuid> sessions{{m1.id, app().conn(m1.id)->trafficRecord->id},
                                 {m2.id, app().conn(m2.id)->trafficRecord->id}};
    // The profile holds the key in base64 and the runtime text in hex, so it is converted to make
    // the two match.
    const QString hex = QString::fromLatin1(QByteArray::fromBase64(kPeerKey.toLatin1()).toHex());
    advance(1);
    mgr().parseHostedRuntime("public_key=" + hex + "\nrx_bytes=4096\ntx_bytes=1024\n", {m1, m2}, sessions, epoch,
                             std::nullopt, clock().monotonicSeconds() - 0.5);
    EXPECT_EQ(trafficOf(m1.id), (VPNTraffic{4096, 1024}));
    // A member whose node is absent from the text keeps its earlier numbers; it is not reset to
    // zero.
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
    // The first pass starts the wait and the second, 15 seconds later with the same text, ends it.
    // Both peers sent 444 bytes, so only what came back tells them apart.
    for (int i = 0; i < 2; ++i) {
        advance(i == 0 ? 1 : WireGuardMgr::noReplyAfterSeconds);
        mgr().parseHostedRuntime(text, {m1, m2}, sessions, epoch, std::nullopt, clock().monotonicSeconds() - 0.5);
    }
    EXPECT_TRUE(app().conn(m1.id)->noReply);
    EXPECT_FALSE(app().conn(m2.id)->noReply);
}

} // namespace
} // namespace tovi
