#include "nodes/manage/HostedSharedCoordinator.h"
#include "support/ToviTest.h"

using namespace tovi;
using namespace tovi::test;

namespace {

class HostedSharedCoordinatorTest : public ToviTest {};

} // namespace

TEST_F(HostedSharedCoordinatorTest, OperationsTakeTurnsInOrderAndAFailureDoesNotBlockTheQueue) {
    HostedSharedCoordinator &q = HostedSharedCoordinator::shared();
    QStringList trace;
    bool thrown = false;
    auto op = [&](QString name, double seconds, bool fail = false) {
        return [&trace, name, seconds, fail]() -> QCoro::Task<void> {
            trace << name + ">";
            co_await Clock::shared().sleep(seconds);
            trace << "<" + name;
            if (fail)
                throw std::runtime_error("failed");
        };
    };
    auto run = [&](HostedSharedCoordinator::Operation o) -> QCoro::Task<void> {
        try {
            co_await q.enqueue(std::move(o));
        } catch (const std::runtime_error &) {
            thrown = true;
        }
    };
    auto a = run(op("a", 1, true));
    auto b = run(op("b", 0.1));
    auto c = run(op("c", 0.5));
    EXPECT_EQ(q.waiting(), 2);
    for (int i = 0; i < 40; ++i) {
        advance(0.1);
        settle();
    }
    EXPECT_EQ(trace, (QStringList{"a>", "<a", "b>", "<b", "c>", "<c"}));
    EXPECT_TRUE(thrown);
    EXPECT_FALSE(q.isBusy());
}
