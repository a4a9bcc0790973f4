/*
 * Drives HostedListRefresh on a manual clock and checks when list loads start, which of them are
 * silent and when the loading switch moves. Each test names a session, lets time pass with run(),
 * then reads the recorded loads and switch values. One load runs at a time, and requests made
 * meanwhile share one queued slot. A load stops being current when the session changes, is dropped
 * or the refresher goes away, and what it does afterwards must not reach the switch.
 */
#include "support/ToviTest.h"

#include "base/Clock.h"
#include "nodes/HostedListRefresh.h"

#include <memory>

using namespace tovi;
using namespace tovi::test;

// The refresher with scripted functions: the registry's session is
// `current`, each load records itself and takes `loadSeconds` of the manual
// clock, and the loading switch is recorded.
class HostedListRefreshTest : public ToviTest {
protected:
    struct Load {
        bool silent = false;
        std::function<bool()> isCurrent;
        double at = 0;
        // Both end flags stay false until the sleep is over, so a false wasCurrentAtEnd means a
        // stale load only once finished is true.
        bool finished = false;
        bool wasCurrentAtEnd = false;
    };

    void SetUp() override {
        ToviTest::SetUp();
        refresh = std::make_unique<HostedListRefresh>(
            [this] { return current; },
            [this](bool silent, std::function<bool()> isCurrent) -> QCoro::Task<void> {
                // An index is kept, not a reference, because other loads can be appended during
                // the sleep and the list may then move its elements.
                const qsizetype index = loads.size();
                loads.append({silent, isCurrent, clock().monotonicSeconds()});
                co_await Clock::shared().sleep(loadSeconds);
                loads[index].finished = true;
                loads[index].wasCurrentAtEnd = isCurrent();
            },
            [this](bool on) { loading << on; });
    }
    // Ends the refresher before the base teardown, since its callbacks use the clock and this
    // fixture's lists. After a test that has already reset the pointer, the reset does nothing.
    void TearDown() override {
        refresh.reset();
        ToviTest::TearDown();
    }
    // Settling first lets tasks reach their sleeps before the clock moves; settling again lets the
    // tasks that are now due run before the caller checks.
    void run(double seconds) {
        settle();
        advance(seconds);
        settle();
    }

    // Empty stands for a closed registry. A test that switches sessions changes this before
    // calling setSession, because a session the registry does not share starts no load.
    std::optional<qint64> current = 1;
    double loadSeconds = 1;
    QList<Load> loads;
    QList<bool> loading;
    std::unique_ptr<HostedListRefresh> refresh;
};

TEST_F(HostedListRefreshTest, AdoptingASessionLoadsVisiblyThenPollsSilently) {
    refresh->setSession(1);
    // No run() comes before this check, so the first load has to start inside setSession itself.
    ASSERT_EQ(loads.size(), 1);
    EXPECT_FALSE(loads[0].silent);
    // The outer parentheses keep the commas in the braces from splitting the macro's arguments.
    // Adopting a session first writes false, then the visible load writes true.
    EXPECT_EQ(loading, (QList<bool>{false, true}));
    run(1);
    EXPECT_TRUE(loads[0].wasCurrentAtEnd);
    EXPECT_EQ(loading, (QList<bool>{false, true, false}));
    // The clock now stands at 59.5 s, just short of the first poll at 60 s. The later polls fall
    // at 120 s and 180 s, which makes four loads with the first one.
    run(58.5);
    EXPECT_EQ(loads.size(), 1);
    run(0.5);
    ASSERT_EQ(loads.size(), 2);
    EXPECT_TRUE(loads[1].silent);
    run(120);
    EXPECT_EQ(loads.size(), 4);
    EXPECT_EQ(loading.size(), 3); // polls never touch it
}

