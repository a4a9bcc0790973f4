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

    bool isBusy() const { return m_busy; }

    // Deletions of profiles whose shared-tunnel clean-up may still run: a
    // later clean-up or restore compares its generation with these.
    struct CleanupOutcome {
        quint64 generation = 0;
        bool succeeded = false;
    };
    // Raises the profile's deletion generation, records it in `deleted` and
    // drops a pending restore of the profile.
    quint64 markDeleted(const QUuid &profileId);
    QHash<QUuid, quint64> deleted;
    QHash<QUuid, CleanupOutcome> cleanupFinished;
    QSet<QUuid> restoreRequested;
    int waiting() const { return int(m_waiters.size()); }

private:
    struct Turn;
    void passTurn();

    bool m_busy = false;
    QHash<QUuid, quint64> m_deletionGenerations;
    std::deque<std::coroutine_handle<>> m_waiters;
};

} // namespace tovi
