#pragma once

#include <QMutex>
#include <QtGlobal>

namespace tovi {

// Tracks the hosted peer registrations in flight. Hosted tasks read it off
// the main thread, so its fields are guarded by `lock`.
class HostedPeerRegistry {
public:
    static HostedPeerRegistry &shared();

    QMutex lock;
    bool closed = false;
    qint64 generation = 0;

    // Opens the registry for a new session; results of older generations are
    // then stale.
    void reopen();
};

} // namespace tovi
