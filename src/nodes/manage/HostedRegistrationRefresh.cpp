/*
 * Repeats a node registration until the service confirms it, refuses it, or the refresh is no
 * longer wanted. The flow's run() loops through register, compare with the configuration last
 * applied, apply if it differs, and sleep, checking after waits that it is still live before it
 * changes records or the tunnel. HostedRegistrationRefreshTasks holds at most one running refresh
 * per profile in its tasks map; starting another cancels the one before, and a finished refresh
 * takes out only its own entry.
 */
#include "nodes/manage/HostedRegistrationRefresh.h"

#include "base/Shared.h"
#include "nodes/manage/HostedPeerRegistration.h"
#include "platform/UserDefaults.h"

#include <QPointer>
#include <QTimer>
#include <coroutine>

namespace tovi {

QList<quint64> HostedRefreshTiming::standardBackoffNs() {
    QList<quint64> out;
    for (quint64 s : {15, 30, 60, 120, 300})
        out << s * 1'000'000'000ULL;
    return out;
}

QString hostedRefreshEndName(HostedRefreshEnd end) {
    switch (end) {
    case HostedRefreshEnd::confirmed:
        return QStringLiteral("confirmed");
    case HostedRefreshEnd::nodeRejected:
        return QStringLiteral("nodeRejected");
    case HostedRefreshEnd::accountRejected:
        return QStringLiteral("accountRejected");
    case HostedRefreshEnd::stale:
        return QStringLiteral("stale");
    case HostedRefreshEnd::cancelled:
        break;
    }
    return QStringLiteral("cancelled");
}

HostedStoredRegistrationStore standardHostedRegistrationStore() {
    return HostedStoredRegistrationStore{UserDefaults::shared()};
}

QCoro::Task<HostedRefreshEnd> HostedRegistrationRefreshFlow::run() const {
    // Copied before the first suspension: the caller's value may go first.
    const HostedRegistrationRefreshFlow f = *this;
    co_await f.waitReady();
    if (!f.isLive())
        co_return HostedRefreshEnd::stale;

    // Moves on only after a successful apply. After a failed one the same text still differs from
    // it, so the next answer is applied again.
    QString lastConf = f.connectedConf;
    bool reapply = f.reapplyFirst;
    // Counts failed registrations and failed applies together and is not reset by an unsynced
    // answer, so the backoff keeps growing over the whole run.
    int errors = 0;
    int unsynced = 0;
    // A service whose configuration text differs on every answer would
    // otherwise have a full-tunnel member register and update without pause.
    int appliedInRow = 0;
    // With the standard list, errors at 0 waits 15 seconds, at 4 waits 300, and from 5 on steadyNs
    // applies. Callers raise errors afterwards, so the first failure gets the first entry.
    const auto backoff = [&] {
        return errors < f.timing.backoffNs.size() ? f.timing.backoffNs.at(errors) : f.timing.steadyNs;
    };
    const auto removePending = [&] { f.store.defaults.remove(hostedRegistrationPendingKey(f.nodeId)); };

    for (;;) {
        std::optional<HostedRegisterOutcome> outcome;
        std::exception_ptr error;
        try {
            outcome = co_await f.registration();
        } catch (...) {
            error = std::current_exception();
        }

        quint64 wait = 0;
        if (outcome) {
            if (!f.isLive())
                co_return HostedRefreshEnd::stale;
            if (!outcome->synced) {
                // The first unsyncedMaxRechecks unsynced answers are followed by the recheck
                // interval, later ones by the steady interval.
                wait = unsynced < f.timing.unsyncedMaxRechecks ? f.timing.unsyncedRecheckNs : f.timing.steadyNs;
                ++unsynced;
                appliedInRow = 0;
            } else if (outcome->conf != lastConf || reapply) {
                const bool applied = co_await f.apply(*outcome);
                if (applied) {
                    if (!f.isLive())
                        co_return HostedRefreshEnd::stale;
                    // Outside full tunnel a successful apply is confirmation enough, and the
                    // pending mark can go at once.
                    if (!f.isFullTunnel()) {
                        removePending();
                        co_return HostedRefreshEnd::confirmed;
                    }
                    // Confirmed only by a registration made once the new
                    // configuration is in place.
                    lastConf = outcome->conf;
                    reapply = false;
                    // Example: connected with A, the answer is B. B is applied and the service
                    // asked again at once; a second B confirms, while a C is applied as the second
                    // in a row and waits first.
                    if (++appliedInRow < 2)
                        continue;
                    wait = f.timing.unsyncedRecheckNs;
                } else {
                    wait = backoff();
                    ++errors;
                    appliedInRow = 0;
                }
            } else {
                removePending();
                co_return HostedRefreshEnd::confirmed;
            }
        } else {
            const HostedRefreshFailure failure = f.failure(error);
            switch (failure.rejectionScope()) {
            case HostedRefreshFailure::RejectionScope::account:
                if (!f.isLive())
                    co_return HostedRefreshEnd::stale;
                // Records go before the teardown, so nothing that runs during that wait can find a
                // refused registration.
                removeAllStoredRegistrations(f.store.defaults);
                co_await f.teardownAccount();
                f.warn();
                co_return HostedRefreshEnd::accountRejected;
            case HostedRefreshFailure::RejectionScope::node:
                if (!f.isLive())
                    co_return HostedRefreshEnd::stale;
                removeStoredRegistration(f.nodeId, f.store.defaults);
                co_await f.teardownMember(error);
                co_return HostedRefreshEnd::nodeRejected;
            case HostedRefreshFailure::RejectionScope::cancelled:
                // Leaves the records and the pending mark as they are, since a cancelled request
                // settles nothing.
                co_return HostedRefreshEnd::cancelled;
            case HostedRefreshFailure::RejectionScope::retry:
                break;
            }
            wait = backoff();
            ++errors;
            appliedInRow = 0;
        }

        bool cancelled = false;
        try {
            // An exception from the sleep is taken as cancellation. The flag carries it out of the
            // handler, and the loop ends without another request.
            co_await f.sleep(wait);
        } catch (...) {
            cancelled = true;
        }
        if (cancelled)
            co_return HostedRefreshEnd::cancelled;
        if (!f.isLive())
            co_return HostedRefreshEnd::stale;
    }
}

HostedRegistrationRefreshTasks &HostedRegistrationRefreshTasks::shared() {
    return SharedInstances::get<HostedRegistrationRefreshTasks>(
        [] { return std::make_unique<HostedRegistrationRefreshTasks>(); });
}

namespace {

// Lets the caller finish its own work first: a refresh that starts while
// the members' records are being set reads them once they are.
struct NextTurn {
    bool await_ready() const noexcept { return false; }
    // A zero timer resumes the coroutine from the event loop, after the code now running has
    // returned to it.
    void await_suspend(std::coroutine_handle<> h) const { QTimer::singleShot(0, [h] { h.resume(); }); }
    void await_resume() const noexcept {}
};

QCoro::Task<void> runRefreshTask(QPointer<HostedRegistrationRefreshTasks> registry, QUuid profileId, QUuid token,
                                 HostedRegistrationRefreshTasks::Operation operation, CancellationToken cancel) {
    co_await NextTurn{};
    try {
        co_await operation(std::move(cancel));
    } catch (...) {
    }
    // The registry may be destroyed while the operation runs; the QPointer is then null and there
    // is no entry left to remove.
    if (!registry)
        co_return;
    // The profile may have been started again meanwhile. The id tells the entries apart, so an old
    // task does not remove its successor's.
    const auto it = registry->tasks.constFind(profileId);
    if (it != registry->tasks.cend() && it->id == token)
        registry->tasks.remove(profileId);
}

} // namespace

void HostedRegistrationRefreshTasks::start(const QUuid &profileId, Operation operation) {
    cancel(profileId);
    const QUuid token = QUuid::createUuid();
    CancellationSource source;
    // Entered before the task starts, so that the refresh can be found and cancelled from the
    // outset.
    tasks.insert(profileId, Entry{token, source});
    // Not awaited: the refresh ends on its own, or by its cancellation.
    (void)runRefreshTask(QPointer<HostedRegistrationRefreshTasks>(this), profileId, token, std::move(operation),
                         source.token());
}

void HostedRegistrationRefreshTasks::cancelOnAccountRejection(std::optional<QUuid> except) {
    // A copy of the keys, because cancel erases from the map during the loop.
    const QList<QUuid> ids = tasks.keys();
    for (const QUuid &id : ids)
        if (!except || id != *except)
            cancel(id);
}

bool HostedRegistrationRefreshTasks::cancel(const QUuid &profileId) {
    const auto it = tasks.find(profileId);
    if (it == tasks.end())
        return false;
    // The source is copied since erasing invalidates the iterator. Erasing comes before cancelling
    // because cancellation may run code at once that looks at the map.
    CancellationSource source = it->source;
    tasks.erase(it);
    source.cancel();
    return true;
}

} // namespace tovi
