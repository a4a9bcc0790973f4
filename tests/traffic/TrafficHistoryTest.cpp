/*
 * Drives a TrafficHistory with a controlled clock and checks the points, latest rates, connection
 * list and checkpoints it derives from session counters. The fixture owns the connections, and the
 * history reads them through a callback, so a test changes them in place and then calls refresh,
 * ingest or checkpoint. In the live helper time moves first, samples are recorded at the new time,
 * and the refresh comes last. Pausing and starting again around hidden minutes covers the
 * stretches that are redrawn from checkpoints.
 */
#include "TrafficFixtures.h"
#include "support/ToviTest.h"
#include "traffic/TrafficHistory.h"

#include <QSignalSpy>

using namespace tovi;
using tovi::test::makeConn;
using tovi::test::ToviTest;
using Key = TrafficHistory::SeriesKey;
using Rate = VPNTrafficStats::Rate;

namespace {

// A connection fed like a tunnel manager would: raw counters that grow by a
// fixed rate per second, recorded at the clock's time.
struct Feed {
    QUuid id;
    QUuid counterEpoch = QUuid::createUuid();
    quint64 in = 0, out = 0;
};

// The history's callback captures this fixture and reads conns afresh, so edits to a connection
// reach the history only through its next call. conns and feeds share their keys: a connection put
// in by other means than add would have no matching counters.
class TrafficHistoryTest : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        history = std::make_unique<TrafficHistory>([this] { return conns; });
    }
    void TearDown() override {
        // The history goes before the base fixture is torn down, the reverse of the order in
        // SetUp.
        history.reset();
        ToviTest::TearDown();
    }
    double now() { return clock().monotonicSeconds(); }
    QUuid add(const QString &name, VPNStatus status = VPNStatus::connected("s")) {
        // The session starts at the current clock time, so later samples fall inside it. Its feed
        // starts at zero under its own counter epoch.
        VPNConn c = makeConn(name, status, now());
        conns.insert(c.id, c);
        feeds.insert(c.id, Feed{c.id});
        return c.id;
    }
    // One reply per connection: counters grow by (down, up) per elapsed second.
    void sample(const QUuid &id, quint64 down, quint64 up, std::optional<QUuid> rateEpoch = std::nullopt) {
        // Counters are cumulative, so the amounts are added to the feed and the sum is recorded.
        // They are amounts per call: a caller that lets 60 seconds pass has to multiply by 60
        // itself. Without a rate epoch the shared one in watch is used, which lets consecutive
        // samples form a rate.
        Feed &f = feeds[id];
        f.in += down;
        f.out += up;
        VPNConn &c = conns[id];
        // A failed ASSERT leaves only this helper, not the test, and the connection's traffic then
        // keeps its old total.
        ASSERT_TRUE(c.trafficRecord->stats.record({f.in, f.out}, f.counterEpoch, now(), rateEpoch.value_or(watch)));
        c.traffic = c.trafficRecord->stats.total;
    }
    // Every second: all connected connections sample, then the history refreshes.
    void liveSeconds(int n, quint64 down = 1000, quint64 up = 100) {
        for (int i = 0; i < n; ++i) {
            advance(1);
            for (auto it = conns.begin(); it != conns.end(); ++it)
                if (it->status.is(VPNStatus::Kind::connected))
                    sample(it.key(), down, up);
            // Refreshing after the loop lets the total see samples of the same instant from all
            // connected members.
            history->refresh();
        }
    }
    // Hidden window: one poll a minute without a rate epoch, and the tick's checkpoint.
    void hiddenMinutes(int n, quint64 perSecondDown = 1000) {
        for (int i = 0; i < n; ++i) {
            advance(60);
            // The checkpoint comes before this minute's sample, so it sees the counters as the
            // previous minute left them. The minutes are 60 seconds apart, which is more than the
            // 48 seconds required between checkpoints. A fresh rate epoch for each sample keeps
            // these polls from producing a live rate.
            history->checkpoint();
            for (auto it = conns.begin(); it != conns.end(); ++it)
                if (it->status.is(VPNStatus::Kind::connected))
                    sample(it.key(), perSecondDown * 60, 0, QUuid::createUuid());
        }
    }
    void reconnect(const QUuid &id) {
        // The id stays the same while the session object, its totals and the counter epoch are
        // new. That is how a reconnect differs from a daemon restart, where the session and its
        // totals live on and only the counters begin again.
        conns[id].trafficRecord = std::make_shared<VPNTrafficSession>(now());
        conns[id].traffic = {};
        feeds[id].counterEpoch = QUuid::createUuid();
        feeds[id].in = feeds[id].out = 0;
    }
    // An unknown key yields an empty list, so tests that call first() or last() need samples
    // beforehand.
    QList<TrafficHistory::Point> points(const Key &k) { return history->series().value(k); }
    QSet<int> segments(const Key &k) {
        QSet<int> s;
        for (const auto &p : points(k))
            s << p.segment;
        return s;
    }

    TrafficHistory::Conns conns;
    QHash<QUuid, Feed> feeds;
    // Rate epoch that samples share by default. Two samples in a row must carry the same one for a
    // rate to exist.
    QUuid watch = QUuid::createUuid();
    std::unique_ptr<TrafficHistory> history;
};

