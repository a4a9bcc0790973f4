#pragma once

#include "vpn/ConnectLease.h"

#include <QHash>
#include <QObject>
#include <QUuid>
#include <coroutine>
#include <memory>
#include <qcoro/qcorotask.h>
#include <vector>

namespace tovi {

class NEPreferenceItem;

// Every write of a VPN configuration goes through this gate, so that a late
// save never undoes a newer request and a clean-up never races a save:
// - saves of a connect attempt carry its ConnectLease and are refused (or
//   reported abandoned) once the lease no longer holds;
// - clean-ups freeze writes (all, or one profile's) and block connects (of
//   the session, or of one profile); the per-profile flags are counted, so
//   nested holds work;
// - saves in flight are counted, so a clean-up can wait until none runs.
// Refusals throw CancellationError, so callers can tell an abandoned write
// from a failed one. Main thread only; the one instance is never reset (a
// logout advances sessionGen instead).
class NEPreferenceGate : public QObject {
    Q_OBJECT
public:
    static NEPreferenceGate &shared();
    NEPreferenceGate();
    ~NEPreferenceGate() override;

    // Written directly by their owners: the logout sets connectsBlocked and
    // advances sessionGen; the removal of all configurations holds isFrozen.
    quint64 sessionGen = 0;
    bool isFrozen = false;
    bool connectsBlocked = false;

    // False when connects are blocked (all or this profile), writes are
    // frozen (all or this profile), or a generation moved on.
    bool isCurrent(const ConnectLease &lease) const;
    // Takes a lease for a connect now being admitted; every earlier lease of
    // the profile stops holding.
    ConnectLease takeLease(const QUuid &profileId);

    // Saves `item` for a connect attempt. Throws CancellationError without
    // writing when the lease does not hold, or after writing when it stopped
    // holding meanwhile; a failed write throws the item's error.
    QCoro::Task<void> save(std::shared_ptr<NEPreferenceItem> item, ConnectLease lease);
    // Saves `item` outside a connect attempt; refused (CancellationError)
    // only while writes are frozen, globally or for the profile.
    QCoro::Task<void> save(std::shared_ptr<NEPreferenceItem> item, QUuid profileId);

    // Returns once no save is in flight. Saves that start after that moment
    // are not waited for: freeze first, then wait. Never throws.
    QCoro::Task<void> waitUntilIdle();

    void invalidate(const QUuid &profileId);
    void blockConnects(const QUuid &profileId);
    // Releases one block and, if the profile was blocked, invalidates it.
    void unblockConnects(const QUuid &profileId);
    void freeze(const QUuid &profileId);
    void unfreeze(const QUuid &profileId);

    quint64 profileGen(const QUuid &profileId) const { return m_profileGens.value(profileId, 0); }
    const QHash<QUuid, quint64> &profileGens() const { return m_profileGens; }
    const QHash<QUuid, int> &frozenProfiles() const { return m_frozenProfiles; }
    const QHash<QUuid, int> &connectBlockedProfiles() const { return m_connectBlockedProfiles; }
    int inFlightSaves() const { return m_inFlightSaves; }
    int idleWaiterCount() const { return int(m_idleWaiters.size()); }

private:
    struct IdleAwaiter;
    QCoro::Task<void> runSave(std::shared_ptr<NEPreferenceItem> item);
    void finishSave();

    QHash<QUuid, quint64> m_profileGens;
    QHash<QUuid, int> m_frozenProfiles;
    QHash<QUuid, int> m_connectBlockedProfiles;
    int m_inFlightSaves = 0;
    std::vector<std::coroutine_handle<>> m_idleWaiters;
};

} // namespace tovi
