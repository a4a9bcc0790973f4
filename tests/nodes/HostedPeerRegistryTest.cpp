/*
 * Checks the registry that ties running operations to the signed-in session and lets a sign-out
 * wait for them. Tests start scripted operations on the shared registry, then move a manual clock
 * and watch what the callers receive. Opening and closing both raise a generation number, and an
 * answer counts only if its generation is still the open one. A drain closes first, waits up to
 * its timeout, then cancels what is left and waits for that to end. The registry is shared, so a
 * test or case that needs it open after a drain has to open it again.
 */
#include "support/ToviTest.h"

#include "app/AppState.h"
#include "base/Error.h"
#include "companion/CryptoMgr.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "storage/Keychain.h"

#include <QMutexLocker>
#include <memory>
#include <vector>

using namespace tovi;
using namespace tovi::test;

namespace {

class HostedPeerRegistryTest : public ToviTest {
protected:
    HostedPeerRegistry &registry() { return HostedPeerRegistry::shared(); }
    // Reads the counter under the registry's own lock; a caller must not already hold it.
    qint64 inFlight() {
        QMutexLocker l(&registry().lock);
        return registry().inFlight;
    }
    // Unlike sessionToken(), this can also be read while the registry is closed.
    qint64 generation() {
        QMutexLocker l(&registry().lock);
        return registry().generation;
    }

    // An operation that answers `value` after `seconds` of the manual clock
    // (never, when negative), or throws once its token is cancelled, unless
    // it ignores cancellation: then it still ends after `seconds`.
    struct Scripted {
        double seconds = 1;
        bool ignoresCancel = false;
        int value = 42;
        // When set, the operation throws an Error with this message after its sleep and gives no
        // value.
        std::optional<QString> fails;
    };
    static Scripted after(double seconds, bool ignoresCancel = false) { return {seconds, ignoresCancel, 42, {}}; }
    // The returned lambda is a coroutine, and its captures live in the function object, not in the
    // coroutine frame. Whoever calls it has to keep that object alive until the task ends.
    std::function<QCoro::Task<int>(CancellationToken)> operation(Scripted s, int *started = nullptr) {
        return [s, started](CancellationToken token) -> QCoro::Task<int> {
            if (started)
                ++*started;
            // A default token is tied to no one who could cancel it, so the sleep runs its full
            // time whatever the registry does.
            const CancellationToken used = s.ignoresCancel ? CancellationToken() : token;
            co_await Clock::shared().sleep(s.seconds < 0 ? 1e9 : s.seconds, used);
            // Reached only if the sleep was not cancelled, so a cancellation wins over the
            // scripted error.
            if (s.fails)
                throw tovi::Error(QStringLiteral("test"), 7, *s.fails);
            co_return s.value;
        };
    }

    // Starts `run` and reports its outcome in `out` once it ends.
    struct Outcome {
        bool done = false;
        std::optional<int> value;
        bool cancelled = false;
        std::optional<QString> error;
    };
    // Writes through a reference, so the outcome must outlive the task. done is set last, after
    // whichever of the three results was stored.
    QCoro::Task<void> start(std::function<QCoro::Task<int>(CancellationToken)> op, Outcome &out) {
        try {
            out.value = co_await registry().run<int>(std::move(op));
        } catch (const CancellationError &) {
            out.cancelled = true;
        } catch (const tovi::Error &e) {
            out.error = e.message();
        }
        out.done = true;
    }

    // Drains and reports the result and the virtual time it took.
    std::pair<bool, double> drain(double timeout = 5) {
        const double t0 = clock().monotonicSeconds();
        std::optional<bool> drained;
        auto body = [&]() -> QCoro::Task<void> { drained = co_await registry().closeAndDrain(timeout); };
        auto t = body();
        // Small steps make the measured time exact to about 0.01 s. The bound of 100000 steps
        // allows 1000 virtual seconds, after which the check below fails instead of the test
        // hanging.
        for (int i = 0; i < 100000 && !drained; ++i) {
            settle();
            if (!drained)
                advance(0.01);
        }
        EXPECT_TRUE(drained.has_value());
        return {drained.value_or(false), clock().monotonicSeconds() - t0};
    }

