/*
 * Decides whether a configuration may be written by comparing a lease's generations with the
 * current ones and by looking at the block and freeze flags. Both save overloads pass through
 * runSave, which counts the write while it runs; when the count returns to zero, finishSave wakes
 * the coroutines parked by waitUntilIdle. A clean-up therefore freezes first and waits second.
 */
#include "vpn/NEPreferenceGate.h"

#include "base/Cancellation.h"
#include "base/Shared.h"
#include "vpn/NEPreferenceItem.h"

#include <QMetaObject>
#include <QPointer>

namespace tovi {

namespace {

// Drops one hold: a count of 2 becomes 1, and a count of 1 removes the entry. Removal matters
// because callers test holds with contains(), so an entry left at zero would still count as held.
// A missing key is left alone.
void releaseCount(QHash<QUuid, int> &counts, const QUuid &key, bool *wasPresent = nullptr) {
    auto it = counts.find(key);
    if (wasPresent)
        *wasPresent = it != counts.end();
    if (it == counts.end())
        return;
    if (*it < 2)
        counts.erase(it);
    else
        --*it;
}

} // namespace

struct NEPreferenceGate::IdleAwaiter {
    NEPreferenceGate *gate;
    // With no save running, the waiter continues without suspending.
    bool await_ready() const noexcept { return gate->m_inFlightSaves < 1; }
    void await_suspend(std::coroutine_handle<> h) { gate->m_idleWaiters.push_back(h); }
    void await_resume() const noexcept {}
};

NEPreferenceGate &NEPreferenceGate::shared() {
    return SharedInstances::get<NEPreferenceGate>([] { return std::make_unique<NEPreferenceGate>(); });
}

NEPreferenceGate::NEPreferenceGate() = default;
NEPreferenceGate::~NEPreferenceGate() = default;

bool NEPreferenceGate::isCurrent(const ConnectLease &lease) const {
    if (connectsBlocked || isFrozen)
        return false;
    if (m_frozenProfiles.contains(lease.profileId) || m_connectBlockedProfiles.contains(lease.profileId))
        return false;
    if (lease.sessionGen != sessionGen)
        return false;
    return lease.profileGen == profileGen(lease.profileId);
}

ConnectLease NEPreferenceGate::takeLease(const QUuid &profileId) {
    // The generation advances before it is read. From 0, the first lease carries 1 and the second
    // 2, so the first no longer matches.
    invalidate(profileId);
    return ConnectLease{sessionGen, profileId, profileGen(profileId)};
}

QCoro::Task<void> NEPreferenceGate::save(std::shared_ptr<NEPreferenceItem> item, ConnectLease lease) {
    if (!isCurrent(lease))
        throw CancellationError();
    // The gate may be destroyed while the write is suspended, so it is tracked by a QPointer and
    // tested before use.
    QPointer<NEPreferenceGate> self(this);
    co_await runSave(std::move(item));
    // Saved, but a newer request, a block or a freeze came meanwhile: the
    // caller must not go on with the attempt.
    if (!self || !self->isCurrent(lease))
        throw CancellationError();
}

QCoro::Task<void> NEPreferenceGate::save(std::shared_ptr<NEPreferenceItem> item, QUuid profileId) {
    // Connect blocks and generations are not consulted here, so such a save still goes through
    // while connects are blocked.
    if (isFrozen || m_frozenProfiles.contains(profileId))
        throw CancellationError();
    co_await runSave(std::move(item));
}

QCoro::Task<void> NEPreferenceGate::runSave(std::shared_ptr<NEPreferenceItem> item) {
    QPointer<NEPreferenceGate> self(this);
    // Counted before the first suspension, so a clean-up that begins waiting during the write sees
    // it.
    ++m_inFlightSaves;
    // The count must end on every path, or clean-ups would wait forever.
    try {
        co_await item->saveToPreferences();
    } catch (...) {
        if (self)
            self->finishSave();
        throw;
    }
    if (self)
        self->finishSave();
}

void NEPreferenceGate::finishSave() {
    --m_inFlightSaves;
    if (m_inFlightSaves != 0)
        return;
    std::vector<std::coroutine_handle<>> waiters;
    // Swapping empties the member list, so each handle is resumed once and later waiters wait for
    // the next idle moment.
    waiters.swap(m_idleWaiters);
    // Waiters go on after the finishing save has returned to its caller, as
    // their own turns of the event loop, in the order they began to wait.
    for (std::coroutine_handle<> h : waiters)
        QMetaObject::invokeMethod(this, [h] { h.resume(); }, Qt::QueuedConnection);
}

QCoro::Task<void> NEPreferenceGate::waitUntilIdle() {
    co_await IdleAwaiter{this};
}

void NEPreferenceGate::invalidate(const QUuid &profileId) { ++m_profileGens[profileId]; }

void NEPreferenceGate::blockConnects(const QUuid &profileId) { ++m_connectBlockedProfiles[profileId]; }

void NEPreferenceGate::unblockConnects(const QUuid &profileId) {
    bool wasBlocked = false;
    releaseCount(m_connectBlockedProfiles, profileId, &wasBlocked);
    // Without this, a lease taken before or during the block would hold again once the block is
    // lifted. An unmatched release changes no generation.
    if (wasBlocked)
        invalidate(profileId);
}

void NEPreferenceGate::freeze(const QUuid &profileId) { ++m_frozenProfiles[profileId]; }

void NEPreferenceGate::unfreeze(const QUuid &profileId) { releaseCount(m_frozenProfiles, profileId); }

} // namespace tovi
