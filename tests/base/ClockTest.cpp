/*
 * Exercises timers, coroutine sleeps and cancellation tokens. The ClockTest cases run on the
 * fixture's clock, whose time is moved by advance(), so due times can be checked exactly without
 * waiting for them. The QtClockTest cases use a QtClock and run a QEventLoop so that its timers
 * can fire. Cancellation is tested both by itself and through sleeps, where it surfaces as a
 * CancellationError thrown out of the co_await.
 */
#include "base/Cancellation.h"
#include "base/Clock.h"
#include "base/Shared.h"
#include "support/ToviTest.h"

#include <QEventLoop>
#include <QObject>
#include <QTimer>

using namespace tovi;
using tovi::test::ToviTest;

class ClockTest : public ToviTest {};

TEST_F(ClockTest, TimersFireInDueOrderAtTheirDueTime) {
    QStringList order;
    QList<double> at;
    // Armed first but due last, so the order must come from the due times. The two timers due at 1
    // share a due time and must fire in the order they were armed.
    clock().after(3, [&] { order << "c"; at << clock().monotonicSeconds(); });
    clock().after(1, [&] { order << "a"; at << clock().monotonicSeconds(); });
    clock().after(1, [&] { order << "b"; at << clock().monotonicSeconds(); });
    const double start = clock().monotonicSeconds();
    advance(2.5);
    EXPECT_EQ(order, (QStringList{"a", "b"}));
    advance(1);
    EXPECT_EQ(order, (QStringList{"a", "b", "c"}));
    EXPECT_DOUBLE_EQ(at[0] - start, 1);
    // The second advance ends at 3.5, yet the callback must have read 3: a timer sees its own due
    // time, not the end of the advance that passed it.
    EXPECT_DOUBLE_EQ(at[2] - start, 3);
    EXPECT_DOUBLE_EQ(clock().monotonicSeconds() - start, 3.5);
}

TEST_F(ClockTest, RepeatingTimerRunsSixtyRoundsAtTenSeconds) {
    int rounds = 0;
    // Declared ahead of the assignment because the closure captures it by reference to cancel the
    // timer from inside its own callback.
    TimerHandle t;
    t = clock().every(10, [&] {
        if (++rounds == 60)
            t.cancel();
    });
    // Time enough for 100 rounds; the cancel in the 60th, at 600 seconds, must hold back the other
    // 40.
    advance(10 * 100);
    EXPECT_EQ(rounds, 60);
    EXPECT_FALSE(t.isActive());
    EXPECT_EQ(clock().pendingTimers(), 0);
}

TEST_F(ClockTest, CancelledTimerNeverFires) {
    bool fired = false;
    auto t = clock().after(5, [&] { fired = true; });
    t.cancel();
    advance(10);
    EXPECT_FALSE(fired);
}

TEST_F(ClockTest, TimerWithDestroyedContextIsSkipped) {
    bool fired = false;
    auto *ctx = new QObject;
    // The third argument ties the timer to ctx, which is deleted before the due time.
    clock().after(1, [&] { fired = true; }, ctx);
    delete ctx;
    advance(2);
    EXPECT_FALSE(fired);
}

// A timer's closure may hold what holds its own handle (a request waiting
// for its answer or its time-out): once fired, the closure is let go.
TEST_F(ClockTest, AFiredOneShotLetsItsClosureGo) {
    auto held = std::make_shared<TimerHandle>();
    std::weak_ptr<TimerHandle> watch = held;
    int fired = 0;
    *held = clock().after(1, [held, &fired] { ++fired; });
    // Leaves the closure's copy as the only strong reference, so watch expires exactly when the
    // closure is destroyed.
    held.reset();
    ASSERT_FALSE(watch.expired());
    advance(1);
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(watch.expired()) << "the fired timer still holds its closure";
}

TEST_F(ClockTest, WallClockMovesWithVirtualTime) {
    const QDateTime before = clock().now();
    advance(30);
    EXPECT_EQ(before.msecsTo(clock().now()), 30000);
}

namespace {
QCoro::Task<int> sleepThenReturn(Clock &c, double s, CancellationToken tok) {
    co_await c.sleep(s, tok);
    co_return 7;
}
} // namespace

