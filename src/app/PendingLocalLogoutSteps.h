#pragma once

#include "app/PendingLocalLogoutLedger.h"
#include "storage/Keychain.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovi {

// Whose clean-up a run of the step engine may do.
struct PendingLogoutResumeScope {
    enum class Kind { isolated, teardown };
    Kind kind = Kind::teardown;
    // isolated: the vault of a session that must not be disturbed.
    std::optional<QString> activeVeskId;

    static PendingLogoutResumeScope isolated(std::optional<QString> activeVeskId) {
        return {Kind::isolated, std::move(activeVeskId)};
    }
    static PendingLogoutResumeScope teardown() { return {Kind::teardown, std::nullopt}; }
    bool operator==(const PendingLogoutResumeScope &o) const {
        return kind == o.kind && (kind == Kind::teardown || activeVeskId == o.activeVeskId);
    }
};

// The first text when present and non-empty, else whether the second is.
bool hasNonEmpty(const std::optional<QString> &first, const std::optional<QString> &second);

// The step engine: works off the steps the ledger still owes, in step order,
// within a scope. Every effect goes through a hook, filled anew by the owner
// for every run. Main thread.
struct PendingLocalLogoutSteps {
    std::function<QList<PendingLocalLogoutRecord>()> loadLedger;
    std::function<void(PendingLocalLogoutStep, const QStringList &epochs)> markDone;
    // True when no saved VPN configuration remains.
    std::function<QCoro::Task<bool>()> removeNEPreferences;
    std::function<SecretEntryRemoval(const QString &veskId)> removeDeviceKey;
    std::function<void()> clearLocalSession;
    std::function<bool()> veskIdPresent;
    // The account key is confirmed absent: storage readable and holding none.
    std::function<bool()> accountKeyAbsent;
    std::function<void(PendingLocalLogoutStep)> reportFailure;
    std::function<void(PendingLocalLogoutStep)> reportDeferred;

    // The steps a run in `scope` would take for `record`, in step order.
    static QList<PendingLocalLogoutStep> plan(const PendingLocalLogoutRecord &record,
                                              const PendingLogoutResumeScope &scope);
    // Suspends only while the VPN configurations are removed. The hooks are
    // copied first, so the bundle may be a temporary.
    QCoro::Task<void> run(PendingLogoutResumeScope scope) const;
};

// Decides, whenever clean-up may have been left behind, between nothing, an
// isolated run that leaves the session in use alone, and a full teardown.
struct PendingLogoutResumeFlow {
    std::function<bool()> barrierInProgress;
    std::function<QList<PendingLocalLogoutRecord>()> loadLedger;
    std::function<std::optional<QString>()> restoredVeskId;
    std::function<std::optional<QString>()> persistedEpoch;
    std::function<std::optional<QString>()> persistedVeskId;
    std::function<std::optional<QString>()> persistedAppId;
    std::function<void(const std::optional<QString> &veskId)> runIsolated;
    // The flag: some record still owes removeNEPreferences.
    std::function<void(bool owesNEPreferences)> runTeardown;

    // The scope it started, or nothing when it started nothing.
    std::optional<PendingLogoutResumeScope> run() const;
};

} // namespace tovi
