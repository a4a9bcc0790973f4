#pragma once

#include "base/Cancellation.h"

#include <QHash>
#include <QMutex>
#include <QUuid>
#include <QtGlobal>
#include <qcoro/qcorotask.h>

namespace tovi {

// Tracks the hosted peer registrations in flight. Hosted tasks read it off
// the main thread, so its fields are guarded by `lock`, which is never held
// across a wait.
class HostedPeerRegistry {
public:
    static HostedPeerRegistry &shared();
    virtual ~HostedPeerRegistry() = default;

    QMutex lock;
    bool closed = false;
    qint64 generation = 0;
    // The tracked registrations: each one's cancellation, by operation id.
    QHash<QUuid, CancellationSource> tasks;
    // Tracked registrations started and not yet finished.
    qint64 inFlight = 0;

    // Opens the registry for a new session; results of older generations are
    // then stale.
    void reopen();

    // Closes the registry (results still to come are dropped) and waits,
    // looking every 50 ms, until no registration is in flight or `timeout`
    // seconds have passed. True when none was left by then; otherwise the
    // tracked registrations are cancelled and waited for, and the answer is
    // false. Cancelling the waiting task does not end the wait.
    virtual QCoro::Task<bool> closeAndDrain(double timeout);

    static constexpr double drainPollInterval = 0.05;

private:
    qint64 inFlightNow();
};

} // namespace tovi