TEST_F(TrafficHistoryTest, NothingToShowWithoutConnections) {
    history->start();
    EXPECT_FALSE(history->hasData());
    EXPECT_TRUE(history->connections().isEmpty());
    EXPECT_TRUE(history->chartPoints(60).isEmpty());
    EXPECT_EQ(history->diagnostics(false), "chart=hidden range=unknown series=all drawnPoints=0 retainedPoints=0");
}

TEST_F(TrafficHistoryTest, IdleMemberHasASeriesButIsNotListedUntilItMovesBytes) {
    const QUuid a = add("A");
    history->start();
    liveSeconds(3, 0, 0);
    // A rate of zero is still a rate, so an idle connection has a latest entry and a series.
    // Listing it and reporting data wait for bytes to move, as the single 10-byte second below
    // shows.
    EXPECT_TRUE(history->latest().contains(Key::conn(a)));
    EXPECT_TRUE(history->series().contains(Key::conn(a)));
    EXPECT_FALSE(history->hasData());
    EXPECT_TRUE(history->connections().isEmpty());
    liveSeconds(1, 10, 0);
    EXPECT_TRUE(history->hasData());
    EXPECT_EQ(history->connections(), (QList<TrafficHistory::Connection>{{a, "A"}}));
}

TEST_F(TrafficHistoryTest, ConnectionsSortByLocalizedName) {
    // Plain code point order would put "Beta" ahead of "alpha", since capitals come first; the
    // expected order needs a locale that compares letters regardless of case.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const QUuid g = add("gamma"), b = add("Beta"), a = add("alpha");
    history->start();
    liveSeconds(1);
    EXPECT_EQ(history->connections(),
              (QList<TrafficHistory::Connection>{{a, "alpha"}, {b, "Beta"}, {g, "gamma"}}));
}

TEST_F(TrafficHistoryTest, LiveSamplesMakeOneSegmentWithRates) {
    const QUuid a = add("A");
    history->start();
    liveSeconds(10, 2048, 512);
    const auto pts = points(Key::conn(a));
    ASSERT_EQ(pts.size(), 9); // the first sample of an epoch has no rate
    EXPECT_EQ(segments(Key::conn(a)).size(), 1);
    EXPECT_EQ(pts.last().rate, (Rate{2048, 512}));
    EXPECT_EQ(history->latest().value(Key::all()), (Rate{2048, 512}));
    // With a single member the total mirrors it, point for point.
    EXPECT_EQ(points(Key::all()).size(), 9);
}

TEST_F(TrafficHistoryTest, MissingRepliesBreakTheLineAndTheRateLapses) {
    const QUuid a = add("A");
    history->start();
    liveSeconds(5);
    // The daemon is gone: ticks, refreshes, no replies.
    for (int i = 0; i < 6; ++i) {
        advance(1);
        history->refresh();
    }
    // After six seconds without a reply the last rate is too old to show, for the connection and
    // for the total.
    EXPECT_FALSE(history->latest().contains(Key::conn(a)));
    EXPECT_FALSE(history->latest().contains(Key::all()));
    const int before = segments(Key::conn(a)).size();
    // Back with a new epoch: the first reply has no rate, the next starts a new line.
    feeds[a].counterEpoch = QUuid::createUuid();
    feeds[a].in = feeds[a].out = 0;
    liveSeconds(3);
    EXPECT_EQ(segments(Key::conn(a)).size(), before + 1);
    // The restart at zero does not lower the session total: five samples of 1000 before the break
    // and three after it add up to 8000.
    EXPECT_EQ(conns[a].traffic.bytesIn, 5000u + 3000u);
}

