/*
 * Exercises the bookkeeping for nodes that wait for their peer sync, without a network or a timer.
 * An intent marks a waiting node, an owner token says who may poll, and at most one request is
 * pending. The order is beginIntent, claimOwner, makeRequest, takePending, consume and finish, and
 * steps taken out of turn are refused. The round counter is shared by the waiting nodes and
 * returns to zero when the table empties or receives its first intent.
 */
#include "nodes/manage/HostedSyncState.h"

#include <gtest/gtest.h>

using namespace tovi;

namespace {

QSet<QUuid> ids(std::initializer_list<QUuid> list) {
    return QSet<QUuid>(list);
}

// One owned state with node `node` waiting and its request taken.
struct Answered {
    HostedSyncState s;
    QUuid owner;
    HostedSyncState::Request request;
    // Runs the steps up to the taken request, so a test can start at consume or finish. The
    // unchecked dereferences hold because the state is new: nobody owns it, nothing is pending and
    // the node's intent is open.
    explicit Answered(qint64 node = 7, std::optional<QSet<QUuid>> baseline = std::nullopt) {
        s.beginIntent(node, std::move(baseline));
        owner = *s.claimOwner();
        request = *s.makeRequest(node, owner);
        // EXPECT is needed here, as gtest's ASSERT macros return from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(s.takePending(request));
    }
};

} // namespace

TEST(HostedSyncStateTest, BeginningTwiceKeepsTheOpenIntentAndReplacesItsBaselineOnlyWhenOneIsGiven) {
    HostedSyncState s;
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
    const QUuid first = s.beginIntent(7, ids({a}));
    // A missing baseline means "keep what is there", not "clear it"; the intent id stays the same,
    // so a request already made for it still matches.
    EXPECT_EQ(s.beginIntent(7, std::nullopt), first);
    EXPECT_EQ(s.intents[7].baseline, ids({a}));
    EXPECT_EQ(s.beginIntent(7, ids({b})), first);
    EXPECT_EQ(s.intents[7].baseline, ids({b}));
}

TEST(HostedSyncStateTest, OnlyTheFirstIntentOfAnEmptyTableRestartsTheRounds) {
    HostedSyncState s;
    // A count left over from earlier waiting must not shorten the next one. The second node joins
    // a wait in progress and leaves the 5 as it is.
    s.rounds = 12;
    s.beginIntent(3, std::nullopt);
    EXPECT_EQ(s.rounds, 0);
    s.rounds = 5;
    s.beginIntent(7, std::nullopt);
    EXPECT_EQ(s.rounds, 5);
}

TEST(HostedSyncStateTest, OwnershipIsClaimedOnceAndEachClaimIsANewToken) {
    HostedSyncState s;
    const QUuid first = *s.claimOwner();
    EXPECT_FALSE(s.claimOwner());
    // Releasing takes the matching token, so a poller that lost ownership cannot end its
    // successor's.
    EXPECT_FALSE(s.releaseOwner(QUuid::createUuid()));
    EXPECT_TRUE(s.isOwner(first));
    EXPECT_TRUE(s.releaseOwner(first));
    const std::optional<QUuid> second = s.claimOwner();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, first);
}

TEST(HostedSyncStateTest, SixtyRoundsThenNoneAndNoneCountedWhileARequestIsPending) {
    HostedSyncState s;
    s.beginIntent(7, std::nullopt);
    const QUuid owner = *s.claimOwner();
    EXPECT_FALSE(s.startRound(QUuid::createUuid(), 60)) << "not the owner";
    const HostedSyncState::Request r = *s.makeRequest(7, owner);
    // A round refused because of a pending request is not counted, so a slow answer does not use
    // up the limit.
    EXPECT_FALSE(s.startRound(owner, 60));
    EXPECT_EQ(s.rounds, 0);
    s.takePending(r);
    int started = 0;
    // The loop ends at the first refusal. Sixty calls succeed, and the sixty-first leaves the
    // counter at 60.
    while (s.startRound(owner, 60))
        ++started;
    EXPECT_EQ(started, 60);
    EXPECT_EQ(s.rounds, 60);
}

TEST(HostedSyncStateTest, RequestsNeedTheOwnerNoPendingOneAndAnOpenIntent) {
    HostedSyncState s;
    s.beginIntent(7, std::nullopt);
    s.beginIntent(9, std::nullopt);
    const QUuid owner = *s.claimOwner();
    EXPECT_FALSE(s.makeRequest(7, QUuid::createUuid()));
    EXPECT_FALSE(s.makeRequest(8, owner)) << "no intent";
    const HostedSyncState::Request r = *s.makeRequest(7, owner);
    EXPECT_EQ(r.intent, s.intents[7].id);
    EXPECT_FALSE(s.makeRequest(9, owner)) << "one pending at a time";
    ASSERT_TRUE(s.takePending(r));
    ASSERT_TRUE(s.consume(r));
    // The consumed intent still sits in the table until finish, but it no longer allows a request.
    EXPECT_FALSE(s.makeRequest(7, owner)) << "consumed intent";
}

