/*
 * Tests when traffic is polled and how counter replies are decoded. The manager arms one timer
 * from two inputs: whether pollers are registered, and whether a visible window or a menu owner is
 * watching. Watching also sets the rate epoch, which decides whether refresh is published. Tests
 * that set windowVisible or the pollers directly must call updateRateEpoch or restartTimer
 * afterwards, while setMenuOwner and clearMenuOwner do both themselves. The decoder tests need no
 * fixture and feed raw reply bytes to the static parsers.
 */
#include "TrafficFixtures.h"
#include "support/ToviTest.h"
#include "traffic/TrafficPollingMgr.h"

#include <QSignalSpy>

using namespace tovi;
using tovi::test::makeConn;
using tovi::test::ToviTest;

namespace {

class TrafficPollingTest : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        poller = std::make_unique<TrafficPollingMgr>([this] { return conns; });
    }
    void TearDown() override {
        // Destroyed ahead of the base fixture's teardown, so its timer is gone by then.
        poller.reset();
        ToviTest::TearDown();
    }
    void registerPoller() {
        // Stands in for a real provider: it counts the polls and notes the rate epoch in force at
        // the moment of sending, so a test can tell whether the epoch was set before the poll.
        poller->pollers[TrafficPollingMgr::Provider::wireGuard] = [this] {
            ++polls;
            epochsAtSend << poller->rateEpoch;
        };
        // Adding to the map does not arm a timer by itself.
        poller->restartTimer();
    }
    // (interval, tolerance) of the one armed timer; (0, 0) for none.
    std::pair<double, double> timer() {
        const auto armed = clock().armedTimers();
        if (armed.isEmpty())
            return {0, 0};
        // More than one armed timer would mean that a restart left the old one running.
        EXPECT_EQ(armed.size(), 1);
        return {armed.first().interval, armed.first().tolerance};
    }

    QList<VPNConn> conns;
    std::unique_ptr<TrafficPollingMgr> poller;
    int polls = 0;
    QList<std::optional<QUuid>> epochsAtSend;
};

using Timer = std::pair<double, double>;

TEST_F(TrafficPollingTest, TimerFollowsPollersAndWatchers) {
    poller->windowVisible = true;
    poller->updateRateEpoch();
    poller->restartTimer();
    // A visible window alone is not enough: with no poller there is nothing to ask, so no timer is
    // armed.
    EXPECT_FALSE(poller->hasTimer());
    EXPECT_EQ(timer(), Timer(0, 0));

    registerPoller();
    EXPECT_EQ(timer(), Timer(1, 0.1));
    advance(3);
    EXPECT_EQ(polls, 3);

    poller->windowVisible = false;
    poller->updateRateEpoch();
    poller->restartTimer();
    EXPECT_FALSE(poller->rateEpoch);
    // Unwatched polling slows from 1 to 60 seconds, and the tolerance stays a tenth of the
    // interval.
    EXPECT_EQ(timer(), Timer(60, 6));
    // The restart began a new interval, so nothing fires through second 59 and exactly one poll
    // comes at 60.
    advance(59);
    EXPECT_EQ(polls, 3);
    advance(1);
    EXPECT_EQ(polls, 4);

    poller->pollers.clear();
    poller->restartTimer();
    EXPECT_EQ(timer(), Timer(0, 0));
}