TEST_F(TrafficHistoryTest, ReconnectDropsTheSeriesAndTheTotalStartsANewSegment) {
    const QUuid a = add("A");
    history->start();
    liveSeconds(5);
    const int totalSegment = points(Key::all()).last().segment;
    reconnect(a);
    // ingest alone, without a refresh or a new sample, is enough to drop the old session's series.
    history->ingest(conns);
    EXPECT_FALSE(history->series().contains(Key::conn(a)));
    EXPECT_FALSE(history->latest().contains(Key::conn(a)));
    liveSeconds(3);
    EXPECT_NE(points(Key::all()).last().segment, totalSegment);
    // Older points of the total survive the reconnect and keep the identity they were drawn under,
    // so first() and last() differ.
    EXPECT_NE(points(Key::all()).last().identity, points(Key::all()).first().identity);
}

TEST_F(TrafficHistoryTest, TotalWaitsForNewerSamplesOfEveryMemberAfterAMembershipChange) {
    const QUuid a = add("A");
    history->start();
    liveSeconds(3);
    const qsizetype before = points(Key::all()).size();
    const QUuid b = add("B");
    // The history learns of B here, before any sample of it exists.
    history->ingest(conns);
    // Only A samples: B has no rate, so the total has none either.
    advance(1);
    sample(a, 1000, 100);
    history->refresh();
    EXPECT_EQ(points(Key::all()).size(), before);
    EXPECT_FALSE(history->latest().contains(Key::all()));
    liveSeconds(2);
    EXPECT_EQ(points(Key::all()).size(), before + 1); // B's first sample has no rate
    // Each of the two members adds 1000 down and 100 up, and the total is their sum.
    EXPECT_EQ(history->latest().value(Key::all()), (Rate{2000, 200}));
    EXPECT_TRUE(history->series().contains(Key::conn(b)));
}

TEST_F(TrafficHistoryTest, SelectionFallsBackToAll) {
    const QUuid a = add("A");
    history->start();
    liveSeconds(2);
    QSignalSpy sel(history.get(), &TrafficHistory::selectionChanged);
    history->setSelection(Key::conn(a));
    EXPECT_EQ(sel.size(), 1);
    // A selected connection that leaves the connected state loses the selection at the next
    // ingest, with no call to setSelection.
    conns[a].status = VPNStatus::disconnected();
    history->ingest(conns);
    EXPECT_EQ(history->selection(), Key::all());
    conns[a].status = VPNStatus::connected("s");
    history->ingest(conns);
    // One more sample after the return, so that the key is selected on a live series and stop has
    // something to reset.
    liveSeconds(1);
    history->setSelection(Key::conn(a));
    history->stop();
    EXPECT_EQ(history->selection(), Key::all());
}

TEST_F(TrafficHistoryTest, OnePointPerSecondAndSegment) {
    const QUuid a = add("A");
    history->start();
    liveSeconds(3);
    const auto last = points(Key::conn(a)).last();
    // A second reply in the same whole second replaces the point.
    advance(0.4);
    // 400 bytes in 0.4 seconds is again 1000 per second; only the time of the point moves.
    sample(a, 400, 40);
    history->refresh();
    auto pts = points(Key::conn(a));
    // Three samples give two points, and the fourth replaces the second of them instead of making
    // a third.
    EXPECT_EQ(pts.size(), 2);
    EXPECT_DOUBLE_EQ(pts.last().t, last.t + 0.4);
    // A refresh with no new sample adds nothing.
    history->refresh();
    EXPECT_EQ(points(Key::conn(a)), pts);
}

TEST_F(TrafficHistoryTest, ChartWindowIsAtMost300SecondsAndInterpolatesItsEdge) {
    add("A");
    history->start();
    liveSeconds(320);
    advance(0.5);
    history->refresh(); // the sample is 0.5 s old: still fresh, now between samples
    const auto pts = history->chartPoints(600);
    ASSERT_FALSE(pts.isEmpty());
    // The window edge lies halfway between two samples, so this point is interpolated. Both
    // neighbours have the same rate, hence the exact match on the next line.
    EXPECT_DOUBLE_EQ(pts.first().t, history->now() - 300);
    EXPECT_EQ(pts.first().rate, (Rate{1000, 100}));
    EXPECT_EQ(pts.first().segment, pts[1].segment);
    // With the last sample at L and now at L + 0.5, the window opens at L - 59.5. Samples from L -
    // 59 to L are 60 points, and the interpolated edge is one more.
    EXPECT_EQ(history->chartPoints(60).size(), 61);
    EXPECT_EQ(history->chartPoints(300), pts);
}

