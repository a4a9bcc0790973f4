#pragma once

#include "base/Cancellation.h"
#include "nodes/manage/HostedStoredRegistration.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>
#include <exception>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovi {

struct HostedRegisterOutcome;
struct HostedRefreshFailure;

// The waits of a background registration refresh, in nanoseconds.
struct HostedRefreshTiming {
    // 15, 30, 60, 120 and 300 s: the waits after the first, second, ... error.
    static QList<quint64> standardBackoffNs();

    quint64 unsyncedRecheckNs = 10'000'000'000ULL;
    int unsyncedMaxRechecks = 60;
    QList<quint64> backoffNs = standardBackoffNs();
    quint64 steadyNs = 300'000'000'000ULL;
};

enum class HostedRefreshEnd { confirmed, nodeRejected, accountRejected, stale, cancelled };
QString hostedRefreshEndName(HostedRefreshEnd end);

// The records over the standard user defaults.
HostedStoredRegistrationStore standardHostedRegistrationStore();

// A member that joined on a configuration the node service has not confirmed
// since is registered again until the service confirms it, refuses it, or the
// member goes away. Everything that reaches the shared tunnel, the service
// and the user goes through the functions, so the loop is tested alone.
// Main thread.
struct HostedRegistrationRefreshFlow {
    qint64 nodeId = 0;
    QString connectedConf; // holds key material: never logged
    // Apply the first synced configuration even when it is the connected one.
    bool reapplyFirst = false;
    std::function<bool()> isFullTunnel;
    HostedRefreshTiming timing;
    HostedStoredRegistrationStore store = standardHostedRegistrationStore();
    std::function<QCoro::Task<void>()> waitReady;
    // One peer registration.
    std::function<QCoro::Task<HostedRegisterOutcome>()> registration;
    std::function<HostedRefreshFailure(std::exception_ptr)> failure;
    // The refresh still concerns a live member.
    std::function<bool()> isLive;
    // Throws when the refresh is cancelled.
    std::function<QCoro::Task<void>(quint64 ns)> sleep;
    // True when the changed configuration reached the member.
    std::function<QCoro::Task<bool>(HostedRegisterOutcome)> apply;
    std::function<QCoro::Task<void>(std::exception_ptr)> teardownMember;
    std::function<QCoro::Task<void>()> teardownAccount;
    std::function<void()> warn;

    QCoro::Task<HostedRefreshEnd> run() const;
};

// At most one running refresh per hosted profile. Main thread.
class HostedRegistrationRefreshTasks : public QObject {
    Q_OBJECT
public:
    static HostedRegistrationRefreshTasks &shared();

    struct Entry {
        QUuid id; // made anew by every start
        CancellationSource source;
    };
    QHash<QUuid, Entry> tasks;

    // The refresh sleeps with the token it is handed; a newer start of the
    // same profile cancels it.
    using Operation = std::function<QCoro::Task<void>(CancellationToken)>;
    void start(const QUuid &profileId, Operation operation);
    // Cancels every running refresh but that of `except`.
    void cancelOnAccountRejection(std::optional<QUuid> except);
    // Removes and cancels the profile's refresh; false when none ran.
    bool cancel(const QUuid &profileId);
    bool contains(const QUuid &profileId) const { return tasks.contains(profileId); }
};

} // namespace tovi
