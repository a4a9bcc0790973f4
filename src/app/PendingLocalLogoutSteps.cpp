/*
 * Works off clean-up that earlier logouts left behind, in two layers joined by a scope.
 * PendingLogoutResumeFlow::run() compares the ledger with the identity now in use or stored and
 * starts nothing, an isolated run or a teardown; PendingLocalLogoutSteps::run() turns each record
 * into a plan for its scope and carries the plans out step by step. A step is marked done only
 * when its effect is confirmed or there is nothing to remove, so a failed or interrupted step
 * stays owed for a later run.
 */
#include "app/PendingLocalLogoutSteps.h"

namespace tovi {

bool hasNonEmpty(const std::optional<QString> &first, const std::optional<QString> &second) {
    if (first && !first->isEmpty())
        return true;
    return second && !second->isEmpty();
}

QList<PendingLocalLogoutStep> PendingLocalLogoutSteps::plan(const PendingLocalLogoutRecord &record,
                                                            const PendingLogoutResumeScope &scope) {
    QList<PendingLocalLogoutStep> out;
    if (scope.kind == PendingLogoutResumeScope::Kind::teardown) {
        for (PendingLocalLogoutStep s : allPendingLocalLogoutSteps())
            if (record.steps.contains(s))
                out << s;
        return out;
    }
    // A record without a vault also differs from the active one, so its key step is planned here
    // and run() then closes it without removing anything.
    const std::optional<QString> &active = scope.activeVeskId;
    // With no vault to compare against, no key can be told apart from the one in use, so nothing
    // is planned.
    if (!active || active->isEmpty())
        return out;
    // Only another vault's device key: the other steps would tear down the
    // session in use.
    if (record.steps.contains(PendingLocalLogoutStep::removeDeviceKey) && record.veskId != active)
        out << PendingLocalLogoutStep::removeDeviceKey;
    return out;
}

QCoro::Task<void> PendingLocalLogoutSteps::run(PendingLogoutResumeScope scope) const {
    // This copy lives in the coroutine frame. After the co_await below `this` may be gone, so the
    // rest uses `h` alone.
    const PendingLocalLogoutSteps h = *this;
    const QList<PendingLocalLogoutRecord> records = h.loadLedger();
    // plans[i] belongs to records[i]. Both are fixed before the suspension, so a ledger change
    // during the wait does not alter what this run does.
    QList<QList<PendingLocalLogoutStep>> plans;
    plans.reserve(records.size());
    for (const PendingLocalLogoutRecord &r : records)
        plans << plan(r, scope);
    auto epochsPlanning = [&](PendingLocalLogoutStep step) {
        QStringList epochs;
        for (qsizetype i = 0; i < records.size(); ++i)
            if (plans[i].contains(step))
                epochs << records[i].epoch;
        return epochs;
    };

    // One removal serves all the records that owe it, so their epochs are marked together. A
    // failure does not hold back the later steps.
    if (const QStringList epochs = epochsPlanning(PendingLocalLogoutStep::removeNEPreferences); !epochs.isEmpty()) {
        if (co_await h.removeNEPreferences())
            h.markDone(PendingLocalLogoutStep::removeNEPreferences, epochs);
        else
            h.reportFailure(PendingLocalLogoutStep::removeNEPreferences);
    }

    for (qsizetype i = 0; i < records.size(); ++i) {
        if (!plans[i].contains(PendingLocalLogoutStep::removeDeviceKey))
            continue;
        const PendingLocalLogoutRecord &r = records[i];
        // No vault named means no key to remove; left unmarked, the step would be owed on every
        // run.
        if (!r.veskId || r.veskId->isEmpty()) {
            h.markDone(PendingLocalLogoutStep::removeDeviceKey, {r.epoch});
            continue;
        }
        switch (h.removeDeviceKey(*r.veskId)) {
        case SecretEntryRemoval::removed:
            h.markDone(PendingLocalLogoutStep::removeDeviceKey, {r.epoch});
            break;
        case SecretEntryRemoval::deferred:
            h.reportDeferred(PendingLocalLogoutStep::removeDeviceKey);
            break;
        case SecretEntryRemoval::failed:
            h.reportFailure(PendingLocalLogoutStep::removeDeviceKey);
            break;
        }
    }

    if (const QStringList epochs = epochsPlanning(PendingLocalLogoutStep::clearLocalSession); !epochs.isEmpty()) {
        // The hook returns nothing, so success is read back from storage: both the vault ID and
        // the account key must be gone.
        h.clearLocalSession();
        const bool veskIdLeft = h.veskIdPresent();
        const bool keyGone = h.accountKeyAbsent();
        if (!veskIdLeft && keyGone)
            h.markDone(PendingLocalLogoutStep::clearLocalSession, epochs);
        else
            h.reportFailure(PendingLocalLogoutStep::clearLocalSession);
    }
}

std::optional<PendingLogoutResumeScope> PendingLogoutResumeFlow::run() const {
    if (barrierInProgress())
        return std::nullopt;
    const QList<PendingLocalLogoutRecord> records = loadLedger();
    if (records.isEmpty())
        return std::nullopt;
    const std::optional<QString> restored = restoredVeskId();
    const std::optional<QString> epoch = persistedEpoch();
    const std::optional<QString> storedVesk = persistedVeskId();
    const std::optional<QString> storedApp = persistedAppId();

    if (restored && !restored->isEmpty()) {
        runIsolated(restored);
        return PendingLogoutResumeScope::isolated(restored);
    }
    // With a record for epoch A, stored epoch A leads to a teardown, while stored epoch B with a
    // stored vault V leads to an isolated run protecting V. If only an app ID is stored, the scope
    // has no vault and plan() yields no steps.
    const bool epochCovered =
        epoch && std::any_of(records.begin(), records.end(), [&](const auto &r) { return r.epoch == *epoch; });
    if (epoch && !epochCovered && hasNonEmpty(storedVesk, storedApp)) {
        // The stored identity belongs to a later session the ledger does not cover.
        const std::optional<QString> protect =
            storedVesk && !storedVesk->isEmpty() ? storedVesk : std::optional<QString>();
        runIsolated(protect);
        return PendingLogoutResumeScope::isolated(protect);
    }
    const bool owesNE = std::any_of(records.begin(), records.end(), [](const auto &r) {
        return r.steps.contains(PendingLocalLogoutStep::removeNEPreferences);
    });
    runTeardown(owesNE);
    return PendingLogoutResumeScope::teardown();
}

} // namespace tovi
