/*
 * Exercises a coordinator that runs coroutine operations one after another and keeps, per profile
 * id, a deletion mark with a counted generation. The queue tests go through the shared instance,
 * step the clock by hand and record the start and end of every operation in a trace. The mark
 * tests build their own coordinator, so no case sees another's marks. There markDeleted hands out
 * a generation that the clean-up calls take back, which is how a current clean-up is told from a
 * stale one. The last test covers the function that takes an id out of a member list.
 */
#include "nodes/manage/HostedSharedCoordinator.h"
#include "support/ToviTest.h"

#include <stdexcept>

using namespace tovi;
using namespace tovi::test;

namespace {

class HostedSharedCoordinatorTest : public ToviTest {};

} // namespace

TEST_F(HostedSharedCoordinatorTest, OperationsTakeTurnsInOrderAndAFailureDoesNotBlockTheQueue) {
    HostedSharedCoordinator &q = HostedSharedCoordinator::shared();
    QStringList trace;
    bool thrown = false;
    // The operation may run long after op has returned, so name, duration and flag are copied into
    // the closure. The trace is held by reference and has to outlive the queue's work.
    auto op = [&](QString name, double seconds, bool fail = false) {
        return [&trace, name, seconds, fail]() -> QCoro::Task<void> {
            trace << name + ">";
            co_await Clock::shared().sleep(seconds);
            trace << "<" + name;
            if (fail)
                throw std::runtime_error("failed");
        };
    };
    // Awaiting enqueue rethrows what the operation threw, here in the caller's coroutine, so the
    // failure reaches the one who asked and not the operations behind it.
    auto run = [&](HostedSharedCoordinator::Operation o) -> QCoro::Task<void> {
        try {
            co_await q.enqueue(std::move(o));
        } catch (const std::runtime_error &) {
            thrown = true;
        }
    };
    // b and c are shorter than a: run side by side, b would end at 0.1 s, before a at 1 s, and the
    // trace would show it. a starts at once, which leaves two waiting.
    auto a = run(op("a", 1, true));
    auto b = run(op("b", 0.1));
    auto c = run(op("c", 0.5));
    EXPECT_EQ(q.waiting(), 2);
    // 40 steps of 0.1 s give 4 s, well over the 1.6 s the three operations need in a row.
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
        // Holds the generation of the latest deletion. It stays 0 where a case has no deletion,
        // which is the value a profile that was never deleted is current at.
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
        // Two conditions stop a clean-up: a restore request makes the deletion no longer current,
        // and a finished clean-up is done although the mark itself stays.
        EXPECT_EQ(q.isDeletionCurrent(id, g) && !q.cleanupFinished.contains(id), c.cleanupMayGoOn) << c.name;
        EXPECT_EQ(q.isCurrent(id, g), !c.stillDeleted) << c.name;
    }
}

// The deferred clean-up runs only for the deletion it was started for.
TEST_F(HostedSharedCoordinatorTest, CleanUpRunsOnlyForTheCurrentDeletion) {
    enum Before { none, deleteAgain, restore, neverDeleted };
    struct Case {
        const char *name;
        Before before;
        bool fails;
        bool ran;
        bool skipped;
        bool stillDeleted;
    };
    const Case cases[] = {
        {"current", none, false, true, false, true},
        {"current, failing", none, true, true, false, true},
        {"deleted again since", deleteAgain, false, false, true, true},
        {"came back meanwhile: released", restore, false, false, true, false},
        {"never deleted", neverDeleted, false, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HostedSharedCoordinator q;
        const QUuid id = QUuid::createUuid();
        const int g = c.before == neverDeleted ? 0 : q.markDeleted(id);
        // The second mark raises the generation to 2 while g stays 1, so the clean-up started for
        // 1 is skipped and the mark of 2 is left alone.
        if (c.before == deleteAgain)
            q.markDeleted(id);
        // No clean-up has ended yet, so the request alone leaves the mark in place. It is the
        // skipped run that lifts it, hence stillDeleted is false.
        if (c.before == restore)
            q.requestRestore(id);
        bool ran = false;
        bool skipped = false;
        // A slot that already holds an error keeps it unless the clean-up throws.
        std::exception_ptr error = std::make_exception_ptr(std::runtime_error("earlier"));
        runTask(q.runCleanupIfCurrent(id, g,
                                      [&ran, fails = c.fails]() -> QCoro::Task<void> {
                                          ran = true;
                                          co_await Clock::shared().sleep(0.1);
                                          if (fails)
                                              throw std::runtime_error("clean-up failed");
                                      },
                                      skipped, error),
                clock());
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(skipped, c.skipped);
        EXPECT_EQ(q.deleted.contains(id), c.stillDeleted);
        // Rethrowing is the way to read an exception_ptr. It needs a non-null pointer, which the
        // earlier error provides even when the clean-up is skipped or succeeds.
        try {
            std::rethrow_exception(error);
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), c.fails ? "clean-up failed" : "earlier");
        }
    }
}

