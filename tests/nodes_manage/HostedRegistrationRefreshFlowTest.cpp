// The background re-registration loop alone, on the manual clock: its waits,
// its ends, what it removes from the stored records, and the task registry
// that keeps one refresh per profile.
#include "support/ToviTest.h"

#include "nodes/ToviAPI.h"
#include "nodes/manage/HostedPeerRegistration.h"
#include "nodes/manage/HostedRegistrationRefresh.h"
#include "nodes/manage/HostedStoredRegistration.h"

#include <deque>

namespace tovi::test {
namespace {

// Nanoseconds in one second, so 15 * s is 15,000,000,000. The 64-bit type matters, as such
// products do not fit in 32 bits.
constexpr quint64 s = 1'000'000'000ULL;

using Step = std::function<HostedRegisterOutcome()>;

Step synced(const QString &conf) {
    return [conf] { return HostedRegisterOutcome{true, conf, QStringLiteral("K")}; };
}
// Carries the connected configuration C0, so only the false synced flag keeps the flow from
// confirming.
Step unsynced() {
    return [] { return HostedRegisterOutcome{false, QStringLiteral("C0"), QStringLiteral("K")}; };
}
// The explicit return type is needed because the body only throws. Without it the lambda would be
// deduced as returning void and would not convert to Step. The transport and cancelled steps need
// it for the same reason.
Step refused(std::optional<qint64> status, std::optional<QString> code) {
    return [=]() -> HostedRegisterOutcome { throw ToviAPI::ToviAPIError::reqFailed(status, code); };
}
Step transport() {
    return []() -> HostedRegisterOutcome { throw URLError(URLError::Code::timedOut, QStringLiteral("timed out")); };
}
Step cancelled() {
    return []() -> HostedRegisterOutcome { throw CancellationError(); };
}

class RefreshFlowTest : public ToviTest {
protected:
    // Stores a pending mark and a registration for node 7, the one being refreshed, plus a
    // registration for node 8, which shows whether a teardown reaches beyond its own node. Tests
    // that loop over cases call this again, because a run can remove these records. It does not
    // reset the members below, so those loops clear the ones they check.
    void SetUp() override {
        ToviTest::SetUp();
        HostedStoredRegistrationStore store{defaults()};
        store.savePending(HostedRegistrationPending{QStringLiteral("PROD"), QStringLiteral("K")},
                          hostedRegistrationPendingKey(7));
        saveStoredRegistration(HostedStoredRegistration{QStringLiteral("PROD"), QStringLiteral("K"),
                                                        QStringLiteral("C0"), false},
                               hostedRegistrationKey(7), defaults());
        saveStoredRegistration(HostedStoredRegistration{QStringLiteral("PROD"), QStringLiteral("K"),
                                                        QStringLiteral("C8"), false},
                               hostedRegistrationKey(8), defaults());
    }

    // Builds a flow for node 7, connected with C0, whose hooks all report to or read from the
    // fixture. The hooks read the members when called, so a test may change live, steps or
    // applyResult after this returns. A test needing other behaviour replaces a single hook on the
    // returned copy.
    HostedRegistrationRefreshFlow flow() {
        HostedRegistrationRefreshFlow f;
        f.nodeId = 7;
        f.connectedConf = QStringLiteral("C0");
        f.isFullTunnel = [this] { return fullTunnel; };
        f.waitReady = [this]() -> QCoro::Task<void> {
            ++readyWaits;
            co_return;
        };
        f.registration = [this]() -> QCoro::Task<HostedRegisterOutcome> {
            ++registrations;
            // An exhausted script answers as synced with C0, which is what lets scripts made up
            // only of failures end in a confirmation.
            Step step = steps.empty() ? synced(QStringLiteral("C0")) : steps.front();
            // The step is removed before it is called, since it may throw; otherwise the same
            // failure would be repeated without end.
            if (!steps.empty())
                steps.pop_front();
            co_return step();
        };
        f.failure = [](std::exception_ptr e) { return HostedRefreshFailure::classify(e); };
        f.isLive = [this] { return live; };
        f.sleep = [this](quint64 ns) -> QCoro::Task<void> {
            // Recorded before suspending, so a wait that is later cancelled is still listed. The
            // manual clock takes seconds, so 15 * s becomes 15.0, and cancelling the fixture's
            // source ends the wait with a CancellationError.
            sleeps << ns;
            co_await Clock::shared().sleep(double(ns) / 1e9, cancel.token());
        };
        f.apply = [this](HostedRegisterOutcome o) -> QCoro::Task<bool> {
            applied << o.conf;
            co_return applyResult;
        };
        f.teardownMember = [this](std::exception_ptr) -> QCoro::Task<void> {
            events << QStringLiteral("member");
            co_return;
        };
        f.teardownAccount = [this]() -> QCoro::Task<void> {
            events << QStringLiteral("account");
            co_return;
        };
        f.warn = [this] { events << QStringLiteral("warn"); };
        return f;
    }
    HostedRefreshEnd run(const HostedRegistrationRefreshFlow &f) { return runTask(f.run(), clock(), 1e6, 5); }
    // The cast is there because defaults() is not const; the lookup itself changes nothing.
    bool pending() const { return const_cast<RefreshFlowTest *>(this)->defaults().contains(hostedRegistrationPendingKey(7)); }
    bool stored(qint64 node) const {
        return const_cast<RefreshFlowTest *>(this)->defaults().contains(hostedRegistrationKey(node));
    }

