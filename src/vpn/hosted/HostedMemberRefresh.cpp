// A member's changed configuration reaches the running shared tunnel, and a
// shared configuration older than the IPv6 default route is restarted once.
#include "vpn/hosted/HostedSharedSupport.h"

#include "app/AppState.h"
#include "nodes/HostedClientConfig.h"
#include "nodes/HostedDeviceKey.h"
#include "nodes/manage/HostedSharedCoordinator.h"
#include "storage/AppLogger.h"

#include <QPointer>

namespace tovi {

using namespace hosted;

// Runs refreshHostedProfile as an operation of the coordinator's queue and returns whether the
// running tunnel took the new configuration. False covers a profile without a hosted node, a
// superseded device key, an inactive member, a tunnel that is not running and an error. Errors are
// logged and shown to the user here and do not reach the caller.
QCoro::Task<bool> WireGuardMgr::enqueueHostedProfileRefresh(VPNProfile profile, QString clientPk, bool foreground) {
    if (!profile.hostedNodeId)
        co_return false;
    // The queued operation returns nothing, so its result travels through this heap flag, which
    // the operation and this coroutine both hold.
    auto applied = std::make_shared<bool>(false);
    QPointer<WireGuardMgr> self(this);
    HostedSharedCoordinator::Operation op = [self, profile, clientPk, foreground, applied]() -> QCoro::Task<void> {
        if (self)
            co_await self->refreshHostedProfile(profile, clientPk, !foreground, applied);
    };
    std::exception_ptr failure;
    try {
        co_await HostedSharedCoordinator::shared().enqueue(std::move(op));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        AppLogger::error(QStringLiteral("Failed to refresh hosted shared WireGuard configuration: ") +
                         errDesc(failure));
        if (self)
            self->setErrorMsg(tr("Configuration invalid"));
        co_return false;
    }
    co_return *applied;
}

QCoro::Task<void> WireGuardMgr::refreshHostedProfile(VPNProfile profile, QString clientPk, bool background,
                                                     std::shared_ptr<bool> applied) {
    const std::optional<QString> deviceKey = hostedDevicePublicKey();
    // A configuration registered for another public key does not fit the private key on this
    // device, so it is dropped before it can replace the profile in memory.
    if (!deviceKey || deviceKey->isEmpty() || *deviceKey != clientPk) {
        AppLogger::info(QStringLiteral("Skipping hosted profile refresh registered with a superseded device key: ") +
                        profile.name);
        co_return;
    }
    // Must be read before the new profile goes into the map: the fallback computes the route from
    // the current members and would otherwise already see the new state.
    const bool routeBefore = hostedSharedRoutesFullTunnel().value_or(hasDefaultRoute(hostedSharedMembers()));
    const QUuid id = profile.id;
    if (!profiles.contains(id) || !(profiles.value(id) == profile)) {
        profiles.insert(id, profile);
        AppState::shared().updateConnProfile(profile);
    }
    // An inactive member only gets its stored profile replaced. The tunnel stays as it is and the
    // flag stays false.
    if (!isProfileActive(id))
        co_return;
    const QList<VPNProfile> members = hostedSharedMembers();
    const Manager manager = managers.value(hostedSharedProfileId());
    if (members.isEmpty() || !manager)
        co_return;
    const QString text = hostedProfileConfig(members);
    // Example: a sole split-tunnel member whose new configuration covers all traffic gives false
    // before and true now, so the route changed.
    const bool routeChanged = routeBefore != hasDefaultRoute(members);

    QPointer<WireGuardMgr> self(this);
    bool done = false;
    const VPNConnStatus status = sharedStatus(manager);
    // A live update is tried only while the default route stays the same; a changed route needs a
    // restart. A background refresh does not interrupt the tunnel for that: it saves nothing here
    // and reports false.
    if (isRunning(status) && routeChanged) {
        if (background) {
            AppLogger::info(
                QStringLiteral("Hosted shared WireGuard default route would change; background refresh does not restart"));
        } else {
            AppLogger::info(
                QStringLiteral("Hosted shared WireGuard default route changed during refresh; restarting shared tunnel"));
            co_await restartHostedShared(text, members);
            done = true;
        }
    } else if (isRunning(status)) {
        co_await saveHostedSharedConfiguration(text, members, false);
        if (!self)
            co_return;
        // The error is kept and handled after the handler, because C++ does not allow co_await
        // inside a catch block and the restart below has to be awaited.
        std::exception_ptr updateError;
        try {
            co_await _sendHostedUpdate(text);
            done = true;
        } catch (...) {
            updateError = std::current_exception();
        }
        if (!self)
            co_return;
        // In the background a failed live update leaves the tunnel running with its old settings
        // while the new configuration is already saved. A foreground refresh restarts the tunnel
        // with the same text instead.
        if (updateError && background) {
            AppLogger::warning(
                QStringLiteral("Hosted shared WireGuard live refresh failed; background refresh does not restart: ") +
                errDesc(updateError));
        } else if (updateError) {
            AppLogger::warning(QStringLiteral("Hosted shared WireGuard live refresh failed; restarting with configuration: ") +
                               errDesc(updateError));
            co_await restartHostedShared(text, members);
            done = true;
        }
    } else if (status == VPNConnStatus::connecting) {
        // A tunnel still coming up gets no live update. The flag is set before the save suspends,
        // so the note is in place even if the status changes meanwhile.
        hostedPendingConfigRefresh = true;
        co_await saveHostedSharedConfiguration(text, members, false);
    }
    *applied = done;
}

// Restarts a connected shared tunnel whose stored configuration the tracker finds in need of the
// route. It does nothing without a manager, in another status or without members.
QCoro::Task<void> WireGuardMgr::migrateHostedIPv6Route() {
    const Manager manager = managers.value(hostedSharedProfileId());
    if (!manager || sharedStatus(manager) != VPNConnStatus::connected)
        co_return;
    if (!hostedLegacyRoutes.needsRouteRestart(hostedSharedStoredConfig()))
        co_return;
    const QList<VPNProfile> members = hostedSharedMembers();
    if (members.isEmpty())
        co_return;
    AppLogger::info(
        QStringLiteral("Hosted shared WireGuard configuration predates IPv6 default route; restarting to apply ::/0"));
    const QString text = hostedProfileConfig(members);
    QPointer<WireGuardMgr> self(this);
    co_await restartHostedShared(text, members);
    // Replaced only after the restart has returned. If the restart throws, the tracker keeps its
    // state and a later call can decide again.
    if (self)
        self->hostedLegacyRoutes = HostedLegacyRouteTracker{false, true};
}

} // namespace tovi