TEST_F(HostedListRefreshTest, AdoptingTheSameSessionAgainDoesNothing) {
    refresh->setSession(1);
    run(1);
    const QList<bool> before = loading;
    refresh->setSession(1);
    EXPECT_EQ(loads.size(), 1);
    EXPECT_EQ(loading, before);
    // At 61 s a single loop has polled once, at 60 s. A second loop started by the repeated call
    // would have added a third load.
    run(60);
    EXPECT_EQ(loads.size(), 2); // still one poll loop
}

// The limit is 10 s from the start of the last immediate load: a gap of 3 s skips the load but
// still starts polling, while a gap of exactly 10 s loads.
TEST_F(HostedListRefreshTest, ReadoptingSoonAfterTheLastImmediateLoadSkipsIt) {
    refresh->setSession(1);
    run(1);
    refresh->setSession(std::nullopt);
    run(2);
    refresh->setSession(1); // 3 s after the last immediate load
    EXPECT_EQ(loads.size(), 1);
    EXPECT_TRUE(refresh->isPolling());
    run(7);
    refresh->setSession(std::nullopt);
    refresh->setSession(1); // 10 s after it
    EXPECT_EQ(loads.size(), 2);
    EXPECT_FALSE(loads[1].silent);
}

// Hiding the window while the immediate load runs cuts it short; shown
// again within 10 s, the list is loaded again rather than skipped.
TEST_F(HostedListRefreshTest, ALoadCutShortByHidingLoadsAgainWhenShownSoonAfter) {
    loadSeconds = 3;
    refresh->setSession(1);
    run(1);
    ASSERT_EQ(loads.size(), 1);
    refresh->setSession(std::nullopt); // hidden mid-load
    run(1);
    refresh->setSession(1); // 2 s after that load began
    // The first load holds the slot until 3 s, so the new one runs from 3 s to 6 s, which is where
    // this run ends. The first stays stale although session 1 is back, so comparing session ids
    // alone would not be enough.
    run(4);
    ASSERT_EQ(loads.size(), 2);
    EXPECT_FALSE(loads[1].silent);
    EXPECT_FALSE(loads[0].wasCurrentAtEnd) << "the cut-short load publishes nothing";
    EXPECT_TRUE(loads[1].finished);
    EXPECT_TRUE(loads[1].wasCurrentAtEnd);
}

TEST_F(HostedListRefreshTest, ANewSessionAlwaysLoadsAtOnce) {
    refresh->setSession(1);
    run(1);
    current = 2;
    refresh->setSession(2);
    // Only 1 s has passed since the last immediate load, so the 10 s limit holds for the same
    // session only.
    EXPECT_EQ(loads.size(), 2);
}

TEST_F(HostedListRefreshTest, RequestsDuringALoadFoldIntoOneVisibleLoad) {
    refresh->setSession(1);
    refresh->enqueueLoad(true);
    refresh->enqueueLoad(false);
    refresh->enqueueLoad(true);
    ASSERT_TRUE(refresh->queued());
    // One visible request makes the queued load visible, and the silent request after it does not
    // turn it back.
    EXPECT_FALSE(refresh->queued()->silent);
    run(1);
    ASSERT_EQ(loads.size(), 2);
    EXPECT_FALSE(loads[1].silent);
    run(1);
    EXPECT_EQ(loads.size(), 2);
    EXPECT_FALSE(refresh->isLoadInFlight());
    EXPECT_EQ(loading.last(), false);
}

TEST_F(HostedListRefreshTest, SilentRequestsStaySilent) {
    refresh->setSession(1);
    run(1);
    const qsizetype before = loading.size();
    // The slot is free, so this request starts at once and the next one is queued behind it, which
    // gives loads 1 and 2.
    refresh->enqueueLoad(true);
    refresh->enqueueLoad(true);
    run(2);
    EXPECT_EQ(loads.size(), 3);
    EXPECT_TRUE(loads[2].silent);
    EXPECT_EQ(loading.size(), before);
}

