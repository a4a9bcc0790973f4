#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QUuid>
#include <coroutine>
#include <deque>
#include <exception>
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

    // Records a deletion of the profile; returns its new generation.
    int markDeleted(const QUuid &profileId);
    // The end of the clean-up started for deletion `generation`; releases a
    // profile that came back meanwhile.
    void finishCleanup(const QUuid &profileId, int generation, bool succeeded);
    // A deleted profile came back: released at once when its clean-up has
    // finished, else when that clean-up ends.
    void requestRestore(const QUuid &profileId);
    // The profile is live and still at `generation`.
    bool isCurrent(const QUuid &profileId, int generation) const {
        return !deleted.contains(profileId) && generations.value(profileId, 0) == generation;
    }
    int generation(const QUuid &profileId) const { return generations.value(profileId, 0); }
    // Deletion `generation` is the profile's current one and the profile has
    // not come back: its clean-up may go on.
    bool isDeletionCurrent(const QUuid &profileId, int generation) const {
        const auto it = deleted.constFind(profileId);
        return it != deleted.cend() && *it == generation && !restoreRequested.contains(profileId);
    }
    // A clean-up of deletion `generation` that stopped because the profile
    // came back releases it.
    void releaseRestored(const QUuid &profileId, int generation);

    // Runs the deferred clean-up of deletion `generation` only while that
    // deletion is current and the profile has not come back; otherwise sets
    // `skipped` and releases a profile that came back. The operation's error
    // goes to `error`, never thrown. Not queued by itself: callers run it
    // inside an operation of enqueue().
    QCoro::Task<void> runCleanupIfCurrent(QUuid profileId, int generation, Operation operation, bool &skipped,
                                          std::exception_ptr &error);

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

// What taking a profile out of the shared tunnel's member list leaves.
struct HostedMembersRemoval {
    enum class Kind { notMember, lastMember, remaining } kind = Kind::notMember;
    QList<QUuid> remaining; // in their order; only for `remaining`
    bool operator==(const HostedMembersRemoval &) const = default;
};
// Every copy of `profileId` leaves `members`.
HostedMembersRemoval hostedMembersRemoving(const QUuid &profileId, const QList<QUuid> &members);

} // namespace tovi