TEST_F(TrafficHistoryTest, NoInterpolatedEdgeBetweenTwoSegments) {
    const QUuid a = add("A");
    history->start();
    liveSeconds(20);
    // Counted from the start: samples end at 20, the break lasts until 40 and now becomes 90.5. A
    // window of 60 seconds therefore opens at 30.5, inside the break.
    for (int i = 0; i < 20; ++i) { // a break
        advance(1);
        history->refresh();
    }
    feeds[a].counterEpoch = QUuid::createUuid();
    liveSeconds(50);
    advance(0.5);
    history->refresh();
    // The window edge falls in the break: the chart starts at the new segment.
    const auto pts = history->chartPoints(60);
    ASSERT_FALSE(pts.isEmpty());
    EXPECT_GT(pts.first().t, history->now() - 60);
    // Samples lie on whole seconds, while an interpolated edge would end in .5.
    EXPECT_EQ(std::fmod(pts.first().t, 1.0), 0.0);
}

TEST_F(TrafficHistoryTest, SeriesKeepAtMost450PointsAnd450Seconds) {
    const QUuid a = add("A");
    history->start();
    liveSeconds(500);
    const auto pts = points(Key::conn(a));
    // 500 samples give 499 rates, so the cap has removed the oldest ones. The 900 retained points
    // below are 450 for the connection and 450 for the total.
    EXPECT_EQ(pts.size(), 450);
    EXPECT_GE(pts.first().t, history->now() - 450);
    EXPECT_EQ(history->diagnostics(false),
              "chart=hidden range=unknown series=all drawnPoints=0 retainedPoints=900");
    // Now falls on a sample here, so both ends of the 300-second window are drawn: 301 points.
    // Passing true reports the mounted chart as collapsed, with nothing drawn.
    history->chartMounted = true;
    history->chartRange = 300;
    EXPECT_EQ(history->diagnostics(false),
              "chart=expanded range=300s series=all drawnPoints=301 retainedPoints=900");
    EXPECT_TRUE(history->diagnostics(true).startsWith("chart=collapsed range=300s series=all drawnPoints=0"));
}

TEST_F(TrafficHistoryTest, LogoutHidesConnectionsThatStayUntilTheyReconnect) {
    const QUuid a = add("A");
    history->start();
    liveSeconds(3);
    history->handleLogout();
    EXPECT_TRUE(history->series().isEmpty());
    EXPECT_FALSE(history->hasData());
    // The same session goes on sampling after the logout and still stays out of the series; only
    // the new session that reconnect creates shows up again.
    liveSeconds(3);
    EXPECT_TRUE(history->series().isEmpty());
    reconnect(a);
    liveSeconds(3);
    EXPECT_TRUE(history->hasData());
    EXPECT_TRUE(history->series().contains(Key::conn(a)));
}

TEST_F(TrafficHistoryTest, LoggedOutSignalPassesOnlyTrueToFalse) {
    struct Case {
        bool initial;
        QList<bool> values;
        int events;
    } cases[] = {
        {false, {false, true, false}, 1},
        {true, {false}, 1},
        {true, {true, true}, 0},
        {false, {false, false}, 0},
        {true, {false, true, false}, 2},
    };
    for (const Case &c : cases) {
        // The initial value counts as the previous one, so starting at true and feeding false is
        // already a logout.
        LoggedOutSignal s(c.initial);
        QSignalSpy spy(&s, &LoggedOutSignal::loggedOut);
        for (bool v : c.values)
            s.feed(v);
        EXPECT_EQ(spy.size(), c.events);
    }
}

TEST_F(TrafficHistoryTest, UnchangedRefreshPublishesNothing) {
    add("A");
    history->start();
    liveSeconds(3);
    // The spies are attached after the live seconds, so they count only what the repeated calls
    // emit. The clock stands still, which is why even nowChanged has to stay silent.
    QSignalSpy series(history.get(), &TrafficHistory::seriesChanged);
    QSignalSpy latest(history.get(), &TrafficHistory::latestChanged);
    QSignalSpy now(history.get(), &TrafficHistory::nowChanged);
    QSignalSpy list(history.get(), &TrafficHistory::connectionsChanged);
    QSignalSpy data(history.get(), &TrafficHistory::hasDataChanged);
    history->refresh();
    history->ingest(conns);
    EXPECT_EQ(series.size() + latest.size() + now.size() + list.size() + data.size(), 0);
}

TEST_F(TrafficHistoryTest, StateChangesOnlyFromTheRightState) {
    add("A");
    history->pause();
    EXPECT_EQ(history->state(), TrafficHistory::State::stopped);
    history->start();
    liveSeconds(3);
    const auto before = history->series();
    // A second start while running must not clear or restart the series.
    history->start();
    EXPECT_EQ(history->series(), before);
    history->pause();
    liveSeconds(3); // refresh does nothing while paused
    EXPECT_EQ(history->series(), before);
}