TEST_F(TrafficPollingTest, MenuOwnerStartsAnEpochPollsAtOnceAndOnlyItsTokenEndsIt) {
    VPNConn c = makeConn("A");
    auto &st = c.trafficRecord->stats;
    // A leftover rate and epoch are planted so that their clearing can be seen. The copy of the
    // connection in conns points to the same session, so st shows what the manager does to it.
    st.sampledRate = VPNTrafficStats::Rate{5, 5};
    st.previousRateEpoch = QUuid::createUuid();
    conns = {c};
    registerPoller();
    QSignalSpy ticked(poller.get(), &TrafficPollingMgr::ticked);
    QSignalSpy refreshed(poller.get(), &TrafficPollingMgr::refresh);

    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
    poller->setMenuOwner(a);
    ASSERT_TRUE(poller->rateEpoch);
    EXPECT_FALSE(st.sampledRate); // every live session starts the epoch without a rate
    EXPECT_FALSE(st.previousRateEpoch);
    EXPECT_EQ(polls, 1);
    // The epoch must exist before the first poll leaves; a request sent without it could not yield
    // a rate.
    EXPECT_EQ(epochsAtSend.last(), poller->rateEpoch);
    EXPECT_EQ(ticked.size(), 1);
    EXPECT_EQ(refreshed.size(), 1);
    EXPECT_EQ(timer(), Timer(1, 0.1));

    // Same token: nothing.
    poller->setMenuOwner(a);
    EXPECT_EQ(polls, 1);

    // A second menu takes over within the running epoch, with a poll.
    const QUuid epoch = *poller->rateEpoch;
    st.sampledRate = VPNTrafficStats::Rate{1, 1};
    poller->setMenuOwner(b);
    // Only the owner changes. A new epoch here would throw away the rate on display and leave the
    // menu blank until two more samples arrive.
    EXPECT_EQ(poller->rateEpoch, epoch);
    EXPECT_TRUE(st.sampledRate); // not cleared: same epoch
    EXPECT_EQ(polls, 2);

    // The older menu closing late changes nothing.
    poller->clearMenuOwner(a);
    EXPECT_EQ(poller->menuOwner, b);
    EXPECT_EQ(poller->rateEpoch, epoch);
    EXPECT_EQ(timer(), Timer(1, 0.1));

    // The current owner's token ends the epoch, since no window is visible, and slows the timer
    // without a further poll.
    poller->clearMenuOwner(b);
    EXPECT_FALSE(poller->menuOwner);
    EXPECT_FALSE(poller->rateEpoch);
    EXPECT_EQ(timer(), Timer(60, 6));
    EXPECT_EQ(polls, 2);
}

TEST_F(TrafficPollingTest, WindowShownWhileAMenuOwnsKeepsTheEpoch) {
    registerPoller();
    poller->setMenuOwner(QUuid::createUuid());
    const auto epoch = poller->rateEpoch;
    VPNConn c = makeConn("A");
    c.trafficRecord->stats.sampledRate = VPNTrafficStats::Rate{1, 1};
    // The connection is added after the epoch began, so its rate escaped the clearing at that
    // start and would vanish only if showing the window began another one.
    conns = {c};
    QSignalSpy ticked(poller.get(), &TrafficPollingMgr::ticked);
    QSignalSpy refreshed(poller.get(), &TrafficPollingMgr::refresh);
    // What the main window manager does when the window becomes visible.
    poller->windowVisible = true;
    poller->updateRateEpoch();
    poller->tick();
    poller->restartTimer();
    EXPECT_EQ(poller->rateEpoch, epoch);
    EXPECT_TRUE(c.trafficRecord->stats.sampledRate);
    EXPECT_EQ(ticked.size(), 1);
    EXPECT_EQ(refreshed.size(), 1);
}

TEST_F(TrafficPollingTest, RefreshIsPublishedOnlyInsideAnEpoch) {
    QSignalSpy refreshed(poller.get(), &TrafficPollingMgr::refresh);
    QSignalSpy ticked(poller.get(), &TrafficPollingMgr::ticked);
    poller->publishRefresh();
    poller->tick();
    EXPECT_EQ(refreshed.size(), 0);
    // tick announces itself even when nobody watches, but the refresh that goes with it is held
    // back.
    EXPECT_EQ(ticked.size(), 1);
    poller->windowVisible = true;
    poller->updateRateEpoch();
    poller->publishRefresh();
    EXPECT_EQ(refreshed.size(), 1);
}

TEST_F(TrafficPollingTest, NoTickReachesADeletedManager) {
    registerPoller();
    poller.reset();
    // Without a watcher the interval is 60 seconds, so 120 would have covered two polls.
    advance(120); // the timer was cancelled with its manager
    EXPECT_EQ(polls, 0);
    EXPECT_EQ(clock().pendingTimers(), 0);
}

// ---- decoders

