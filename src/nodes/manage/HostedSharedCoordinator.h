#pragma once

#include <QObject>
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
    int waiting() const { return int(m_waiters.size()); }

private:
    struct Turn;
    void passTurn();

    bool m_busy = false;
    std::deque<std::coroutine_handle<>> m_waiters;
};

} // namespace tovi