TEST(HostedSyncStateTest, ConsumeNeedsThePendingRequestTakenFirst) {
    HostedSyncState s;
    const QUuid a = QUuid::createUuid();
    s.beginIntent(7, ids({a}));
    const QUuid owner = *s.claimOwner();
    const HostedSyncState::Request r = *s.makeRequest(7, owner);
    // Consuming before the request was taken yields nothing and leaves the baseline in place, as
    // the later successful call shows.
    EXPECT_FALSE(s.consume(r));
    ASSERT_TRUE(s.takePending(r));
    EXPECT_EQ(s.consume(r), ids({a}));
    EXPECT_FALSE(s.intents[7].baseline) << "the baseline is handed out, not kept";
    EXPECT_FALSE(s.consume(r)) << "already consumed";
}

TEST(HostedSyncStateTest, AConsumedIntentIsNoLongerCurrentButItsRequestStaysValid) {
    Answered a;
    const QUuid intent = a.s.intents[7].id;
    // Success is an optional holding an empty set, while failure is an empty optional. Callers
    // must test the optional, not the set.
    EXPECT_EQ(a.s.consume(a.request), QSet<QUuid>()) << "no baseline reads as empty";
    EXPECT_FALSE(a.s.isCurrentIntent(intent, 7));
    EXPECT_TRUE(a.s.isValid(a.request));
    EXPECT_TRUE(a.s.unconsumedIntentIds().isEmpty());
}

TEST(HostedSyncStateTest, FinishLeavesAnIntentThatReplacedTheConsumedOne) {
    Answered a;
    a.s.beginIntent(9, std::nullopt);
    ASSERT_TRUE(a.s.consume(a.request));
    // Beginning again on a consumed intent creates a new id, unlike beginning on an open one.
    const QUuid replacement = a.s.beginIntent(7, std::nullopt);
    EXPECT_NE(replacement, a.request.intent);
    // finish compares intent ids, so the late end of the old request does not remove the new wait
    // for the same node.
    a.s.finish(a.request);
    ASSERT_TRUE(a.s.intents.contains(7));
    EXPECT_EQ(a.s.intents[7].id, replacement);
}

TEST(HostedSyncStateTest, FinishKeepsAnUnsyncedNodeWaiting) {
    Answered a;
    a.s.rounds = 4;
    // Without a consume before it, finish means "not synced yet": the node stays and the count
    // goes on from 4.
    a.s.finish(a.request);
    EXPECT_TRUE(a.s.intents.contains(7));
    EXPECT_EQ(a.s.rounds, 4);
}

TEST(HostedSyncStateTest, RemovingTheLastIntentRestartsTheRoundsAndRemovingOneOfSeveralDoesNot) {
    struct Case {
        const char *name;
        bool secondNode;
        bool throughFinish;
        int roundsAfter;
    };
    for (const Case &c : {Case{"last, finish", false, true, 0}, Case{"last, removed", false, false, 0},
                          Case{"one of two, finish", true, true, 9}, Case{"one of two, removed", true, false, 9}}) {
        Answered a;
        if (c.secondNode)
            a.s.beginIntent(9, std::nullopt);
        a.s.rounds = 9;
        // finish removes an intent only after consume, so this branch needs both calls, whereas
        // removeIntent works directly. Either way the 9 rounds survive while node 9 still waits
        // and drop to 0 when the table is empty.
        if (c.throughFinish) {
            ASSERT_TRUE(a.s.consume(a.request));
            a.s.finish(a.request);
        } else {
            a.s.removeIntent(7);
        }
        EXPECT_FALSE(a.s.intents.contains(7)) << c.name;
        EXPECT_EQ(a.s.rounds, c.roundsAfter) << c.name;
    }
}

TEST(HostedSyncStateTest, RequestsAreEqualOnlyInAllFourFields) {
    HostedSyncState s;
    s.beginIntent(7, std::nullopt);
    const QUuid owner = *s.claimOwner();
    const HostedSyncState::Request r = *s.makeRequest(7, owner);
    HostedSyncState::Request other = r;
    // Changing the id alone is enough to make the requests differ, and a request that does not
    // match must not clear the pending slot.
    other.id = QUuid::createUuid();
    EXPECT_NE(other, r);
    EXPECT_FALSE(s.takePending(other));
    EXPECT_TRUE(s.hasPending()) << "the other request stays pending";
    EXPECT_TRUE(s.takePending(r));
    EXPECT_FALSE(s.hasPending());
}

TEST(HostedSyncStateTest, ARequestOfAFormerOwnerIsTakenButNotValid) {
    HostedSyncState s;
    s.beginIntent(7, std::nullopt);
    const QUuid owner = *s.claimOwner();
    const HostedSyncState::Request r = *s.makeRequest(7, owner);
    s.owner.reset(); // the window was hidden meanwhile
    // The return value is false because the owner is gone, yet the slot is emptied. If it stayed
    // filled, startRound would refuse the next owner for good.
    EXPECT_FALSE(s.takePending(r));
    EXPECT_FALSE(s.hasPending()) << "nothing stays pending";
    EXPECT_FALSE(s.consume(r));
}
