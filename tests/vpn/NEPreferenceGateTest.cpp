/*
 * Checks how the gate decides whether a connect may still go on and whether a save may be written.
 * A lease holds the session and profile generations of the moment it was taken, and is current
 * only while both still match and no block or freeze applies. Saves of scripted items run as
 * coroutines on a manual clock, so a test can change the gate in the middle of one and then look
 * at its result, the in-flight count and the waiters. The timeout ledger outdates old timers with
 * per-profile generations of its own.
 */
#include "VpnGateTestSupport.h"

#include "base/Cancellation.h"
#include "platform/tunnel/TunnelProtocol.h"
#include "support/ToviTest.h"
#include "vpn/ConnTimeoutLedger.h"
#include "vpn/NEPreferenceGate.h"

#include <limits>

using namespace tovi;
using namespace tovi::test;

namespace {

const QUuid profileA = QUuid::fromString(QStringLiteral("{11111111-1111-4111-8111-111111111111}"));
const QUuid profileB = QUuid::fromString(QStringLiteral("{22222222-2222-4222-8222-222222222222}"));

// The tests count on a gate whose generations start at 0 and which holds no block, freeze or save.
class NEPreferenceGateTest : public ToviTest {
protected:
    NEPreferenceGate &gate() { return NEPreferenceGate::shared(); }
    // `latency` is the time a save takes on the manual clock. With 0, settle() is enough to finish
    // it; otherwise the test has to advance the clock.
    std::shared_ptr<ScriptedItem> item(double latency = 0) {
        auto i = std::make_shared<ScriptedItem>();
        i->latency = latency;
        return i;
    }
};

} // namespace

// ---- lease validity

TEST_F(NEPreferenceGateTest, FreshLeaseOfUntouchedProfileIsCurrent) {
    // Built by hand to show that a profile without an entry reads as generation 0, and that asking
    // about it creates no entry.
    const ConnectLease lease{0, profileA, 0};
    EXPECT_TRUE(gate().isCurrent(lease));
    EXPECT_FALSE(gate().profileGens().contains(profileA));
}

TEST_F(NEPreferenceGateTest, TakingALeaseMakesEarlierLeasesOfThatProfileStale) {
    const ConnectLease first = gate().takeLease(profileA);
    const ConnectLease other = gate().takeLease(profileB);
    EXPECT_EQ(first.profileGen, 1u);
    EXPECT_TRUE(gate().isCurrent(first));

    // Profile A moves from generation 1 to 2, so the first lease with its 1 no longer matches.
    // Profile B stays at 1 and keeps its lease.
    const ConnectLease second = gate().takeLease(profileA);
    EXPECT_FALSE(gate().isCurrent(first));
    EXPECT_TRUE(gate().isCurrent(second));
    EXPECT_TRUE(gate().isCurrent(other));
}

