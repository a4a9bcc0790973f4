/*
 * Feeds the shared MemoryWatermark with scripted readings and moves the fake clock to see when it
 * writes a log line. The first reading sets the peak that later samples, one every 60 seconds, are
 * compared with. A line is due once the peak has grown by 256 MiB since the last line, and failed
 * readings are reported without stopping the sampling.
 */
#include "app_state/QtPrinters.h"
#include "storage/AppLogger.h"
#include "storage/MemoryWatermark.h"
#include "support/ToviTest.h"

#include <deque>

using namespace tovi;

namespace {

constexpr quint64 MiB = 1024 * 1024;

class MemoryWatermarkTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        watermark().read = [this]() -> MemoryReadResult {
            // A test that queues nothing gets a read failure with errno 5, which is how the idle
            // case below is set up.
            if (readings.empty())
                return MemoryReadFailure::kernel(5);
            MemoryReadResult r = readings.front();
            // The last reading stays in the queue, so a test can let more time pass than it has
            // readings for.
            if (readings.size() > 1)
                readings.pop_front();
            return r;
        };
    }
    MemoryWatermark &watermark() { return MemoryWatermark::shared(); }
    // Queues readings of current/peak MiB; the last one repeats.
    void queue(quint64 currentMiB, quint64 peakMiB) { readings.push_back(MemoryReading{currentMiB * MiB, peakMiB * MiB}); }
    std::deque<MemoryReadResult> readings;
};

} // namespace

TEST_F(MemoryWatermarkTest, LogsOnlyWhenThePeakGrewBy256MiBSinceTheLastLine) {
    queue(400, 500);
    queue(650, 700);
    queue(700, 760);
    watermark().start([] { return QStringLiteral("windows=1"); });
    EXPECT_TRUE(watermark().isRunning());
    EXPECT_TRUE(appMessages().isEmpty()); // the first sample only records

    advance(60);
    // The peak of 700 does not become the new base, because no line was written. That is why the
    // next sample is measured from 500 as well: 760 - 500 = 260 MiB, which is over 256.
    EXPECT_TRUE(appMessages().isEmpty()); // 200 MiB above 500
    advance(60);
    EXPECT_EQ(appMessages(), QStringList{"[MemoryWatermark] Lifetime peak footprint grew: current=700MB peak=760MB "
                                      "previousPeak=500MB windows=1 uptime=120s"});
    settle();
    EXPECT_EQ(AppLogger::shared().recentLogs().last().level, LogLevel::warning);

    advance(600); // no further growth: no further line
    EXPECT_EQ(appMessages().size(), 1);
}

TEST_F(MemoryWatermarkTest, CurrentFootprintAboveTheReportedPeakCountsAsThePeak) {
    queue(100, 100);
    queue(400, 200);
    watermark().start({});
    advance(60);
    ASSERT_EQ(appMessages().size(), 1);
    // The peak used is the larger of both numbers, here 400, so the growth is 300 MiB. The two
    // spaces before "uptime" are where the text of the missing context callback would stand.
    EXPECT_TRUE(appMessages().first().contains("current=400MB peak=400MB previousPeak=100MB  uptime=60s"));
}

TEST_F(MemoryWatermarkTest, StartsOnceWithOneTimer) {
    queue(100, 100);
    watermark().start({});
    const int timers = clock().pendingTimers();
    watermark().start({});
    EXPECT_EQ(clock().pendingTimers(), timers);
    EXPECT_EQ(timers, 1);
}

TEST_F(MemoryWatermarkTest, FailedFirstReadingLeavesItIdleWithOneLine) {
    watermark().start({});
    EXPECT_FALSE(watermark().isRunning());
    EXPECT_EQ(clock().pendingTimers(), 0);
    EXPECT_EQ(appMessages(), QStringList{"[MemoryWatermark] Footprint unavailable: /proc/self/status read failed: errno=5"});
}

TEST_F(MemoryWatermarkTest, LaterFailuresAreLoggedOnceAndSamplingGoesOn) {
    queue(100, 100);
    readings.push_back(MemoryReadFailure::truncated(QStringLiteral("VmHWM")));
    readings.push_back(MemoryReadFailure::truncated(QStringLiteral("VmHWM")));
    queue(500, 500);
    watermark().start({});
    // Samples fall at 60, 120 and 180 seconds. The first two fail with the same cause and give one
    // line; the base of 100 survives them, so the third sees 400 MiB of growth.
    advance(180);
    EXPECT_EQ(appMessages(), (QStringList{"[MemoryWatermark] Footprint unavailable: /proc/self/status has no readable "
                                       "VmHWM; lifetime peak missing",
                                       "[MemoryWatermark] Lifetime peak footprint grew: current=500MB peak=500MB "
                                       "previousPeak=100MB  uptime=180s"}));
}

TEST_F(MemoryWatermarkTest, RealReaderWorksHere) {
    // Replaces the scripted readings with the real reader, so this test depends on the system it
    // runs on.
    watermark().read = &readProcessMemory;
    EXPECT_TRUE(watermark().sample());
}
