#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QUuid>
#include <coroutine>
#include <deque>
#include <functional>
#include <qcoro/qcorotask.h>

namespace tovi {

// The serial queue of the hosted shared WireGuard tunnel: its operations
// (joins, removals, timeouts, stops) take turns so that none sees another
// half done. Main thread only.
class HostedSharedCoordinator : public QObject {
    Q_OBJECT
public:
    static HostedSharedCoordinator &shared();

    using Operation = std::function<QCoro::Task<void>()>;
    // Runs `op` once every operation queued before it has finished; returns
    // when it has run and rethrows what it threw. The queue moves on either way.
    QCoro::Task<void> enqueue(Operation op);

    // Deletion bookkeeping of hosted profiles: the deletion generation per
    // profile, the profiles deleted and not yet released (with the generation
    // of that deletion), the last finished clean-up of each, and the deleted
    // profiles that came back while their clean-up ran.
    struct FinishedCleanup {
        int generation = 0;
        bool succeeded = false;
        bool operator==(const FinishedCleanup &) const = default;
    };
    QHash<QUuid, int> generations;
    QHash<QUuid, int> deleted;
    QHash<QUuid, FinishedCleanup> cleanupFinished;
    QSet<QUuid> restoreRequested;

    // A logout forgets the deletions of the session; the generations and the
    // queue stay, so late results of those deletions remain stale.
    void resetForLogout();

    bool isBusy() const { return m_busy; }
    int waiting() const { return int(m_waiters.size()); }

private:
    struct Turn;
    void passTurn();

    bool m_busy = false;
    std::deque<std::coroutine_handle<>> m_waiters;
};

} // namespace tovi
