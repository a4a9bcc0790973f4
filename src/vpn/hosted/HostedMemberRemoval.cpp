// Members leaving the shared tunnel: one member's disconnect, the stop of
// the whole tunnel, and the removal of a deleted member with its deferred
// clean-up.
#include "vpn/hosted/HostedSharedSupport.h"

#include "app/AppState.h"
#include "base/Cancellation.h"
#include "base/Error.h"
#include "nodes/HostedClientConfig.h"
#include "nodes/manage/HostedSharedCoordinator.h"
#include "platform/vpn/VpnPreferences.h"
#include "storage/AppLogger.h"
#include "storage/ProfileStorage.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/PendingStops.h"
#include "vpn/VPNConn.h"

#include <QPointer>

namespace tovi {

using namespace hosted;

namespace {

// Stores the shared configuration of `members` and hands it to the tunnel
// when that runs.
QCoro::Task<void> saveAndUpdateShared(QPointer<WireGuardMgr> self, QList<VPNProfile> members) {
    const QString text = hostedProfileConfig(members);
    co_await self->saveHostedSharedConfiguration(text, members, false);
    // The manager can be destroyed while the save is suspended, so the pointer is tested again.
    // The running state is also read only now, since the tunnel may have gone down meanwhile.
    if (self && isRunning(sharedStatus(self->managers.value(WireGuardMgr::hostedSharedProfileId()))))
        co_await self->_sendHostedUpdate(text);
}

} // namespace

// ------------------------------------------------------------ member disconnect

QCoro::Task<void> WireGuardMgr::enqueueHostedPeerRemoval(QUuid id) {
    // Queues the removal through the coordinator, so that it does not interleave with other queued
    // changes to the shared tunnel. The guarded pointer covers a manager destroyed before its turn
    // comes.
    QPointer<WireGuardMgr> self(this);
    HostedSharedCoordinator::Operation removal = [self, id]() -> QCoro::Task<void> {
        if (!self)
            co_return;
        co_await self->removeHostedPeer(id);
    };
    try {
        co_await HostedSharedCoordinator::shared().enqueue(std::move(removal));
    } catch (...) {
    }
}

// Takes one member out of the shared tunnel. Without a manager only the member's state is cleared;
// for the last member the tunnel is stopped; with others left, their configuration is saved and
// sent live, or the tunnel is restarted if the default route changes or the live update fails.
QCoro::Task<void> WireGuardMgr::removeHostedPeer(QUuid id) {
    QPointer<WireGuardMgr> self(this);
    AppState &app = AppState::shared();
    // Uses the raw object, so after a suspension it may be called only once the guarded pointer
    // has been tested.
    const auto report = [this](const QString &line, const std::exception_ptr &error) {
        AppLogger::error(line + errDesc(error));
        setErrorMsg(tr("Disconnect failed") + QStringLiteral(": ") + userText(error));
    };
    // Runs first because it needs the member's profile to find the node, and because the member's
    // registration refresh has to end before the member is taken out.
    disconnectUnconfirmedFullTunnelMember(id);
    isRestartingHostedShared = false;
    // Taken with the leaving member still counted. It is compared later with the route of the
    // remaining members to choose between live update and restart.
    const bool routedBefore = hostedSharedRoutesFullTunnel().value_or(hasDefaultRoute(hostedSharedMembers()));
    manualDisconnects.insert(id);
    statuses.insert(id, VPNConnStatus::disconnecting);
    app.updateStatus(VPNStatus::disconnecting(), id);
    updatePublishedState();
    const QList<VPNProfile> remaining = hostedSharedMembers(id);
    const Manager manager = managers.value(hostedSharedProfileId());
    if (!manager) {
        // Known to have no shared configuration: nothing to stop.
        if (VpnPreferences::shared().isServiceAvailable() && initialLoadDone())
            PendingStops::remove(id, PendingStops::List::hostedMembers);
        clearConnectionState(id);
        co_return;
    }

    if (remaining.isEmpty()) {
        // With on-demand left on, the system could bring the tunnel up again right after the stop,
        // so the change is saved before stopping. A failed save does not hold back the disconnect.
        manager->setOnDemandEnabled(false);
        try {
            co_await saveHostedSharedManager(manager, std::nullopt);
        } catch (...) {
        }
        if (!self)
            co_return;
        // The save suspended, and the user may have connected this member again since. Stopping
        // now would cut that new connection, so the request is given up.
        if (!isManualDisconnectPending(id)) {
            const auto it = profiles.constFind(id);
            AppLogger::info(QStringLiteral("Skipping stale hosted peer disconnect request: ") +
                            (it == profiles.cend() ? uuidText(id) : it->name));
            co_return;
        }
        // Another member may have joined during the save. The tunnel then has to stay up, and the
        // member is removed by rewriting the configuration for those now present.
        const QList<VPNProfile> again = hostedSharedMembers(id);
        if (!again.isEmpty()) {
            std::exception_ptr error;
            try {
                co_await saveAndUpdateShared(self, again);
            } catch (...) {
                error = std::current_exception();
            }
            if (!self)
                co_return;
            if (error)
                report(QStringLiteral("Failed to refresh configuration after hosted peer removal: "), error);
            clearConnectionState(id);
            // The stops are confirmed only when the rewritten configuration was saved and, with
            // the tunnel running, sent. After an error the member is cleared from the state but
            // its stop stays unconfirmed.
            if (!error)
                confirmHostedStops();
            co_return;
        }
        if (!isDown(sharedStatus(manager))) {
            // The status handling clears the member once the tunnel is down.
            manager->connection()->stop();
            co_return;
        }
        // With the tunnel already down no status change will follow to clear the member, so it is
        // done here.
        clearConnectionState(id);
        confirmHostedStopsWhileDown();
        co_return;
    }

    QString text;
    try {
        // Built before anything is saved or sent, so a configuration that cannot be assembled
        // leaves the stored one and the running tunnel untouched.
        text = hostedProfileConfig(remaining);
    } catch (...) {
        report(QStringLiteral("Hosted peer removal failed: "), std::current_exception());
        clearConnectionState(id);
        co_return;
    }
    std::exception_ptr error;
    // Example: a full-tunnel member leaves and a split-tunnel member stays. The route was true and
    // is now false, so the tunnel restarts. If both were split, false equals false and a live
    // update is enough.
    if (hasDefaultRoute(remaining) != routedBefore) {
        AppLogger::info(QStringLiteral("Hosted shared WireGuard default route changed; restarting shared tunnel for remaining peers"));
        clearConnectionState(id);
    } else {
        try {
            co_await saveHostedSharedConfiguration(text, remaining, false);
        } catch (...) {
            error = std::current_exception();
        }
        if (!self)
            co_return;
        // A failed save ends the removal, whereas a failed live update below goes on to a restart:
        // by then the new configuration is stored and only the running tunnel lags behind.
        if (error) {
            report(QStringLiteral("Hosted peer removal failed: "), error);
            clearConnectionState(id);
            co_return;
        }
        try {
            co_await _sendHostedUpdate(text);
        } catch (...) {
            error = std::current_exception();
        }
        if (!self)
            co_return;
        clearConnectionState(id);
        if (!error) {
            confirmHostedStops();
            co_return;
        }
        AppLogger::warning(QStringLiteral("Live update after hosted peer removal failed; restarting shared tunnel for remaining peers: ") +
                           errDesc(error));
        // The same variable receives the result of the restart. Without the reset a successful
        // restart would still be treated as a failure below.
        error = nullptr;
    }
    // Reached either because the default route changed or because the live update failed. In both
    // cases the member's state has been cleared already.
    try {
        co_await restartHostedShared(text, remaining);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    if (!error) {
        confirmHostedStops();
        co_return;
    }
    // With the service gone, the others come back when it returns.
    report(QStringLiteral("Hosted peer removal failed: "), error);
    // Only the remaining members are passed on, so the one the user disconnected is not among
    // those to be restored.
    oweHostedRestore(remaining);
    clearConnectionState(id);
}

// ------------------------------------------------------------ stop and deleted members

QCoro::Task<void> WireGuardMgr::stopHostedSharedTunnel() {
    // Stops the tunnel for all members at once. They are marked as manually disconnected before
    // the first suspension, so code running during the save already sees them as leaving.
    QPointer<WireGuardMgr> self(this);
    // This snapshot is used to the end, so a member that appears during the save is not cleared
    // along with the others.
    const QList<QUuid> inUse = connectionList();
    const Manager manager = managers.value(hostedSharedProfileId());
    if (inUse.isEmpty() && !manager)
        co_return;
    AppState &app = AppState::shared();
    for (const QUuid &id : inUse) {
        disconnectUnconfirmedFullTunnelMember(id);
        manualDisconnects.insert(id);
        statuses.insert(id, VPNConnStatus::disconnecting);
        app.updateStatus(VPNStatus::disconnecting(), id);
    }
    isRestartingHostedShared = false;
    updatePublishedState();
    // Without a manager there is no tunnel whose status could end the disconnecting state, so the
    // members are cleared directly.
    if (!manager) {
        for (const QUuid &id : inUse)
            clearConnectionState(id);
        co_return;
    }
    // Switched off and saved before the stop, for the same reason as in removeHostedPeer:
    // on-demand could otherwise start the tunnel again.
    manager->setOnDemandEnabled(false);
    try {
        co_await saveHostedSharedManager(manager, std::nullopt);
    } catch (...) {
    }
    if (!self)
        co_return;
    // While the tunnel is still up the members stay in the disconnecting state and are not cleared
    // here. Only a tunnel that is already down is finished at once below.
    if (!isDown(sharedStatus(manager))) {
        manager->connection()->stopForUser();
        AppLogger::info(QStringLiteral("Hosted shared WireGuard tunnel stopped"));
        co_return;
    }
    for (const QUuid &id : inUse)
        clearConnectionState(id);
    confirmHostedStopsWhileDown();
}

// Rewrites or removes the stored shared configuration so that it no longer holds the deleted
// member. It throws when the configuration cannot be loaded, which lets
// cleanUpDeletedHostedProfile record the clean-up as failed.
QCoro::Task<void> WireGuardMgr::removeDeletedHostedMember(QUuid id) {
    const QUuid sentinel = hostedSharedProfileId();
    QPointer<WireGuardMgr> self(this);
    preparedHostedProfiles.remove(id);
    if (!managers.contains(sentinel)) {
        const bool loaded = co_await loadConfigurations();
        if (!self)
            throw CancellationError();
        // A failed load is not the same as finding nothing: the member may still be in the stored
        // configuration. Only a successful load without a shared entry counts as nothing to clean.
        if (!loaded)
            throw makeError(tr("Hosted shared VPN configuration could not be loaded for cleanup"));
        if (!managers.contains(sentinel))
            co_return;
    }
    // Called only after the new configuration has been stored or applied. If that throws, the
    // member's records stay in memory.
    const auto forget = [this, id] {
        AppLogger::info(QStringLiteral("Rewrote hosted shared WireGuard configuration without the deleted member"));
        profiles.remove(id);
        statuses.remove(id);
        hostedMembership.remove(id);
    };
    const auto removeShared = [this, sentinel](Manager manager) -> QCoro::Task<void> {
        QPointer<WireGuardMgr> self(this);
        co_await manager->removeFromPreferences();
        // Another manager may have taken this place in the map while the removal was suspended, so
        // the entry is dropped only if it is still the removed one.
        if (self && self->managers.value(sentinel) == manager)
            self->managers.remove(sentinel);
    };
    // Decided from the stored member ids, not from who is connected, because a disconnected member
    // can still be part of the stored configuration.
    const HostedMembersRemoval removal = hostedMembersRemoving(id, storedHostedMemberIds());
    const Manager manager = managers.value(sentinel);
    switch (removal.kind) {
    case HostedMembersRemoval::Kind::notMember: co_return;
    case HostedMembersRemoval::Kind::lastMember:
        co_await removeShared(manager);
        if (!self)
            co_return;
        AppLogger::info(QStringLiteral("Removed hosted shared WireGuard configuration after deleting its last member"));
        profiles.remove(id);
        statuses.remove(id);
        hostedMembership.remove(id);
        co_return;
    case HostedMembersRemoval::Kind::remaining: break;
    }

    const HostedSharedCoordinator &coordinator = HostedSharedCoordinator::shared();
    QList<VPNProfile> remaining;
    // Memory comes before storage, as it may hold a newer profile. Members awaiting their own
    // deletion are left out: if A is removed while B is also marked deleted, stored members A, B
    // and C give a configuration for C alone.
    for (const QUuid &other : removal.remaining) {
        std::optional<VPNProfile> p;
        if (const auto it = profiles.constFind(other); it != profiles.cend())
            p = *it;
        else
            p = ProfileStorage::shared().profile(other);
        if (p && !coordinator.deleted.contains(other))
            remaining.append(*p);
    }
    // The stored ids named other members, but none has a usable profile left. A configuration
    // without members has no purpose, so the shared entry goes.
    if (remaining.isEmpty()) {
        co_await removeShared(manager);
        co_return;
    }
    const QString text = hostedProfileConfig(remaining);
    const bool running = isRunning(sharedStatus(manager));
    if (running && hasDefaultRoute(remaining) != hostedSharedRoutesFullTunnel().value_or(false)) {
        co_await restartHostedShared(text, remaining);
    } else {
        // The current on-demand setting is passed along, so that deleting one member does not
        // switch it for the others.
        co_await saveHostedSharedConfiguration(text, remaining, false, std::nullopt, manager->isOnDemandEnabled());
        if (running && self)
            co_await self->_sendHostedUpdate(text);
    }
    if (self)
        forget();
}

// Disconnects a deleted member, then removes it from the shared configuration within the
// coordinator's queue. The generation ties the call to one particular deletion, so a profile
// restored or deleted again since is left alone.
QCoro::Task<void> WireGuardMgr::cleanUpDeletedHostedProfile(VPNProfile profile, qint64 generation) {
    HostedSharedCoordinator &coordinator = HostedSharedCoordinator::shared();
    NEPreferenceGate &gate = NEPreferenceGate::shared();
    const QUuid id = profile.id;
    const auto stale = [] { AppLogger::info(QStringLiteral("Skipping stale hosted profile cleanup (restored or deleted again since)")); };
    if (!coordinator.deleted.contains(id) || coordinator.deleted.value(id) != int(generation)) {
        stale();
        co_return;
    }
    QPointer<WireGuardMgr> self(this);
    // Blocked before the disconnect, so the member cannot connect again while its clean-up waits
    // in the queue. The paths after the queue each lift the block.
    gate.blockConnects(id);
    gate.invalidate(id);
    const VPNConnStatus status = statuses.value(id, VPNConnStatus::disconnected);
    if (status != VPNConnStatus::disconnected && status != VPNConnStatus::invalid)
        co_await disconnect(id, true);

    // Shared holders, since the queued operation fills them in and this coroutine reads them
    // afterwards. They keep a removal error apart from an error of the queue itself.
    auto skipped = std::make_shared<bool>(false);
    auto removalError = std::make_shared<std::exception_ptr>();
    HostedSharedCoordinator::Operation cleanup = [self, id, generation, skipped, removalError]() -> QCoro::Task<void> {
        HostedSharedCoordinator::Operation remove = [self, id]() -> QCoro::Task<void> {
            // Thrown instead of returning, so a manager that has gone away is not taken for a
            // completed removal.
            if (!self)
                throw CancellationError();
            co_await self->removeDeletedHostedMember(id);
        };
        co_await HostedSharedCoordinator::shared().runCleanupIfCurrent(id, int(generation), std::move(remove), *skipped,
                                                                       *removalError);
    };
    std::exception_ptr queueError;
    try {
        co_await coordinator.enqueue(std::move(cleanup));
    } catch (...) {
        queueError = std::current_exception();
    }
    // Here the clean-up did not run to its end in the queue, so finishCleanup is not called and
    // the deletion is not recorded as finished.
    if (queueError) {
        gate.unblockConnects(id);
        std::rethrow_exception(queueError);
    }
    if (*skipped) {
        gate.unblockConnects(id);
        stale();
        co_return;
    }
    // The outcome is recorded before connects are allowed again. A removal error is passed as
    // failure first and only then rethrown to the caller.
    coordinator.finishCleanup(id, int(generation), !*removalError);
    gate.unblockConnects(id);
    if (*removalError)
        std::rethrow_exception(*removalError);
}

} // namespace tovi
