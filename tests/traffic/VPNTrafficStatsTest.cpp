/*
 * Feeds hand-made counter samples into VPNTrafficStats and checks the totals, the rate and the
 * time buckets that come out, then how several sessions are summed and how byte counts are
 * written. Samples carry absolute counters, a counter epoch, a time in seconds and an optional
 * rate epoch. Each call to record() is measured against the sample before it, so the order of
 * calls within a test matters. The reading functions get their time as an argument, so no clock is
 * involved.
 */
#include "support/ToviTest.h"
#include "traffic/VPNTraffic.h"

#include <QLocale>
#include <cmath>
#include <limits>

using namespace tovi;
using Stats = VPNTrafficStats;
using Period = VPNTrafficStats::Period;

namespace {

// The E ids are passed as counter epochs and the R ids as rate epochs; the tests rely only on
// whether two of them are equal.
const QUuid E1 = QUuid::fromString(QStringLiteral("11111111-1111-1111-1111-111111111111"));
const QUuid E2 = QUuid::fromString(QStringLiteral("22222222-2222-2222-2222-222222222222"));
const QUuid R1 = QUuid::fromString(QStringLiteral("aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa"));
const QUuid R2 = QUuid::fromString(QStringLiteral("bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb"));
constexpr quint64 kMax = std::numeric_limits<quint64>::max();

// The default start of 100 lies before the usual first sample at 120 and leaves room for times
// before the session, such as 99.
Stats started(double at = 100) {
    Stats s;
    s.startedAt = at;
    return s;
}

TEST(VPNTrafficRecord, FirstSampleCountsAllTrafficOfTheEpoch) {
    Stats s = started();
    // There is no earlier sample to subtract, so the delta is the whole counter, 5000 and 700.
    EXPECT_TRUE(s.record({5000, 700}, E1, 120, R1));
    EXPECT_EQ(s.total, (VPNTraffic{5000, 700}));
    EXPECT_FALSE(s.sampledRate);
    EXPECT_EQ(s.firstSampleAt, 120.0);
    for (Period p : Stats::allPeriods) {
        ASSERT_EQ(s.segments[p].size(), 1);
        EXPECT_EQ(s.segments[p].first().traffic, (VPNTraffic{5000, 700}));
        // The index is the time divided by the period's seconds, rounded down: at 120 the minute
        // bucket is 120 / 60 = 2 and the five-minute bucket is 0.
        EXPECT_EQ(s.segments[p].first().index, qint64(120 / int(p)));
    }
}

// The rate is the delta over the elapsed time: 1000 and 200 bytes in one second, or 200 and 40 per
// second when the same bytes take five.
TEST(VPNTrafficRecord, RateNeedsTwoSamplesOfOneRateEpochAtMostFiveSecondsApart) {
    struct Case {
        const char *name;
        double dt;
        std::optional<QUuid> firstRate, secondRate;
        std::optional<Stats::Rate> rate;
    } cases[] = {
        {"one second", 1, R1, R1, Stats::Rate{1000, 200}},
        {"five seconds still counts", 5.0, R1, R1, Stats::Rate{200, 40}},
        {"just over five seconds", 5.01, R1, R1, std::nullopt},
        {"first after a new rate epoch", 1, std::nullopt, R1, std::nullopt},
        {"another rate epoch", 1, R2, R1, std::nullopt},
        {"no rate epoch now", 1, R1, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        Stats s = started();
        ASSERT_TRUE(s.record({5000, 700}, E1, 120, c.firstRate)) << c.name;
        EXPECT_TRUE(s.record({6000, 900}, E1, 120 + c.dt, c.secondRate)) << c.name;
        EXPECT_EQ(s.sampledRate, c.rate) << c.name;
        // A missing rate never costs bytes: the second sample is counted in each of the cases.
        EXPECT_EQ(s.total, (VPNTraffic{6000, 900})) << c.name;
        // The latest rate epoch is kept even when it gave no rate, since the next sample is
        // compared with it.
        EXPECT_EQ(s.previousRateEpoch, c.secondRate) << c.name;
    }
}

TEST(VPNTrafficRecord, UnusableTimesAreRejectedWithoutChange) {
    Stats s = started();
    ASSERT_TRUE(s.record({10, 10}, E1, 120, R1));
    const Stats before = s;
    // In turn: the time of the last sample, which would leave no interval to divide by, one before
    // it, one before the session's start, and three that are not finite.
    for (double at : {120.0, 119.0, 99.0, double(std::nan("")), double(INFINITY), double(-INFINITY)}) {
        EXPECT_FALSE(s.record({20, 20}, E1, at, R1)) << at;
        EXPECT_EQ(s, before) << at;
    }
    // Without any sample yet, the session's start is the lower bound.
    Stats fresh = started();
    EXPECT_FALSE(fresh.record({1, 1}, E1, 99.9, R1)); // before the session started
    EXPECT_EQ(fresh, started());
}

TEST(VPNTrafficRecord, CountersGoingBackFreezeTheEpochUntilANewOne) {
    Stats s = started();
    ASSERT_TRUE(s.record({1000, 100}, E1, 120, R1));
    ASSERT_TRUE(s.record({2000, 200}, E1, 121, R1));
    ASSERT_TRUE(s.sampledRate);
    // A wrap inside one epoch: rejected, rate dropped, totals kept.
    EXPECT_FALSE(s.record({1500, 300}, E1, 122, R1));
    // Only the received count fell, from 2000 to 1500, while the sent count rose; one counter
    // going back is enough to refuse the whole sample.
    EXPECT_TRUE(s.counterInvalid);
    EXPECT_FALSE(s.sampledRate);
    EXPECT_FALSE(s.previousRateEpoch);
    EXPECT_EQ(s.total, (VPNTraffic{2000, 200}));
    // A refused sample does not move the sample time either.
    EXPECT_EQ(s.sampledAt, 121.0);
    // Still rejected, even with higher counters.
    EXPECT_FALSE(s.record({9000, 900}, E1, 123, R1));
    EXPECT_EQ(s.total, (VPNTraffic{2000, 200}));
    // A new epoch counts in full.
    EXPECT_TRUE(s.record({300, 10}, E2, 124, R1));
    EXPECT_FALSE(s.counterInvalid);
    // 2000 + 300 and 200 + 10.
    EXPECT_EQ(s.total, (VPNTraffic{2300, 210}));
    EXPECT_FALSE(s.sampledRate); // not continuous
    EXPECT_TRUE(s.record({400, 20}, E2, 125, R1));
    // 400 - 300 and 20 - 10 over one second, both samples being in the new epoch.
    EXPECT_EQ(s.sampledRate, (Stats::Rate{100, 10}));
}

TEST(VPNTrafficRecord, DaemonRestartTicksWithoutRepliesThenSmallCountersOfANewEpoch) {
    Stats s = started();
    ASSERT_TRUE(s.record({50'000, 5'000}, E1, 101, R1));
    ASSERT_TRUE(s.record({60'000, 6'000}, E1, 102, R1));
    // The daemon is gone for a while: no replies, nothing recorded. The rate
    // lapses for readers after 5 s.
    EXPECT_FALSE(Stats::aggregate({s}, 108).rate);
    // Back with a new epoch and small counters: they count in full, totals go on.
    EXPECT_TRUE(s.record({120, 30}, E2, 110, R1));
    EXPECT_EQ(s.total, (VPNTraffic{60'120, 6'030}));
    // The second sample of the new epoch adds only its difference, 1120 - 120 = 1000.
    EXPECT_TRUE(s.record({1120, 130}, E2, 111, R1));
    EXPECT_EQ(s.total, (VPNTraffic{61'120, 6'130}));
    EXPECT_EQ(s.sampledRate, (Stats::Rate{1000, 100}));
}

TEST(VPNTrafficRecord, TotalsAndBucketsSaturate) {
    Stats s = started();
    ASSERT_TRUE(s.record({kMax - 10, kMax - 1}, E1, 120, R1));
    // The new epoch makes these 100 bytes a full delta; under the old one they would be a counter
    // going back and be refused.
    ASSERT_TRUE(s.record({100, 100}, E2, 121, R1));
    EXPECT_EQ(s.total, (VPNTraffic{kMax, kMax}));
    // Times 120 and 121 fall into the same bucket of each period, so the buckets overflow just as
    // the total does.
    for (Period p : Stats::allPeriods)
        EXPECT_EQ(s.segments[p].last().traffic, (VPNTraffic{kMax, kMax}));
    EXPECT_EQ(Stats::aggregate({s, s}, 121).total, (VPNTraffic{kMax, kMax}));
}

TEST(VPNTrafficRecord, BucketWindowsKeepTheNewestBuckets) {
    Stats s = started(0);
    // Twelve samples at 1, 61, … 661 seconds, with counters 10, 20, … 120, so that each minute
    // adds 10 bytes.
    for (int minute = 0; minute < 12; ++minute)
        ASSERT_TRUE(s.record({quint64(minute + 1) * 10, 0}, E1, 60.0 * minute + 1, std::nullopt));
    const QList<Stats::Segment> &minutes = s.segments[Period::minute];
    // Minute 0 has been dropped; minutes 1 to 11 remain.
    ASSERT_EQ(minutes.size(), 11);
    EXPECT_EQ(minutes.first().index, 1);
    EXPECT_EQ(minutes.last().index, 11);
    EXPECT_EQ(minutes.last().traffic, (VPNTraffic{10, 0}));
    // Minutes 0 to 4, 5 to 9 and 10 to 11: the first of these holds 5 × 10 bytes.
    ASSERT_EQ(s.segments[Period::fiveMinutes].size(), 3);
    EXPECT_EQ(s.segments[Period::fiveMinutes][0].traffic, (VPNTraffic{50, 0}));
    ASSERT_EQ(s.segments[Period::hour].size(), 1);
    // A zero delta still opens the current bucket.
    ASSERT_TRUE(s.record({120, 0}, E1, 60.0 * 12 + 1, std::nullopt));
    EXPECT_EQ(s.segments[Period::minute].last(), (Stats::Segment{12, {0, 0}}));
}

TEST(VPNTrafficAggregate, SumsTotalsAndGivesARateOnlyWhenEveryoneIsFresh) {
    const Stats::Summary empty = Stats::aggregate({}, 10);
    EXPECT_TRUE(empty.isEmpty);
    // With no sessions the rate is present and zero, unlike the missing rate of a session that is
    // stale or has none.
    EXPECT_EQ(empty.rate, Stats::Rate{});
    EXPECT_EQ(empty.total, VPNTraffic{});

    Stats a = started(0), b = started(0);
    a.record({100, 10}, E1, 1, R1);
    a.record({200, 20}, E1, 2, R1);
    b.record({1000, 100}, E2, 1, R1);
    b.record({3000, 300}, E2, 8, R1); // dt 7: no rate
    EXPECT_FALSE(b.sampledRate);
    auto s = Stats::aggregate({a, b}, 8);
    EXPECT_FALSE(s.isEmpty);
    EXPECT_EQ(s.total, (VPNTraffic{3200, 320}));
    // Two reasons at once: b has no rate, and a's last sample is six seconds old.
    EXPECT_FALSE(s.rate);

    Stats c = started(0);
    c.record({0, 0}, E2, 1, R1);
    c.record({500, 50}, E2, 2, R1);
    // At 4 both last samples are two seconds old, so the rates add up: 100 + 500 and 10 + 50.
    EXPECT_EQ(Stats::aggregate({a, c}, 4).rate, (Stats::Rate{600, 60}));
    // Six seconds old: stale.
    EXPECT_FALSE(Stats::aggregate({a, c}, 8).rate);
    // A reader whose clock is behind the sample does not count it.
    EXPECT_FALSE(Stats::aggregate({a, c}, 1.5).rate);
}

TEST(VPNTrafficAggregate, SegmentTotalNeedsTheBucketFromEveryStartedSession) {
    Stats a = started(0), b = started(0);
    a.record({100, 0}, E1, 10, std::nullopt);  // minute 0
    a.record({300, 0}, E1, 70, std::nullopt);  // minute 1
    b.record({50, 5}, E2, 75, std::nullopt);   // minute 1 only
    // a adds 300 - 100 = 200 in minute 1, and b's first sample adds its full 50.
    EXPECT_EQ(Stats::segmentTotal({a, b}, Period::minute, 1), (VPNTraffic{250, 5}));
    // Minute 0 is before b's first sample: only a counts.
    EXPECT_EQ(Stats::segmentTotal({a, b}, Period::minute, 0), (VPNTraffic{100, 0}));
    // Before every session's first sample.
    EXPECT_FALSE(Stats::segmentTotal({a, b}, Period::minute, -1));
    // A bucket that a started session lacks.
    b.record({60, 5}, E2, 200, std::nullopt); // minute 3; a has none
    // a was sampled before minute 3 but has no bucket there, so no total is given rather than one
    // that is too small.
    EXPECT_FALSE(Stats::segmentTotal({a, b}, Period::minute, 3));
    EXPECT_FALSE(Stats::segmentTotal({}, Period::minute, 3));
}

TEST(VPNTrafficFormat, BytesInTheLocaleWithBase1024) {
    // The default locale holds for the whole process; it is fixed here so that the expected texts
    // do not depend on the machine's settings.
    QLocale::setDefault(QLocale::c());
    EXPECT_EQ(VPNTraffic::formatBytes(-1), "—");
    EXPECT_EQ(VPNTraffic::formatBytes(INFINITY), "—");
    EXPECT_EQ(VPNTraffic::formatBytes(std::nan("")), "—");
    EXPECT_EQ(VPNTraffic::formatBytes(0), QLocale().formattedDataSize(0, 2, QLocale::DataSizeTraditionalFormat));
    EXPECT_TRUE(VPNTraffic::formatBytes(0).startsWith('0'));
    EXPECT_EQ(VPNTraffic::formatBytes(1536), "1.50 kB");
    EXPECT_EQ(VPNTraffic::formatBytes(1024.0 * 1024 * 3), "3.00 MB");
    // The largest totals do not turn negative in Qt's signed formatter.
    EXPECT_EQ(VPNTraffic::formatBytes(double(kMax)), "16.00 EB");
    // 2^63 is one more than a signed 64-bit number can hold; divided by 2^60 it is 8. The largest
    // quint64 rounds up to 2^64 as a double, hence 16.
    EXPECT_EQ(VPNTraffic::formatBytes(std::ldexp(1.0, 63)), "8.00 EB");
    EXPECT_EQ((VPNTraffic{0, 2048}).displayText(), "↓0 bytes ↑2.00 kB");
}

} // namespace
