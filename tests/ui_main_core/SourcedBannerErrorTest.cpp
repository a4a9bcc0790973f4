/*
 * Checks which failures a banner shows when operations finish in a different order than they
 * started. An operation takes a generation when it starts, and its later success or failure is
 * judged by that number against others of the same source. The tests issue some generations,
 * record results out of order and look at the message, its source and its generation. The last one
 * uses hosted sources, which are compared by the values they carry.
 */
#include "nodes/HostedErrorSource.h"
#include "ui/main/MainErrorSource.h"
#include "ui/main/SourcedBannerError.h"

#include <gtest/gtest.h>

namespace tovi {
namespace {

using Banner = SourcedBannerError<MainErrorSource>;
// The tests need only two sources that differ; which ones they are does not matter.
constexpr auto A = MainErrorSource::wireGuard;
constexpr auto B = MainErrorSource::openVPN;

// Issues generations up to `n`, as operations starting would.
Banner issued(qint64 n) {
    Banner b;
    while (b.lastIssuedGen < n)
        b.nextGeneration();
    return b;
}

TEST(SourcedBannerErrorTest, FailureOlderThanASuccessOfItsSourceIsDropped) {
    struct Case {
        qint64 failureGen;
        bool shown;
    };
    // With a success at 5, a failure from 4 is dropped, while 5 and 6 are shown: an equal
    // generation does not count as older.
    for (const Case c : {Case{4, false}, Case{5, true}, Case{6, true}}) {
        Banner b = issued(6);
        b.recordSuccess(A, 5);
        b.record(QStringLiteral("late"), A, c.failureGen);
        EXPECT_EQ(b.message.has_value(), c.shown) << c.failureGen;
    }
}

TEST(SourcedBannerErrorTest, SuccessRemovesOnlyOlderMessagesOfItsOwnSource) {
    struct Case {
        MainErrorSource source;
        qint64 messageGen;
        bool remains;
    };
    // A success of A at 7 clears A's message from 6 but not from 7 or 8. B's message from 6 stays,
    // as the success is not its own.
    for (const Case c : {Case{A, 6, false}, Case{A, 7, true}, Case{A, 8, true}, Case{B, 6, true}}) {
        Banner b = issued(8);
        b.record(QStringLiteral("m"), c.source, c.messageGen);
        b.recordSuccess(A, 7);
        EXPECT_EQ(b.message.has_value(), c.remains) << int(c.source) << " " << c.messageGen;
        if (!c.remains) {
            EXPECT_FALSE(b.source);
            EXPECT_EQ(b.messageGen, 0);
        }
    }
}

TEST(SourcedBannerErrorTest, ResetVoidsEverythingIssuedSoFarAndForgetsSuccesses) {
    Banner b = issued(9);
    b.recordSuccess(A, 9);
    b.record(QStringLiteral("shown"), B, 3);
    b.reset();
    EXPECT_FALSE(b.message);
    for (qint64 g = 1; g <= 9; ++g) {
        b.record(QStringLiteral("old"), B, g);
        EXPECT_FALSE(b.message) << g;
    }
    // Reset does not rewind the counter. The next number is 10, just above the voided range of 1
    // to 9, so new operations are heard again.
    EXPECT_EQ(b.nextGeneration(), 10);
    b.record(QStringLiteral("new"), A, 10); // A's success at 9 no longer blocks
    EXPECT_EQ(b.message, QStringLiteral("new"));
}

TEST(SourcedBannerErrorTest, ClearKeepsCountersSoAnOlderFailureCanStillAppear) {
    Banner b = issued(5);
    b.record(QStringLiteral("first"), A, 5);
    b.clear();
    EXPECT_FALSE(b.message);
    EXPECT_EQ(b.lastIssuedGen, 5);
    // Unlike after a reset, generation 2 is still accepted, although it is older than the cleared
    // message's 5.
    b.record(QStringLiteral("older"), B, 2);
    EXPECT_EQ(b.message, QStringLiteral("older"));
    EXPECT_EQ(b.messageGen, 2);
}

TEST(SourcedBannerErrorTest, TheLaterRecordWinsWhateverItsGeneration) {
    Banner b = issued(8);
    b.record(QStringLiteral("newer"), A, 8);
    // Messages are not ranked against each other: 3 replaces 8, because only successes and resets
    // hold a failure back.
    b.record(QStringLiteral("older"), B, 3);
    EXPECT_EQ(b.message, QStringLiteral("older"));
    EXPECT_EQ(b.source, B);
    b.record(QStringLiteral("fresh"), A); // takes a fresh generation: always shown
    EXPECT_EQ(b.messageGen, 9);
}

TEST(SourcedBannerErrorTest, MirrorWritesOnlyOnDifference) {
    std::optional<QString> published = QStringLiteral("x");
    // The result tells whether the published value was changed; equal values, including two empty
    // ones, give false.
    EXPECT_FALSE(mirrorBannerMessage(QStringLiteral("x"), published));
    EXPECT_TRUE(mirrorBannerMessage(std::nullopt, published));
    EXPECT_FALSE(published);
    EXPECT_FALSE(mirrorBannerMessage(std::nullopt, published));
}

TEST(SourcedBannerErrorTest, HostedSourcesCompareByTheFieldsTheirCaseCarries) {
    using S = HostedErrorSource;
    SourcedBannerError<S> b;
    b.record(QStringLiteral("rename failed"), S::nodeOperation(S::NodeOp::rename, 1));
    // Each success below takes a newer generation than the message, so only a difference in source
    // can keep the message up.
    b.recordSuccess(S::nodeOperation(S::NodeOp::rename, 2), b.nextGeneration());
    EXPECT_TRUE(b.message) << "another node's success";
    b.recordSuccess(S::aclOperation(S::ACLOp::add, 1, QStringLiteral("u")), b.nextGeneration());
    EXPECT_TRUE(b.message) << "another operation's success";
    b.recordSuccess(S::nodeOperation(S::NodeOp::rename, 1), b.nextGeneration());
    EXPECT_FALSE(b.message);
    EXPECT_NE(S::aclOperation(S::ACLOp::add, 1, QStringLiteral("a")), S::aclOperation(S::ACLOp::add, 1, QStringLiteral("b")));
    EXPECT_EQ(S::nodeList(), S::nodeList());
}

} // namespace
} // namespace tovi