// An unforced refresh needs more than 2 s since the last load, and the load from setSession counts
// too. The calls at 0.5 s and 2 s are dropped, the one at 2.01 s loads. Forcing skips this limit
// but not the wait for a running load.
TEST_F(HostedListRefreshTest, RefreshIsThrottledUnlessForced) {
    loadSeconds = 0.1;
    refresh->setSession(1);
    run(0.5);
    refresh->refresh(false); // 0.5 s after the session start's load
    EXPECT_EQ(loads.size(), 1);
    run(1.5);
    refresh->refresh(false); // exactly 2 s after
    EXPECT_EQ(loads.size(), 1);
    run(0.01);
    refresh->refresh(false);
    EXPECT_EQ(loads.size(), 2);
    refresh->refresh(true); // queued behind the running one
    EXPECT_EQ(loads.size(), 2);
    EXPECT_TRUE(refresh->queued());
    run(0.1);
    EXPECT_EQ(loads.size(), 3);
    refresh->refresh(true);
    EXPECT_TRUE(refresh->queued());
}

TEST_F(HostedListRefreshTest, ASessionChangeDuringALoadMakesItStale) {
    refresh->setSession(1);
    ASSERT_EQ(loads.size(), 1);
    EXPECT_TRUE(loads[0].isCurrent());
    current = 2;
    refresh->setSession(2);
    EXPECT_FALSE(loads[0].isCurrent());
    // The false comes from the session change itself, while the old load is still asleep.
    EXPECT_EQ(loading, (QList<bool>{false, true, false}));
    // The new session's load waits for the slot.
    EXPECT_EQ(loads.size(), 1);
    EXPECT_TRUE(refresh->queued());
    run(1);
    EXPECT_TRUE(loads[0].finished);
    EXPECT_FALSE(loads[0].wasCurrentAtEnd);
    ASSERT_EQ(loads.size(), 2);
    EXPECT_TRUE(loads[1].isCurrent());
    // The stale load ended without a "false" of its own.
    EXPECT_EQ(loading, (QList<bool>{false, true, false, true}));
    run(1);
    EXPECT_EQ(loading.last(), false);
}

TEST_F(HostedListRefreshTest, AClosedRegistryStartsNothing) {
    current.reset();
    // The session is remembered even though the registry is closed, but neither polling nor a load
    // begins.
    refresh->setSession(1);
    EXPECT_EQ(refresh->session(), 1);
    EXPECT_FALSE(refresh->isPolling());
    refresh->enqueueLoad(false);
    refresh->refresh(true);
    run(120);
    EXPECT_TRUE(loads.isEmpty());
}

TEST_F(HostedListRefreshTest, SigningOutStopsEverything) {
    refresh->setSession(1);
    run(1);
    refresh->setSession(std::nullopt);
    // Even a forced refresh needs a session, and the 180 s that follow would show any poll loop
    // left over.
    refresh->refresh(true);
    refresh->enqueueLoad(false);
    run(180);
    EXPECT_EQ(loads.size(), 1);
    EXPECT_FALSE(refresh->isPolling());
    EXPECT_EQ(loading.last(), false);
}

TEST_F(HostedListRefreshTest, ARegistrySessionThatMovedOnMakesRequestsStale) {
    refresh->setSession(1);
    run(1);
    current = 2; // the registry reopened; the owner has not told us yet
    refresh->refresh(true);
    // Runs to 61 s, past the poll due at 60 s, so the poll must notice the changed registry
    // session as well as the forced refresh.
    run(60);
    EXPECT_EQ(loads.size(), 1);
}

TEST_F(HostedListRefreshTest, DestroyingTheRefresherEndsItsTasksQuietly) {
    refresh->setSession(1);
    ASSERT_EQ(loads.size(), 1);
    refresh.reset();
    // The recorded function outlives the refresher, so it must still be callable and answer false.
    EXPECT_FALSE(loads[0].isCurrent());
    run(120);
    EXPECT_TRUE(loads[0].finished);
    EXPECT_EQ(loads.size(), 1);
}
