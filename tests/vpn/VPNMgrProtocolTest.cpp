/*
 * Tests the part shared by the tunnel managers: the wait for the first load and the change
 * signals. The wait polls a flag on the manual clock and ends when the flag is set, the deadline
 * passes or the token is cancelled. A helper coroutine runs it beside the test and notes how and
 * when it ended, so a test has to advance the clock and then settle before it reads the result.
 */
#include "base/Cancellation.h"
#include "support/ToviTest.h"
#include "vpn/VPNMgrProtocol.h"


using namespace tovi;
using namespace tovi::test;

namespace {

// Stubs the tunnel operations and makes the protected setters callable from the tests.
class ProbeMgr : public VPNMgrProtocol {
public:
    ProbeMgr() : VPNMgrProtocol(VPNProtocol::wireGuard) {}
    QCoro::Task<void> connect(VPNProfile, ConnectLease) override { co_return; }
    void requestDisconnect(const QUuid &) override {}
    QCoro::Task<void> disconnectAll() override { co_return; }
    using VPNMgrProtocol::setInitialLoadDone;
    using VPNMgrProtocol::setStatus;
};

class VPNMgrProtocolTest : public ToviTest {};

// Runs the wait and reports the manual-clock time it took, or -1 while it runs.
struct WaitRun {
    bool done = false;
    bool cancelled = false;
    double endedAt = -1;
};

// Takes the manager and the run record by reference, so both must outlive the task.
QCoro::Task<void> runWait(ProbeMgr &mgr, double timeout, CancellationToken token, WaitRun &run) {
    try {
        co_await mgr.waitForInitialLoad(timeout, token);
    } catch (const CancellationError &) {
        // Cancellation is noted instead of passed on, so that done and endedAt are filled in
        // either way.
        run.cancelled = true;
    }
    run.done = true;
    run.endedAt = Clock::shared().monotonicSeconds();
}

} // namespace

TEST_F(VPNMgrProtocolTest, WaitEndsAtTheDeadlineWhenNoLoadFinishes) {
    ProbeMgr mgr;
    WaitRun run;
    const double start = clock().monotonicSeconds();
    auto t = runWait(mgr, 0.25, {}, run);
    settle();
    // Short of the deadline by 0.05 s, so the wait must still be running.
    advance(0.2);
    EXPECT_FALSE(run.done);
    advance(0.05);
    settle();
    ASSERT_TRUE(run.done);
    EXPECT_DOUBLE_EQ(run.endedAt - start, 0.25); // the last sleep is cut to the deadline
    EXPECT_FALSE(mgr.initialLoadDone());
}

TEST_F(VPNMgrProtocolTest, WaitEndsAtTheNextPollAfterTheLoad) {
    ProbeMgr mgr;
    WaitRun run;
    const double start = clock().monotonicSeconds();
    auto t = runWait(mgr, 10, {}, run);
    settle();
    advance(0.35);
    // Setting the flag at 0.35 s does not wake the wait; it is noticed at the poll at 0.4 s.
    mgr.setInitialLoadDone(true);
    advance(0.05);
    settle();
    ASSERT_TRUE(run.done);
    EXPECT_NEAR(run.endedAt - start, 0.4, 1e-9);
}

TEST_F(VPNMgrProtocolTest, ZeroTimeoutAndDoneLoadReturnWithoutSleeping) {
    for (bool loaded : {false, true}) {
        ProbeMgr mgr;
        mgr.setInitialLoadDone(loaded);
        WaitRun run;
        auto t = runWait(mgr, loaded ? 10 : 0, {}, run);
        settle();
        EXPECT_TRUE(run.done) << loaded;
        // No timer may have been started, even for a zero timeout with the load still open.
        EXPECT_EQ(clock().pendingTimers(), 0) << loaded;
    }
}

TEST_F(VPNMgrProtocolTest, CancellationBeforeOrDuringTheWaitIsThrown) {
    for (bool before : {true, false}) {
        ProbeMgr mgr;
        CancellationSource source;
        if (before)
            source.cancel();
        WaitRun run;
        auto t = runWait(mgr, 10, source.token(), run);
        settle();
        if (!before) {
            advance(0.3);
            // The clock does not move after this, so cancelling has to break off the sleep instead
            // of waiting for the next poll.
            source.cancel();
            settle();
        }
        EXPECT_TRUE(run.done) << before;
        EXPECT_TRUE(run.cancelled) << before;
    }
}

TEST_F(VPNMgrProtocolTest, EveryAssignmentIsPublishedEvenWhenUnchanged) {
    ProbeMgr mgr;
    int status = 0;
    int error = 0;
    QObject::connect(&mgr, &VPNMgrProtocol::statusChanged, [&] { ++status; });
    QObject::connect(&mgr, &VPNMgrProtocol::errorMsgChanged, [&] { ++error; });
    mgr.setStatus(VPNConnStatus::disconnected);
    // Setters do not compare with the old value. Two equal statuses give two signals, so listeners
    // must cope with repeats.
    mgr.setStatus(VPNConnStatus::disconnected);
    mgr.setErrorMsg(std::nullopt);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(error, 1);
    EXPECT_EQ(mgr.protocolType(), VPNProtocol::wireGuard);
}