TEST_F(HostedSharedCoordinatorTest, GenerationsCountDeletionsAndStaleCleanUpsChangeNothing) {
    HostedSharedCoordinator q;
    const QUuid id = QUuid::createUuid();
    EXPECT_TRUE(q.isCurrent(id, 0)) << "never deleted";
    EXPECT_EQ(q.markDeleted(id), 1);
    EXPECT_EQ(q.markDeleted(id), 2);
    // Generation 1 was overtaken by 2, so its end is ignored: no finished entry, and the mark
    // stays at 2.
    q.finishCleanup(id, 1, true);
    EXPECT_FALSE(q.cleanupFinished.contains(id));
    EXPECT_EQ(q.deleted.value(id), 2);
    // Restored while the clean-up of 2 runs; its end makes the profile live at 2.
    q.requestRestore(id);
    // Even a clean-up that reports failure releases the profile once a restore is pending.
    q.finishCleanup(id, 2, false);
    EXPECT_FALSE(q.deleted.contains(id));
    EXPECT_TRUE(q.isCurrent(id, 2));
    EXPECT_FALSE(q.isCurrent(id, 1));
    q.markDeleted(id);
    // Logout drops the marks but not the counters, so a later deletion of the same id does not
    // reuse a number that an old clean-up may still hold.
    q.resetForLogout();
    EXPECT_TRUE(q.deleted.isEmpty());
    EXPECT_EQ(q.generation(id), 3) << "generations outlive the session";
}

// A caller that stops waiting neither removes nor cancels its operation.
TEST_F(HostedSharedCoordinatorTest, AnOperationWhoseCallerLeftStillRunsInTurn) {
    HostedSharedCoordinator &q = HostedSharedCoordinator::shared();
    QStringList trace;
    auto op = [&trace](QString name) {
        return [&trace, name]() -> QCoro::Task<void> {
            trace << name + ">";
            co_await Clock::shared().sleep(0.5);
            trace << "<" + name;
        };
    };
    auto a = q.enqueue(op("a"));
    { auto b = q.enqueue(op("b")); } // the caller's task is dropped at once
    auto c = q.enqueue(op("c"));
    // 3 s against the 1.5 s needed. If dropping the task had cancelled b, its two entries would be
    // missing from the trace.
    for (int i = 0; i < 30; ++i) {
        advance(0.1);
        settle();
    }
    EXPECT_EQ(trace, (QStringList{"a>", "<a", "b>", "<b", "c>", "<c"}));
}

// The order of the others is kept: {a, c, a, b} without a gives {c, b}. The list is filled only
// for remaining, and an empty input counts as notMember, not as lastMember.
TEST(HostedMembersRemoving, DropsEveryCopyAndSaysWhatIsLeft) {
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid(), c = QUuid::createUuid();
    using Kind = HostedMembersRemoval::Kind;
    struct Case {
        const char *name;
        QList<QUuid> members;
        HostedMembersRemoval expected;
    };
    const Case cases[] = {
        {"only member", {a}, {Kind::lastMember, {}}},
        {"only member twice", {a, a}, {Kind::lastMember, {}}},
        {"not a member", {b, c}, {Kind::notMember, {}}},
        {"empty list", {}, {Kind::notMember, {}}},
        {"in the middle", {b, a, c}, {Kind::remaining, {b, c}}},
        {"several copies", {a, c, a, b}, {Kind::remaining, {c, b}}},
    };
    for (const Case &t : cases)
        EXPECT_EQ(hostedMembersRemoving(a, t.members), t.expected) << t.name;
}