TEST_F(NEPreferenceGateTest, LeaseIsStaleWhileAnyBlockOrFreezeHolds) {
    struct Case {
        const char *name;
        std::function<void(NEPreferenceGate &)> hold;
        std::function<void(NEPreferenceGate &)> release;
    };
    // Each row pairs a hold with its exact undo, so the same lease can be checked during the hold
    // and after it.
    const std::vector<Case> cases{
        {"connects blocked", [](auto &g) { g.connectsBlocked = true; }, [](auto &g) { g.connectsBlocked = false; }},
        {"all frozen", [](auto &g) { g.isFrozen = true; }, [](auto &g) { g.isFrozen = false; }},
        {"profile frozen", [](auto &g) { g.freeze(profileA); }, [](auto &g) { g.unfreeze(profileA); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ConnectLease lease = gate().takeLease(profileA);
        c.hold(gate());
        EXPECT_FALSE(gate().isCurrent(lease));
        c.release(gate());
        EXPECT_TRUE(gate().isCurrent(lease)); // these holds move no generation
    }
    // A connect block of the profile ends with an invalidation.
    const ConnectLease lease = gate().takeLease(profileA);
    gate().blockConnects(profileA);
    EXPECT_FALSE(gate().isCurrent(lease));
    // The three rounds above took generations 1 to 3, so this lease has 4. Unblocking moves the
    // profile to 5, and the lease stays stale although nothing blocks it any more.
    gate().unblockConnects(profileA);
    EXPECT_FALSE(gate().isCurrent(lease));
}

TEST_F(NEPreferenceGateTest, LeaseFromBeforeALogoutNeverHoldsAgain) {
    const ConnectLease lease = gate().takeLease(profileA);
    gate().connectsBlocked = true;
    // The profile generation has not moved, so the session number alone keeps the old lease out
    // once connects are allowed again.
    ++gate().sessionGen;
    gate().connectsBlocked = false;
    EXPECT_FALSE(gate().isCurrent(lease));
    EXPECT_TRUE(gate().isCurrent(gate().takeLease(profileA)));
}

TEST_F(NEPreferenceGateTest, GenerationsWrapAround) {
    gate().sessionGen = std::numeric_limits<quint64>::max();
    const ConnectLease before = gate().takeLease(profileA);
    // Unsigned overflow is well defined: the largest value plus one is 0. Leases must therefore be
    // compared for equality; an ordering test would take the old lease for the newer one.
    ++gate().sessionGen;
    EXPECT_EQ(gate().sessionGen, 0u);
    EXPECT_FALSE(gate().isCurrent(before));
    const ConnectLease after = gate().takeLease(profileA);
    EXPECT_EQ(after.sessionGen, 0u);
    EXPECT_TRUE(gate().isCurrent(after));

    ConnTimeoutLedger ledger;
    ledger.generations[profileA] = std::numeric_limits<quint64>::max();
    // begin() advances first and returns the new value, here 0. That makes 0 an ordinary
    // generation, not a mark for "no timer".
    EXPECT_EQ(ledger.begin(profileA), 0u);
    EXPECT_TRUE(ledger.isCurrent(profileA, 0));
}

// ---- counted blocks and freezes

TEST_F(NEPreferenceGateTest, BlocksAndFreezesAreCounted) {
    // Two blocks need two unblocks: the count goes from 2 to 1, and then the entry disappears.
    gate().blockConnects(profileA);
    gate().blockConnects(profileA);
    gate().unblockConnects(profileA);
    EXPECT_EQ(gate().connectBlockedProfiles().value(profileA), 1);
    gate().unblockConnects(profileA);
    EXPECT_FALSE(gate().connectBlockedProfiles().contains(profileA)); // removed, never stored as 0

    gate().freeze(profileA);
    gate().freeze(profileA);
    gate().unfreeze(profileA);
    EXPECT_EQ(gate().frozenProfiles().value(profileA), 1);
    gate().unfreeze(profileA);
    EXPECT_FALSE(gate().frozenProfiles().contains(profileA));
    // If the surplus call stored -1, the next freeze would only bring the count back to 0 and have
    // no effect.
    gate().unfreeze(profileA); // not frozen: nothing happens
    EXPECT_FALSE(gate().frozenProfiles().contains(profileA));
}

TEST_F(NEPreferenceGateTest, UnblockInvalidatesOnlyABlockedProfile) {
    // Without a block there is nothing to end, so leases of the profile stay valid and the
    // generation remains 0.
    gate().unblockConnects(profileA);
    EXPECT_EQ(gate().profileGen(profileA), 0u);

    // The count is 2 and one unblock leaves 1. The generation advances with that unblock, without
    // waiting for the last one.
    gate().blockConnects(profileA);
    gate().blockConnects(profileA);
    gate().unblockConnects(profileA);
    EXPECT_EQ(gate().profileGen(profileA), 1u); // still blocked, yet advanced
    EXPECT_TRUE(gate().connectBlockedProfiles().contains(profileA));
}

// ---- saves

TEST_F(NEPreferenceGateTest, SaveWithCurrentLeaseWrites) {
    auto i = item(1);
    const ConnectLease lease = gate().takeLease(profileA);
    auto run = launch(gate().save(i, lease));
    // The task runs up to its first suspension at once, so the save is counted before the clock
    // moves.
    EXPECT_EQ(gate().inFlightSaves(), 1);
    advance(1);
    EXPECT_TRUE(run->succeeded());
    EXPECT_EQ(i->savesDone, 1);
    EXPECT_EQ(gate().inFlightSaves(), 0);
}

TEST_F(NEPreferenceGateTest, SaveWithStaleLeaseWritesNothing) {
    auto i = item();
    const ConnectLease lease = gate().takeLease(profileA);
    // The lease goes stale before the save begins, so the item is never asked to write.
    gate().invalidate(profileA);
    auto run = launch(gate().save(i, lease));
    settle();
    EXPECT_TRUE(run->failedWith<CancellationError>());
    EXPECT_EQ(i->saves, 0);
    EXPECT_EQ(gate().inFlightSaves(), 0);
}

TEST_F(NEPreferenceGateTest, LeaseLostDuringTheSaveReportsAbandonedButKeepsTheWrite) {
    auto i = item(2);
    const ConnectLease lease = gate().takeLease(profileA);
    // The write takes two seconds and the lease is lost after one. A write under way cannot be
    // called back, so it completes, and the lease is checked again afterwards to tell the caller
    // that its connect was superseded.
    auto run = launch(gate().save(i, lease));
    auto waiter = launch(gate().waitUntilIdle());
    advance(1);
    gate().takeLease(profileA); // a newer connect of the same profile
    advance(1);
    settle();
    EXPECT_TRUE(run->failedWith<CancellationError>());
    EXPECT_EQ(i->savesDone, 1);
    // An abandoned save has to release its count as well, or the waiter would hang.
    EXPECT_TRUE(waiter->done);
    EXPECT_EQ(gate().inFlightSaves(), 0);
}

TEST_F(NEPreferenceGateTest, FailedSavePassesItsErrorAndEndsTheCount) {
    auto i = item(1);
    i->saveError = vpnerr::make(vpnerr::serviceUnavailable, QStringLiteral("tunnel service stopped"));
    const ConnectLease lease = gate().takeLease(profileA);
    auto withLease = launch(gate().save(i, lease));
    auto forProfile = launch(gate().save(i, profileB));
    auto waiter = launch(gate().waitUntilIdle());
    // Both forms of save, with a lease and with just a profile id, share one in-flight count.
    EXPECT_EQ(gate().inFlightSaves(), 2);
    advance(1);
    settle();
    ASSERT_TRUE(withLease->failedWith<Error>());
    ASSERT_TRUE(forProfile->failedWith<Error>());
    try {
        // The task keeps its error as an exception pointer, and rethrowing is the way to read the
        // code inside.
        std::rethrow_exception(withLease->error);
    } catch (const Error &e) {
        EXPECT_EQ(e.code(), vpnerr::serviceUnavailable);
    }
    EXPECT_EQ(gate().inFlightSaves(), 0);
    EXPECT_TRUE(waiter->done);

    // Once the service is back, the next save works.
    i->saveError.reset();
    auto again = launch(gate().save(i, gate().takeLease(profileA)));
    advance(1);
    EXPECT_TRUE(again->succeeded());
}

TEST_F(NEPreferenceGateTest, ProfileSaveIgnoresConnectBlocksButNotFreezes) {
    auto i = item();
    gate().connectsBlocked = true;
    gate().blockConnects(profileA);
    // Moving the session would end any lease, but a save by profile id carries no generation to
    // compare.
    ++gate().sessionGen;
    auto blocked = launch(gate().save(i, profileA));
    settle();
    EXPECT_TRUE(blocked->succeeded());

    gate().freeze(profileA);
    auto profileFrozen = launch(gate().save(i, profileA));
    auto otherProfile = launch(gate().save(i, profileB));
    settle();
    EXPECT_TRUE(profileFrozen->failedWith<CancellationError>());
    EXPECT_TRUE(otherProfile->succeeded());

    gate().isFrozen = true;
    auto allFrozen = launch(gate().save(i, profileB));
    settle();
    EXPECT_TRUE(allFrozen->failedWith<CancellationError>());
    // The two writes are `blocked` and `otherProfile`; both refused saves ended before reaching
    // the item.
    EXPECT_EQ(i->saves, 2);
    EXPECT_EQ(gate().inFlightSaves(), 0);
}

// ---- waiting until idle

TEST_F(NEPreferenceGateTest, WaitUntilIdleReturnsAtOnceWithoutSaves) {
    auto waiter = launch(gate().waitUntilIdle());
    EXPECT_TRUE(waiter->done); // did not suspend
}

TEST_F(NEPreferenceGateTest, WaitersResumeInOrderWhenTheLastSaveEnds) {
    auto slow = item(3);
    auto fast = item(1);
    // Both saves start together: the fast one ends at second 1, the slow one at second 3. Waiters
    // may resume only after the second of these.
    launch(gate().save(slow, profileA));
    launch(gate().save(fast, profileB));
    QList<int> order;
    // The coroutines hold references to the gate and to `order`, which is fine as they finish
    // before the test returns. The lambda captures nothing, because its object is gone after the
    // call.
    for (int n = 1; n <= 3; ++n)
        [](NEPreferenceGate &g, QList<int> &out, int tag) -> QCoro::Task<void> {
            co_await g.waitUntilIdle();
            out << tag;
        }(gate(), order, n);
    EXPECT_EQ(gate().idleWaiterCount(), 3);
    advance(1);
    EXPECT_TRUE(order.isEmpty()); // one save still in flight
    advance(2);
    settle();
    EXPECT_EQ(order, (QList<int>{1, 2, 3}));
    EXPECT_EQ(gate().idleWaiterCount(), 0);
}

TEST_F(NEPreferenceGateTest, SaveStartedAfterTheCountReachedZeroIsNotWaitedFor) {
    auto first = item(1);
    auto later = item(5);
    // The next save starts in the same turn in which the first one ends,
    // before the waiter had its turn.
    [](NEPreferenceGate &g, std::shared_ptr<ScriptedItem> a, std::shared_ptr<ScriptedItem> b) -> QCoro::Task<void> {
        co_await g.save(a, profileA);
        launch(g.save(b, profileA));
    }(gate(), first, later);
    auto waiter = launch(gate().waitUntilIdle());
    advance(1);
    settle();
    // By now the count is back at 1. The waiter was released when it reached 0 and does not check
    // again, otherwise a steady flow of saves could hold it up forever.
    EXPECT_TRUE(waiter->done);
    EXPECT_EQ(later->saves, 1);
    EXPECT_EQ(gate().inFlightSaves(), 1);
    // The second save started at second 1 and needs five more; this lets it finish inside the
    // test.
    advance(5);
}

// ---- timeout ledger

TEST_F(NEPreferenceGateTest, TimeoutLedgerSupersedesOlderTimers) {
    ConnTimeoutLedger ledger;
    EXPECT_EQ(ledger.generation(profileA), 0u);
    // A timer keeps the number it got from begin() and asks isCurrent() when it fires. Cancelling
    // or starting again makes that number outdated, so an old timer can tell that it no longer
    // counts.
    const quint64 armed = ledger.begin(profileA);
    EXPECT_EQ(armed, 1u);
    EXPECT_TRUE(ledger.isCurrent(profileA, armed));
    ledger.cancel(profileA);
    EXPECT_FALSE(ledger.isCurrent(profileA, armed));

    const quint64 next = ledger.begin(profileA);
    const quint64 newest = ledger.begin(profileA);
    EXPECT_FALSE(ledger.isCurrent(profileA, next));
    EXPECT_TRUE(ledger.isCurrent(profileA, newest));
    // Profile A has been through several generations by now, while B still begins at 1.
    EXPECT_EQ(ledger.begin(profileB), 1u); // keys are independent
}