QByteArray bin(const QByteArray &hex) { return QByteArray::fromHex(hex); }

TEST(TrafficCounterReplies, BinaryRepliesDecodeLittleEndianAfterTheEpoch) {
    const QByteArray epoch = bin("00112233445566778899aabbccddeeff");
    // A reply is 32 bytes: 16 of epoch in the order a UUID is printed, then received and sent as 8
    // bytes each, low byte first. Here 01 02 reads as 1 + 2 * 256 = 513.
    const auto c = TrafficPollingMgr::parseBinaryCounters(epoch + bin("0102000000000000") + bin("0500000000000000"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->epoch, QUuid::fromString(QStringLiteral("00112233-4455-6677-8899-aabbccddeeff")));
    EXPECT_EQ(c->received, 513u);
    EXPECT_EQ(c->sent, 5u);
    const auto max = TrafficPollingMgr::parseBinaryCounters(epoch + QByteArray(16, '\xff'));
    ASSERT_TRUE(max);
    EXPECT_EQ(max->received, std::numeric_limits<quint64>::max());
    // Any length other than 32 is refused, one byte short or over as well as a double reply.
    for (int size : {0, 1, 16, 31, 33, 64})
        EXPECT_FALSE(TrafficPollingMgr::parseBinaryCounters(QByteArray(size, '\x01'))) << size;
}

TEST(TrafficCounterReplies, TextRepliesKeepThePeerLines) {
    const QString uuid = QStringLiteral("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    const QByteArray epochLine = "tovi_counter_epoch=" + uuid.toLatin1();
    struct Case {
        const char *name;
        QByteArray text;
        std::optional<QString> kept; // nothing: no result
    } cases[] = {
        {"an indented key kept, the private key and a blank line dropped",
         epochLine + "\n  public_key=abcd\nprivate_key=SECRET\n\nrx_bytes=42\n",
         QStringLiteral("public_key=abcd\nrx_bytes=42")},
        {"every kept key, twice for two peers, tabs trimmed",
         "public_key=a\nendpoint=198.18.0.1:51820\nlast_handshake_time_sec=1\nlast_handshake_time_nsec=2\n"
         "rx_bytes=3\ntx_bytes=4\n\tpublic_key=b \nrx_bytes=5\nlisten_port=9\nprotocol_version=1\n" + epochLine,
         QStringLiteral("public_key=a\nendpoint=198.18.0.1:51820\nlast_handshake_time_sec=1\n"
                        "last_handshake_time_nsec=2\nrx_bytes=3\ntx_bytes=4\npublic_key=b\nrx_bytes=5")},
        {"only the epoch", epochLine, QString()},
        {"two epoch lines", epochLine + "\n" + epochLine + "\nrx_bytes=1", std::nullopt},
        {"no epoch line", "rx_bytes=1\n", std::nullopt},
        {"epoch key after spaces", "  " + epochLine + "\nrx_bytes=1", std::nullopt},
        {"braced uuid", "tovi_counter_epoch={" + uuid.toLatin1() + "}\n", std::nullopt},
        {"uuid with a trailing space", epochLine + " \n", std::nullopt},
        {"not a uuid", "tovi_counter_epoch=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg\n", std::nullopt},
        {"crlf line ends do not split", epochLine + "\r\nrx_bytes=1\r\n", std::nullopt},
        {"invalid utf-8", epochLine + "\nrx_bytes=\xff\xfe\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case &c : cases) {
        // The epoch line has to match exactly and appear once; leading spaces, braces, a trailing
        // space or a second copy void the whole reply. Other lines are trimmed, and those with
        // keys outside the kept set, such as private_key or listen_port, are left out.
        const auto got = TrafficPollingMgr::parseTextCounters(c.text);
        // An empty kept text is still a result: a reply with only the epoch is valid, unlike one
        // that has no value at all.
        ASSERT_EQ(got.has_value(), c.kept.has_value()) << c.name;
        if (!got)
            continue;
        EXPECT_EQ(got->epoch, QUuid::fromString(uuid)) << c.name;
        EXPECT_EQ(got->text, *c.kept) << c.name;
    }
}

} // namespace
