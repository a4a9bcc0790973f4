#include "nodes/manage/HostedSharedCoordinator.h"

#include "base/Shared.h"

#include <QMetaObject>
#include <exception>

namespace tovi {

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
    std::exception_ptr failure;
    try {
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
    const std::coroutine_handle<> next = m_waiters.front();
    m_waiters.pop_front();
    // Resumed from the event loop, so a long queue never nests its frames.
    QMetaObject::invokeMethod(this, [next] { next.resume(); }, Qt::QueuedConnection);
}

quint64 HostedSharedCoordinator::markDeleted(const QUuid &profileId) {
    const quint64 generation = ++m_deletionGenerations[profileId];
    deleted.insert(profileId, generation);
    restoreRequested.remove(profileId);
    return generation;
}

} // namespace tovi
