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

// Deletion marks: what each sequence of deletion, clean-up end and restore
// leaves behind.
TEST_F(HostedSharedCoordinatorTest, DeletionMarksFollowDeletionsCleanUpsAndRestores) {
    enum Step { del, finishOk, restore, releaseStopped };
    struct Case {
        const char *name;
        QList<Step> steps;
        bool stillDeleted;
        bool restorePending;
        bool cleanupMayGoOn; // for the latest deletion
    };
    const QList<Case> cases = {
        {"deleted", {del}, true, false, true},
        {"clean-up finished", {del, finishOk}, true, false, false},
        {"restored after its clean-up finished", {del, finishOk, restore}, false, false, false},
        {"restored while its clean-up runs", {del, restore}, true, true, false},
        {"that clean-up ends", {del, restore, finishOk}, false, false, false},
        {"that clean-up stops", {del, restore, releaseStopped}, false, false, false},
        {"deleted again after a restore request", {del, restore, del}, true, false, true},
        {"restore of a live profile", {restore}, false, false, false},
    };
    for (const Case &c : cases) {
        HostedSharedCoordinator q;
        const QUuid id = QUuid::createUuid();
        int g = 0;
        for (Step s : c.steps) {
            switch (s) {
            case del: g = q.markDeleted(id); break;
            case finishOk: q.finishCleanup(id, g, true); break;
            case restore: q.requestRestore(id); break;
            case releaseStopped: q.releaseRestored(id, g); break;
            }
        }
        EXPECT_EQ(q.deleted.contains(id), c.stillDeleted) << c.name;
        EXPECT_EQ(q.restoreRequested.contains(id), c.restorePending) << c.name;
        EXPECT_EQ(q.isDeletionCurrent(id, g) && !q.cleanupFinished.contains(id), c.cleanupMayGoOn) << c.name;
        EXPECT_EQ(q.isCurrent(id, g), !c.stillDeleted) << c.name;
    }
}
