/*
 * Lets one asynchronous operation run at a time and tracks which deletions of a profile are still
 * in force. enqueue() either takes a free turn or parks its coroutine, and passTurn() hands the
 * turn to the oldest parked one. Separately, markDeleted() numbers each deletion, and later calls
 * must quote that number, so the results of an older deletion are ignored.
 */
#include "nodes/manage/HostedSharedCoordinator.h"

#include "base/Shared.h"

#include <QMetaObject>
#include <exception>

namespace tovi {

// Parks the calling coroutine until passTurn() resumes it. Resuming sets nothing, because the turn
// is handed over with m_busy still set.
struct HostedSharedCoordinator::Turn {
    HostedSharedCoordinator *q;
    bool await_ready() const noexcept { return !q->m_busy; }
    void await_suspend(std::coroutine_handle<> h) { q->m_waiters.push_back(h); }
    void await_resume() const noexcept {}
};

HostedSharedCoordinator &HostedSharedCoordinator::shared() {
    return SharedInstances::get<HostedSharedCoordinator>([] { return std::make_unique<HostedSharedCoordinator>(); });
}

QCoro::Task<void> HostedSharedCoordinator::enqueue(Operation op) {
    // A waiter resumed by passTurn() already holds the turn (m_busy stays set).
    if (m_busy)
        co_await Turn{this};
    m_busy = true;
    // The error is held back until the turn has been passed on; if it left directly, m_busy would
    // stay set and the waiters would never run.
    std::exception_ptr failure;
    try {
        // An operation must not await enqueue() on this same coordinator: the inner call would
        // wait for a turn that the outer one still holds.
        co_await op();
    } catch (...) {
        failure = std::current_exception();
    }
    passTurn();
    if (failure)
        std::rethrow_exception(failure);
}

void HostedSharedCoordinator::passTurn() {
    if (m_waiters.empty()) {
        m_busy = false;
        return;
    }
    // m_busy stays set until the waiter really resumes, so an enqueue() arriving in between joins
    // the queue instead of overtaking it.
    const std::coroutine_handle<> next = m_waiters.front();
    m_waiters.pop_front();
    // Resumed from the event loop, so a long queue never nests its frames.
    QMetaObject::invokeMethod(this, [next] { next.resume(); }, Qt::QueuedConnection);
}

int HostedSharedCoordinator::markDeleted(const QUuid &profileId) {
    // A missing entry starts at 0, so the first deletion is generation 1 and -1 can stand for "not
    // deleted" in the lookups below.
    const int g = ++generations[profileId];
    deleted.insert(profileId, g);
    restoreRequested.remove(profileId);
    return g;
}

void HostedSharedCoordinator::finishCleanup(const QUuid &profileId, int generation, bool succeeded) {
    if (deleted.value(profileId, -1) != generation)
        return;
    // The result is kept even when no restore is waiting, so that a later requestRestore() can
    // release at once. A failed clean-up releases the profile just as a successful one does.
    cleanupFinished.insert(profileId, {generation, succeeded});
    if (restoreRequested.remove(profileId))
        deleted.remove(profileId);
}

void HostedSharedCoordinator::releaseRestored(const QUuid &profileId, int generation) {
    if (deleted.value(profileId, -1) != generation || !restoreRequested.contains(profileId))
        return;
    restoreRequested.remove(profileId);
    deleted.remove(profileId);
}

void HostedSharedCoordinator::requestRestore(const QUuid &profileId) {
    const auto it = deleted.constFind(profileId);
    if (it == deleted.cend())
        return;
    const auto finished = cleanupFinished.constFind(profileId);
    // The generations must match: a clean-up finished for deletion 1 says nothing about deletion
    // 2, whose restore has to wait.
    if (finished != cleanupFinished.cend() && finished->generation == *it)
        deleted.remove(profileId);
    else
        restoreRequested.insert(profileId);
}

// `skipped` and `error` are references written while the coroutine runs, so they must outlive it.
// `skipped` is only ever set to true here; the caller initialises it.
QCoro::Task<void> HostedSharedCoordinator::runCleanupIfCurrent(QUuid profileId, int generation, Operation operation,
                                                               bool &skipped, std::exception_ptr &error) {
    // A restore asked for meanwhile makes the clean-up stale too: the
    // profile is coming back and its tunnel must be left alone.
    if (!isDeletionCurrent(profileId, generation)) {
        skipped = true;
        releaseRestored(profileId, generation);
        co_return;
    }
    try {
        co_await operation();
    } catch (...) {
        error = std::current_exception();
    }
}

// Because the generations are kept, a profile last deleted as 2 gets 3 next, and a late
// finishCleanup() for 2 cannot match it.
void HostedSharedCoordinator::resetForLogout() {
    deleted.clear();
    cleanupFinished.clear();
    restoreRequested.clear();
}

// Removing A from [A, B, A] leaves [B]; removing it from [A, A] reports the last member.
HostedMembersRemoval hostedMembersRemoving(const QUuid &profileId, const QList<QUuid> &members) {
    if (!members.contains(profileId))
        return {};
    QList<QUuid> remaining;
    for (const QUuid &id : members)
        if (id != profileId)
            remaining.append(id);
    if (remaining.isEmpty())
        return {HostedMembersRemoval::Kind::lastMember, {}};
    return {HostedMembersRemoval::Kind::remaining, remaining};
}

} // namespace tovi