    std::deque<Step> steps;
    QList<quint64> sleeps;
    QStringList applied;
    QStringList events;
    int registrations = 0;
    int readyWaits = 0;
    bool live = true;
    bool fullTunnel = false;
    bool applyResult = true;
    CancellationSource cancel;
};

TEST_F(RefreshFlowTest, TimingValues) {
    const HostedRefreshTiming t;
    EXPECT_EQ(HostedRefreshTiming::standardBackoffNs(), (QList<quint64>{15 * s, 30 * s, 60 * s, 120 * s, 300 * s}));
    EXPECT_EQ(t.unsyncedRecheckNs, 10 * s);
    EXPECT_EQ(t.unsyncedMaxRechecks, 60);
    EXPECT_EQ(t.steadyNs, 300 * s);
}

// Each script runs out into the default synced answer, so every case ends confirmed and has one
// wait per scripted failure. Unsynced answers and errors keep separate counts: in the last case
// the errors wait 15 then 30 s, although an unsynced answer with its 10 s wait came between them.
TEST_F(RefreshFlowTest, WaitsAfterUnsyncedAnswersAndErrors) {
    struct Case {
        const char *name;
        std::function<std::deque<Step>()> script;
        QList<quint64> waits;
    };
    // Sixty rechecks at 10 s use up the fast allowance, and the 61st and 62nd unsynced answers
    // wait the steady 300 s.
    QList<quint64> unsyncedWaits(60, 10 * s);
    unsyncedWaits << 300 * s << 300 * s;
    const Case cases[] = {
        {"62 unsynced answers: 60 x 10 s, then 300 s",
         [] { return std::deque<Step>(62, unsynced()); }, unsyncedWaits},
        {"transport errors back off and then hold at 300 s",
         [] { return std::deque<Step>(7, transport()); },
         {15 * s, 30 * s, 60 * s, 120 * s, 300 * s, 300 * s, 300 * s}},
        {"5xx and undecodable replies back off the same way",
         [] {
             return std::deque<Step>{refused(503, std::nullopt), refused(500, QStringLiteral("oops")),
                                     []() -> HostedRegisterOutcome {
                                         throw ToviAPI::ToviAPIError::decodeFailed(QStringLiteral("bad"));
                                     }};
         },
         {15 * s, 30 * s, 60 * s}},
        {"the two counts are separate and never reset",
         [] { return std::deque<Step>{transport(), unsynced(), transport(), unsynced()}; },
         {15 * s, 10 * s, 30 * s, 10 * s}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the pending mark back, which the previous confirmed run removed. Without it the
        // check that this run clears the mark would pass for nothing.
        SetUp();
        steps = c.script();
        sleeps.clear();
        EXPECT_EQ(run(flow()), HostedRefreshEnd::confirmed);
        EXPECT_EQ(sleeps, c.waits);
        EXPECT_FALSE(pending());
        // The confirming answer carries C0, which is already connected, so there is nothing to
        // apply.
        EXPECT_TRUE(applied.isEmpty());
        EXPECT_TRUE(events.isEmpty()) << "no banner, no teardown";
    }
}

// Only a confirmation clears the pending mark. A node refusal drops the stored record of node 7
// and tears down the member, while an account refusal drops the records of both nodes, tears down
// the account and warns. A refusal that arrives once the member is gone, and a cancelled
// registration, leave all the records in place and cause no teardown.
TEST_F(RefreshFlowTest, Ends) {
    struct Case {
        const char *name;
        std::deque<Step> script;
        bool liveAtEnd;
        HostedRefreshEnd end;
        bool pendingAfter;
        bool nodeStored;
        bool otherStored;
        QStringList events;
    };
    const Case cases[] = {
        {"synced with the connected configuration", {synced(QStringLiteral("C0"))}, true, HostedRefreshEnd::confirmed,
         false, true, true, {}},
        {"node refusal", {refused(403, QStringLiteral("no_access"))}, true, HostedRefreshEnd::nodeRejected, true, false,
         true, {QStringLiteral("member")}},
        {"locked node", {refused(403, QStringLiteral("node_locked"))}, true, HostedRefreshEnd::nodeRejected, true, false,
         true, {QStringLiteral("member")}},
        {"account refusal", {refused(401, QStringLiteral("sign_invalid"))}, true, HostedRefreshEnd::accountRejected,
         true, false, false, {QStringLiteral("account"), QStringLiteral("warn")}},
        {"refusal once the member is gone", {refused(401, QStringLiteral("sign_invalid"))}, false,
         HostedRefreshEnd::stale, true, true, true, {}},
        {"registration cancelled", {cancelled()}, true, HostedRefreshEnd::cancelled, true, true, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        events.clear();
        steps = c.script;
        HostedRegistrationRefreshFlow f = flow();
        const bool liveAtEnd = c.liveAtEnd;
        // Counts the liveness checks of this run. The first, after waitReady, has to pass or no
        // registration would be made; later ones return the case's value, so the 401 in the stale
        // case meets a member that is already gone.
        int calls = 0;
        // Live through waitReady, then as the case says.
        f.isLive = [&calls, liveAtEnd] { return ++calls == 1 || liveAtEnd; };
        EXPECT_EQ(run(f), c.end);
        EXPECT_EQ(pending(), c.pendingAfter);
        EXPECT_EQ(stored(7), c.nodeStored);
        EXPECT_EQ(stored(8), c.otherStored);
        EXPECT_EQ(events, c.events);
    }
}

// Liveness is checked after waitReady and before registering, so a member that went away during
// that wait causes no call to the node service.
TEST_F(RefreshFlowTest, GoneBeforeTheFirstRegistrationIsStale) {
    live = false;
    EXPECT_EQ(run(flow()), HostedRefreshEnd::stale);
    EXPECT_EQ(readyWaits, 1);
    EXPECT_EQ(registrations, 0);
}

TEST_F(RefreshFlowTest, CancelledWhileWaiting) {
    steps = {unsynced()};
    bool finished = false;
    // Starts with a value the test does not expect, so the final check passes only if the flow
    // really returned cancelled.
    HostedRefreshEnd end = HostedRefreshEnd::confirmed;
    // The flow and the closure are named locals declared before the task, because the suspended
    // coroutine goes on using both.
    const HostedRegistrationRefreshFlow f = flow();
    const auto body = [&]() -> QCoro::Task<void> {
        end = co_await f.run();
        finished = true;
    };
    auto task = body();
    settle();
    // The unsynced answer started a 10 s wait, so 5 s is halfway through it. After the cancel the
    // registration count stays at 1, as the wait ends without another attempt.
    advance(5);
    EXPECT_FALSE(finished);
    cancel.cancel();
    settle();
    EXPECT_TRUE(finished);
    EXPECT_EQ(end, HostedRefreshEnd::cancelled);
    EXPECT_EQ(registrations, 1);
}

TEST_F(RefreshFlowTest, ReapplyFirst) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full tunnel" : "split tunnel");
        SetUp();
        applied.clear();
        registrations = 0;
        fullTunnel = full;
        HostedRegistrationRefreshFlow f = flow();
        // With this flag the configuration is applied once even though the answer, C0, equals the
        // connected one. In the full-tunnel case the second registration returns C0 again and
        // confirms without a second apply.
        f.reapplyFirst = true;
        EXPECT_EQ(run(f), HostedRefreshEnd::confirmed);
        EXPECT_EQ(applied, QStringList{QStringLiteral("C0")});
        // A full-tunnel member is confirmed only by a registration made after
        // the configuration is in place.
        EXPECT_EQ(registrations, full ? 2 : 1);
        EXPECT_FALSE(pending());
    }
}

// A failed apply is treated like an error: it waits the first backoff of 15 s, registers again and
// applies again. C1 is not taken as connected after the failure, otherwise the second answer would
// look unchanged and applied would hold one entry.
TEST_F(RefreshFlowTest, FailedApplyBacksOffAndAppliesAgain) {
    steps = {synced(QStringLiteral("C1")), synced(QStringLiteral("C1"))};
    applyResult = false;
    HostedRegistrationRefreshFlow f = flow();
    int applies = 0;
    f.apply = [&](HostedRegisterOutcome o) -> QCoro::Task<bool> {
        applied << o.conf;
        // The counter makes the first apply fail (1 > 1 is false) and the second succeed (2 > 1).
        co_return ++applies > 1;
    };
    EXPECT_EQ(run(f), HostedRefreshEnd::confirmed);
    EXPECT_EQ(applied, (QStringList{QStringLiteral("C1"), QStringLiteral("C1")}));
    EXPECT_EQ(sleeps, QList<quint64>{15 * s});
}

// A node service whose text differs on every answer: one change is
// confirmed at once, every further change in a row waits the recheck.
TEST_F(RefreshFlowTest, ChangingConfigurationOnEveryAnswerIsPaced) {
    fullTunnel = true;
    int n = 0;
    HostedRegistrationRefreshFlow f = flow();
    f.registration = [&]() -> QCoro::Task<HostedRegisterOutcome> {
        ++registrations;
        // Yields C1, C2, C3 and so on, so no answer ever matches the configuration applied just
        // before it.
        co_return HostedRegisterOutcome{true, QStringLiteral("C%1").arg(++n), QStringLiteral("K")};
    };
    bool finished = false;
    const auto body = [&]() -> QCoro::Task<void> {
        co_await f.run();
        finished = true;
    };
    auto task = body();
    settle();
    EXPECT_EQ(registrations, 2) << "the first change re-registers at once, the second waits";
    EXPECT_EQ(sleeps, QList<quint64>{10 * s});
    advance(10);
    settle();
    EXPECT_EQ(registrations, 3);
    // Six more rechecks of 10 s fit into 60 s, which takes the count from 3 to 9, and each of
    // those answers is applied.
    advance(60);
    settle();
    EXPECT_EQ(registrations, 9);
    EXPECT_EQ(applied.size(), 9);
    EXPECT_FALSE(finished);
    // This flow would never end by itself, so it is cancelled while the locals its hooks refer to
    // still exist.
    cancel.cancel();
    settle();
    EXPECT_TRUE(finished);
}

// The first C1 differs from C0 and is applied, and the second matches it and confirms. A single
// change therefore costs one extra registration but no recheck wait.
TEST_F(RefreshFlowTest, OneChangeThenConfirmationNeedsNoWait) {
    fullTunnel = true;
    steps = {synced(QStringLiteral("C1")), synced(QStringLiteral("C1"))};
    EXPECT_EQ(run(flow()), HostedRefreshEnd::confirmed);
    EXPECT_TRUE(sleeps.isEmpty());
    EXPECT_EQ(registrations, 2);
}

// ---- task registry

class RefreshTasksTest : public ToviTest {};

// Starting a second refresh for the same profile cancels the first and replaces its entry. The
// first then finishes after the second was registered, and its cleanup must not remove an entry
// that is no longer its own.
TEST_F(RefreshTasksTest, SecondStartCancelsTheFirstAndKeepsItsEntry) {
    HostedRegistrationRefreshTasks &tasks = HostedRegistrationRefreshTasks::shared();
    const QUuid p = QUuid::createUuid();
    QStringList ends;
    const auto op = [&ends](QString name) {
        return [&ends, name](CancellationToken token) -> QCoro::Task<void> {
            try {
                co_await Clock::shared().sleep(100, token);
                ends << name + QStringLiteral(" done");
            } catch (const CancellationError &) {
                ends << name + QStringLiteral(" cancelled");
            }
        };
    };
    tasks.start(p, op(QStringLiteral("first")));
    // Kept to show that the entry found later belongs to the second start, since both use the same
    // profile key.
    const QUuid firstId = tasks.tasks.value(p).id;
    tasks.start(p, op(QStringLiteral("second")));
    // Lets the cancelled first operation run to its end, which is the moment when a cleanup by
    // profile alone would delete the second's entry.
    settle();
    EXPECT_EQ(ends, QStringList{QStringLiteral("first cancelled")});
    ASSERT_TRUE(tasks.contains(p));
    EXPECT_NE(tasks.tasks.value(p).id, firstId);
    // Completes the second operation's 100 s sleep. Its entry goes away with it, so a finished
    // refresh does not stay in the registry.
    advance(100);
    settle();
    EXPECT_EQ(ends, (QStringList{QStringLiteral("first cancelled"), QStringLiteral("second done")}));
    EXPECT_FALSE(tasks.contains(p));
}

TEST_F(RefreshTasksTest, AccountRefusalSparesItsOwnRefresh) {
    HostedRegistrationRefreshTasks &tasks = HostedRegistrationRefreshTasks::shared();
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid(), c = QUuid::createUuid();
    QSet<QUuid> cancelledIds;
    for (const QUuid &id : {a, b, c})
        tasks.start(id, [id, &cancelledIds](CancellationToken token) -> QCoro::Task<void> {
            try {
                co_await Clock::shared().sleep(100, token);
            } catch (const CancellationError &) {
                cancelledIds << id;
            }
        });
    // Cancels the refreshes of a and c but leaves b, the profile passed in, running and
    // registered.
    tasks.cancelOnAccountRejection(b);
    settle();
    EXPECT_EQ(cancelledIds, (QSet<QUuid>{a, c}));
    EXPECT_TRUE(tasks.contains(b));
    EXPECT_FALSE(tasks.contains(a));
    // With no profile to spare, the remaining refresh is cancelled too and the registry ends up
    // empty.
    tasks.cancelOnAccountRejection(std::nullopt);
    settle();
    EXPECT_TRUE(tasks.tasks.isEmpty());
}

} // namespace
} // namespace tovi::test
