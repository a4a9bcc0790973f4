#include "base/SignalWait.h"
#include "support/ToviTest.h"

#include <QDeadlineTimer>
#include <QObject>
#include <functional>
#include <optional>

using namespace tovi;
using tovi::test::ToviTest;

namespace {

class SignalWaitTest : public ToviTest {};

// Runs the event loop until `done`, or a generous deadline for a broken build.
void spinUntil(const std::function<bool()> &done) {
    QDeadlineTimer deadline(30000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

} // namespace

TEST_F(SignalWaitTest, EndsWithTheSignalOrAtTheTimeOut) {
    struct Case {
        const char *name;
        double emitAt; // negative: never
        bool withSender;
        bool arrived;
        double endsAt;
    };
    const Case cases[] = {
        {"the signal before the time-out", 1, true, true, 1},
        {"no signal", -1, true, false, 5},
        {"the signal after the time-out", 6, true, false, 5},
        {"no sender", -1, false, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QObject sender;
        std::optional<bool> result;
        double endedAt = -1;
        const double start = clock().monotonicSeconds();
        auto waiter = [&]() -> QCoro::Task<void> {
            result = co_await waitForSignal(c.withSender ? &sender : nullptr, &QObject::objectNameChanged, 5, clock());
            endedAt = clock().monotonicSeconds() - start;
        };
        bool resumedInsideEmission = false;
        if (c.emitAt >= 0)
            clock().after(c.emitAt, [&] {
                sender.setObjectName(QStringLiteral("now"));
                resumedInsideEmission = c.arrived && result.has_value();
            });
        auto task = waiter();
        advance(10);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, c.arrived);
        EXPECT_DOUBLE_EQ(endedAt, c.endsAt);
        // The waiter may delete the sender once resumed.
        EXPECT_FALSE(resumedInsideEmission);
    }
}

// What a held-up event loop does: the signal is emitted in the same pass as
// the time-out fires, before it, and its delivery is still queued when the
// waiter has moved on to its next wait.
TEST_F(SignalWaitTest, ADeliveryQueuedWhenTheTimeOutWinsReachesNothing) {
    QObject sender;
    std::optional<bool> first;
    std::optional<bool> second;
    int resumed = 0;
    auto waiter = [&]() -> QCoro::Task<void> {
        first = co_await waitForSignal(&sender, &QObject::objectNameChanged, 0, Clock::realTime());
        ++resumed;
        second = co_await waitForSignal(&sender, &QObject::objectNameChanged, 3600, Clock::realTime());
        ++resumed;
    };
    // Armed before the wait's time-out, and due with it.
    const TimerHandle emitter = Clock::realTime().after(0, [&] { sender.setObjectName(QStringLiteral("late")); });
    auto task = waiter();
    spinUntil([&] { return first.has_value(); });
    ASSERT_TRUE(first);
    ASSERT_FALSE(*first) << "the time-out was to win";

    // Posted after the late delivery, so run after it.
    bool drained = false;
    QObject context;
    QMetaObject::invokeMethod(&context, [&] { drained = true; }, Qt::QueuedConnection);
    spinUntil([&] { return drained; });
    EXPECT_EQ(resumed, 1);
    EXPECT_FALSE(second) << "the next wait ended early";

    sender.setObjectName(QStringLiteral("now"));
    spinUntil([&] { return second.has_value(); });
    ASSERT_TRUE(second);
    EXPECT_TRUE(*second);
    EXPECT_EQ(resumed, 2);
}
