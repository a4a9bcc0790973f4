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

    // ---- deletion marks: tie each profile clean-up to one deletion, so a
    // restore or a second deletion makes the older clean-up stop.
    // Raises the profile's generation and marks it deleted at it. Returns
    // the new generation.
    qint64 markDeleted(const QUuid &profileId);
    // Records a finished clean-up when the mark still holds `generation`.
    void finishCleanup(const QUuid &profileId, qint64 generation, bool succeeded);
    // A restore of a deleted profile: the mark goes, so a clean-up still
    // running for it stops at its next check.
    void requestRestore(const QUuid &profileId);
    bool isDeletionCurrent(const QUuid &profileId, qint64 generation) const {
        return deleted.value(profileId, -1) == generation;
    }
    QHash<QUuid, qint64> deleted;
    QHash<QUuid, qint64> generations;
    struct FinishedCleanup {
        qint64 generation = 0;
        bool succeeded = false;
    };
    QHash<QUuid, FinishedCleanup> finishedCleanups;

    bool isBusy() const { return m_busy; }
    int waiting() const { return int(m_waiters.size()); }

private:
    struct Turn;
    void passTurn();

    bool m_busy = false;
    std::deque<std::coroutine_handle<>> m_waiters;
};

} // namespace tovi