// ---- checkpoints and gap filling

TEST_F(TrafficHistoryTest, CheckpointsAreAtLeast48SecondsApartAndAtMostTen) {
    history->checkpoint();
    EXPECT_TRUE(history->checkpointTimes().isEmpty()); // no member session
    const QUuid a = add("A");
    sample(a, 1, 1);
    history->checkpoint();
    EXPECT_EQ(history->checkpointTimes().size(), 1);
    advance(47);
    history->checkpoint();
    EXPECT_EQ(history->checkpointTimes().size(), 1);
    // The first round comes 95 seconds after the first checkpoint and the rest follow 48 apart.
    // All twelve are accepted, which makes 13, and the three oldest are dropped.
    for (int i = 0; i < 12; ++i) {
        advance(48);
        history->checkpoint();
    }
    const auto times = history->checkpointTimes();
    EXPECT_EQ(times.size(), 10);
    EXPECT_DOUBLE_EQ(times.last() - times.first(), 9 * 48);
    // One far later drops those more than 450 s older.
    advance(400);
    // With the previous checkpoint at T, now is T + 400 and the limit is T - 50. Those at T - 48
    // and T stay, and the older ones go.
    history->checkpoint();
    for (double t : history->checkpointTimes())
        EXPECT_GE(t, now() - 450);
}

TEST_F(TrafficHistoryTest, HiddenStretchIsRedrawnFromCheckpointsAndJoinedByABridge) {
    const QUuid a = add("A");
    history->start();
    liveSeconds(10);
    // Marks the end of the live points; whatever lies later after the restart was drawn from
    // checkpoints.
    const double left = points(Key::conn(a)).last().t;
    history->pause();
    hiddenMinutes(4, 500);
    history->start();
    // Average rates of the hidden minutes, drawn after where the series left off.
    const auto pts = points(Key::conn(a));
    QList<TrafficHistory::Point> hidden;
    for (const auto &p : pts)
        if (p.t > left)
            hidden << p;
    // Each hidden minute adds 500 * 60 = 30000 bytes, which averages to 500 per second again, with
    // no upload.
    ASSERT_GE(hidden.size(), 2);
    for (const auto &p : hidden)
        EXPECT_EQ(p.rate, (Rate{500, 0}));
    EXPECT_EQ(history->pendingBridges().size(), 2); // the connection and the total
    const int drawnSegment = hidden.last().segment;
    // The next live samples resolve the bridges; live points then start a new segment.
    advance(1);
    // This sample's rate epoch differs from the last hidden one, so it carries no rate of its own,
    // yet it is enough to settle both bridges.
    sample(a, 1000, 100);
    history->refresh();
    EXPECT_TRUE(history->pendingBridges().isEmpty());
    liveSeconds(3);
    EXPECT_NE(points(Key::conn(a)).last().segment, drawnSegment);
    EXPECT_EQ(points(Key::conn(a)).last().rate, (Rate{1000, 100}));
}

TEST_F(TrafficHistoryTest, StaleBridgeIsDroppedWithoutDrawing) {
    const QUuid a = add("A");
    history->start();
    liveSeconds(3);
    history->pause();
    hiddenMinutes(2);
    history->start();
    ASSERT_FALSE(history->pendingBridges().isEmpty());
    // Taken after start, so the redrawn points are included and any point added by the expiring
    // bridge would show.
    const auto before = points(Key::conn(a));
    advance(200); // no reply for longer than a bridge may span
    history->refresh();
    EXPECT_TRUE(history->pendingBridges().isEmpty());
    EXPECT_EQ(points(Key::conn(a)), before);
}

TEST_F(TrafficHistoryTest, NoAverageAcrossACounterThatWentBackOrAMembershipChange) {
    const QUuid a = add("A");
    history->start();
    liveSeconds(2);
    history->pause();
    hiddenMinutes(1);
    add("B"); // membership changes while hidden
    hiddenMinutes(2);
    history->start();
    // The total has intervals only after B joined (two checkpoints of the new membership).
    const auto all = points(Key::all());
    // Points more than three seconds past A's first one come from the hidden stretch. Those of the
    // total must carry the current membership, so none may average across the moment B joined.
    for (const auto &p : all)
        if (p.t > points(Key::conn(a)).first().t + 3)
            EXPECT_EQ(p.identity, history->membershipSerial());
}

} // namespace