TEST_F(ClockTest, SleepResumesAfterVirtualTime) {
    bool done = false;
    auto task = [&]() -> QCoro::Task<void> {
        co_await sleepThenReturn(clock(), 30, {});
        done = true;
    }();
    // Just short of the 30 second sleep; the next 0.1 reaches it.
    advance(29.9);
    EXPECT_FALSE(done);
    advance(0.1);
    EXPECT_TRUE(done);
}

TEST_F(ClockTest, CancelledSleepThrowsCancellationError) {
    CancellationSource src;
    bool cancelled = false;
    auto task = [&]() -> QCoro::Task<void> {
        try {
            co_await sleepThenReturn(clock(), 30, src.token());
        } catch (const CancellationError &) {
            cancelled = true;
        }
    }();
    advance(5);
    src.cancel();
    settle();
    EXPECT_TRUE(cancelled);
    // A cancelled sleep must take its timer with it, though 25 of its 30 seconds were left.
    EXPECT_EQ(clock().pendingTimers(), 0);
}

TEST_F(ClockTest, SleepOnCancelledTokenThrowsAtOnce) {
    CancellationSource src;
    src.cancel();
    // The token is cancelled before the sleep begins, so the exception has to come without the
    // clock reaching 1 second.
    EXPECT_THROW(tovi::test::runTask(sleepThenReturn(clock(), 1, src.token()), clock()), CancellationError);
}

// Time-outs armed and forgotten (a connection's, a shutdown's backstop) must
// still come on the real clock.
TEST(QtClockTest, AOneShotTimerFiresAfterItsHandleIsGone) {
    QtClock c;
    QEventLoop loop;
    bool fired = false;
    c.after(0.01, [&] {
        fired = true;
        loop.quit();
    });
    // Bounds the wait: if the timer never fired, the loop would end here after 30 seconds and the
    // check would fail instead of hanging.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_TRUE(fired);
}

TEST(QtClockTest, AFiredOneShotLetsItsClosureGo) {
    QtClock c;
    QEventLoop loop;
    auto held = std::make_shared<TimerHandle>();
    std::weak_ptr<TimerHandle> watch = held;
    *held = c.after(0.01, [held, &loop] { loop.quit(); });
    held.reset();
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_TRUE(watch.expired()) << "the fired timer still holds its closure";
}

TEST(QtClockTest, MonotonicSecondsNeverGoBack) {
    QtClock c;
    double a = c.monotonicSeconds();
    double b = c.monotonicSeconds();
    // Equal readings are allowed, since two calls in a row may fall on the same tick.
    EXPECT_LE(a, b);
    EXPECT_GT(a, 0);
}

TEST(CancellationTest, CallbackRunsOnceAndRegistrationCanBeDropped) {
    CancellationSource src;
    int a = 0, b = 0;
    auto ra = src.token().onCancel([&] { ++a; });
    {
        // The registration ends with this scope, before the cancel, so b stays 0; ra lives on and
        // is called.
        auto rb = src.token().onCancel([&] { ++b; });
    }
    src.cancel();
    src.cancel();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0);
    int late = 0;
    // The token is already cancelled, so the callback runs during the registration itself.
    auto rl = src.token().onCancel([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST_F(ClockTest, ArmedTimersShowIntervalAndTolerance) {
    auto poll = clock().every(60, [] {}, nullptr, 6);
    auto once = clock().after(5, [] {});
    const auto armed = clock().armedTimers();
    ASSERT_EQ(armed.size(), 2);
    // The list is sorted by due time: the one-shot due in 5 comes before the poll armed ahead of
    // it.
    EXPECT_DOUBLE_EQ(armed[0].dueIn, 5);
    EXPECT_EQ(armed[0].interval, 0);
    EXPECT_EQ(armed[0].tolerance, 0);
    EXPECT_DOUBLE_EQ(armed[1].dueIn, 60);
    EXPECT_EQ(armed[1].interval, 60);
    EXPECT_EQ(armed[1].tolerance, 6);
    advance(61);
    ASSERT_EQ(clock().armedTimers().size(), 1);
    // At 61 the one-shot is gone and the poll has fired at 60 and is due again at 120, hence 59.
    EXPECT_DOUBLE_EQ(clock().armedTimers().first().dueIn, 59);
    EXPECT_EQ(clock().armedTimers().first().tolerance, 6); // kept across firings
    poll.cancel();
    once.cancel();
}