    // Logging in opens the registry itself, so a token taken before this call is out of date
    // afterwards.
    void signIn() {
        defaults().setValue(Keychain::legacyMigrationDoneKey, true);
        AppState::shared(); // before the pairing: nothing to restore
        CryptoMgr &c = CryptoMgr::shared();
        ASSERT_TRUE(c.generatePairingIdentity());
        c.saveAppPairing(QStringLiteral("A1"), QStringLiteral("V1"), QStringLiteral("N"), QStringLiteral("n"),
                         {QStringLiteral("sso")});
        ASSERT_TRUE(AppState::shared().login(QStringLiteral("n")));
    }
};

// The generations here run 0 when new, 1 after the open, 2 after the close and 3 after the next
// open. Opening a registry that is already open therefore raises the number too.
TEST_F(HostedPeerRegistryTest, TokenExistsOnlyWhileOpenAndNeverRepeats) {
    EXPECT_EQ(registry().sessionToken(), std::optional<qint64>(0)) << "a new registry is open at generation 0";
    registry().open();
    const std::optional<qint64> first = registry().sessionToken();
    ASSERT_EQ(first, std::optional<qint64>(1));
    EXPECT_TRUE(drain().first) << "nothing in flight";
    EXPECT_EQ(registry().sessionToken(), std::nullopt);
    EXPECT_EQ(generation(), 2) << "the close bumps the generation";
    registry().open();
    EXPECT_EQ(registry().sessionToken(), std::optional<qint64>(3));
    EXPECT_NE(registry().sessionToken(), first);
}

// A token is current only if the user is signed in, the registry is open and the generation is the
// same; the checks take these away one at a time.
TEST_F(HostedPeerRegistryTest, SessionIsCurrentOnlyWhileSignedInWithTheOpenGeneration) {
    registry().open();
    const std::optional<qint64> early = registry().sessionToken();
    EXPECT_FALSE(isHostedSessionCurrent(early)) << "not signed in";
    signIn();
    const std::optional<qint64> token = registry().sessionToken();
    EXPECT_TRUE(isHostedSessionCurrent(token));
    EXPECT_FALSE(isHostedSessionCurrent(early)) << "the login opened a new generation";
    EXPECT_FALSE(isHostedSessionCurrent(std::nullopt));
    drain();
    EXPECT_FALSE(isHostedSessionCurrent(token)) << "closed";
    registry().open();
    EXPECT_FALSE(isHostedSessionCurrent(token)) << "open again, but a later session";
}

// What a tracked operation's caller gets, by what happens while it runs.
TEST_F(HostedPeerRegistryTest, LateAnswersAreDroppedAndErrorsPassThrough) {
    enum class Meanwhile { nothing, close, closeAndOpen };
    struct Case {
        const char *name;
        Scripted op;
        Meanwhile meanwhile;
        std::optional<int> value;
        bool cancelled;
        std::optional<QString> error;
    };
    // The last two operations ignore the cancel so that 42 really arrives after the close. In the
    // last row the registry is open again by then, so checking only whether it is open would let
    // the old answer through.
    const Case cases[] = {
        {"answer", {1, false, 42, {}}, Meanwhile::nothing, 42, false, {}},
        {"error passes through", {1, false, 0, QStringLiteral("refused")}, Meanwhile::nothing, {}, false, QStringLiteral("refused")},
        {"answered after a sign-out", {1, true, 42, {}}, Meanwhile::close, {}, true, {}},
        {"answered after the next sign-in", {1, true, 42, {}}, Meanwhile::closeAndOpen, {}, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        registry().open();
        Outcome out;
        auto t = start(operation(c.op), out);
        // Counted as soon as the task has been started, before the clock moves or any event is
        // handled.
        EXPECT_EQ(inFlight(), 1);
        if (c.meanwhile != Meanwhile::nothing) {
            // Closed without waiting: the answer arrives later.
            auto d = registry().closeAndDrain(0);
            if (c.meanwhile == Meanwhile::closeAndOpen)
                registry().open();
        }
        // Allows 3 virtual seconds, while each operation here ends after 1.
        for (int i = 0; i < 30 && !out.done; ++i) {
            advance(0.1);
            settle();
        }
        ASSERT_TRUE(out.done);
        EXPECT_EQ(out.value, c.value);
        EXPECT_EQ(out.cancelled, c.cancelled);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(inFlight(), 0);
        // Taken after the last inFlight() call, which locks the same mutex, and released at the
        // end of the round before the next open().
        QMutexLocker l(&registry().lock);
        EXPECT_TRUE(registry().tasks.isEmpty());
    }
}

TEST_F(HostedPeerRegistryTest, ClosedRegistryRefusesWithoutCounting) {
    drain();
    // Stays 0 if the operation is never even called, which is more than its answer being dropped.
    int started = 0;
    Outcome out;
    auto t = start(operation(after(1), &started), out);
    // The clock is not advanced: the refusal has to come at once.
    settle();
    EXPECT_TRUE(out.done);
    EXPECT_TRUE(out.cancelled);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(inFlight(), 0);
}

// The drain at sign-out: how long it waits and what it reports.
TEST_F(HostedPeerRegistryTest, DrainWaitsUpToItsTimeoutThenCancels) {
    struct Case {
        const char *name;
        QList<Scripted> ops;
        bool drained;
        // Virtual seconds until the drain returns, which may exceed its timeout of 5.
        double took;
    };
    // With operations of 1 and 4.5 s the drain returns at 4.5, when the last one ends. The one
    // that ignores the cancel is cancelled at 5 without effect, ends at 7, and the drain reports
    // false even though nothing is left running.
    const Case cases[] = {
        {"nothing in flight", {}, true, 0},
        {"ends within the time", {after(2)}, true, 2},
        {"two end within the time", {after(1), after(4.5)}, true, 4.5},
        {"never answers: cancelled at the deadline", {after(-1)}, false, 5},
        {"one of two never answers", {after(1), after(-1)}, false, 5},
        {"ignores the cancel: waited for", {after(7, true)}, false, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        registry().open();
        // Held by pointer because start() keeps a reference to each outcome, and growing a vector
        // of plain outcomes would move them.
        std::vector<std::unique_ptr<Outcome>> outs;
        std::vector<QCoro::Task<void>> tasks;
        for (const Scripted &s : c.ops) {
            outs.push_back(std::make_unique<Outcome>());
            tasks.push_back(start(operation(s), *outs.back()));
        }
        const auto [drained, took] = drain(5);
        EXPECT_EQ(drained, c.drained);
        // The tolerance leaves room for the steps of 0.01 s in which drain() moves the clock.
        EXPECT_NEAR(took, c.took, 0.06);
        EXPECT_EQ(inFlight(), 0);
        for (const auto &o : outs) {
            // Lets a caller that has not resumed yet store its outcome before it is checked.
            settle();
            EXPECT_TRUE(o->done);
            EXPECT_TRUE(o->cancelled) << "every answer after the close is dropped";
        }
    }
}

} // namespace
