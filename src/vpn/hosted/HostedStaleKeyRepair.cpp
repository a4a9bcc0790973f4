// Bringing what the VPN preferences and the profile store hold back in line
// with the current device key and the one shared tunnel.
#include "vpn/hosted/HostedSharedSupport.h"

#include "app/AppState.h"
#include "base/Cancellation.h"
#include "nodes/HostedWGConfig.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "nodes/manage/HostedSharedCoordinator.h"
#include "nodes/manage/HostedVM.h"
#include "platform/vpn/VpnPreferences.h"
#include "storage/AppLogger.h"
#include "storage/ProfileStorage.h"
#include "vpn/NEPreferenceGate.h"

#include <QPointer>

namespace tovi {

using namespace hosted;

namespace {

// Works in two steps: a queued operation takes the old tunnel away, then the stale members are
// connected again one by one. The token fixes the login session for which the repair was asked. It
// is a free function holding a QPointer, since WireGuardMgr may go away during any wait.
QCoro::Task<void> runStaleKeyRepair(QPointer<WireGuardMgr> self, QList<VPNProfile> stale,
                                    std::optional<qint64> token) {
    // A lambda coroutine reads its captures from the closure, which therefore has to live until
    // the task ends.
    HostedSharedCoordinator::Operation removal = [self, stale, token]() -> QCoro::Task<void> {
        // Tested when the operation's turn comes, because the session may have ended while it was
        // queued.
        if (!isHostedSessionCurrent(token) || !self)
            throw CancellationError();
        // Cleared before the first suspension, so that code running during the waits finds no
        // admission made under the old key.
        self->hostedMembership.admittedKeys.clear();
        const QUuid sharedId = WireGuardMgr::hostedSharedProfileId();
        if (const WireGuardMgr::Manager manager = self->managers.value(sharedId)) {
            std::exception_ptr failure;
            // Off before the stop, as for any stop: the service would
            // otherwise start it again, on the old key, until its removal.
            if (manager->isOnDemandEnabled()) {
                manager->setOnDemandEnabled(false);
                manager->setOnDemandRules({});
                try {
                    co_await self->saveHostedSharedManager(manager, std::nullopt);
                } catch (...) {
                    // A failed step is logged and the next one still runs: neither a failed save
                    // nor a late stop keeps the configuration from being removed.
                    failure = std::current_exception();
                }
                if (!self)
                    co_return;
                if (failure)
                    AppLogger::error(QStringLiteral("Failed to disable On-Demand of the hosted shared tunnel on a superseded key: ") +
                                     errDesc(failure));
                // Reset so that the next step does not report this failure as its own.
                failure = nullptr;
            }
            if (!isDown(sharedStatus(manager))) {
                manager->connection()->stop();
                // Its interface holds the members' addresses until it is
                // down: a tunnel on the new key started earlier is refused.
                try {
                    co_await self->waitForHostedSharedStop(manager);
                } catch (...) {
                    failure = std::current_exception();
                }
                if (!self)
                    co_return;
                if (failure)
                    AppLogger::warning(QStringLiteral("Hosted shared tunnel on a superseded key did not stop in time: ") +
                                       errDesc(failure));
                failure = nullptr;
            }
            try {
                co_await manager->removeFromPreferences();
            } catch (...) {
                failure = std::current_exception();
            }
            if (!self)
                co_return;
            // The table entry goes only after a successful removal, and only if it is still this
            // manager: another may have been put there during the waits.
            if (failure)
                AppLogger::error(QStringLiteral("Failed to remove hosted shared preferences that use a superseded key: ") +
                                 errDesc(failure));
            else if (self->managers.value(sharedId) == manager)
                self->managers.remove(sharedId);
        }
        // Done with or without a manager, so that no timeout or restart mark of the old tunnel is
        // carried into the reconnects below.
        self->hostedPendingConfigRefresh = false;
        self->isRestartingHostedShared = false;
        self->cancelConnTimeoutTimer(sharedId);
        self->connTimeoutLedger.cancel(sharedId);
        self->hostedLegacyRoutes.restartPending = false;
        for (const VPNProfile &p : stale)
            self->clearConnectionState(p.id);
    };
    std::exception_ptr failure;
    try {
        co_await HostedSharedCoordinator::shared().enqueue(std::move(removal));
    } catch (...) {
        failure = std::current_exception();
    }
    // Without the removal there is no reconnect. The flag is cleared so that a later call can try
    // again.
    if (failure) {
        AppLogger::warning(QStringLiteral("Hosted stale-key repair cancelled: ") + errDesc(failure));
        if (self)
            self->hostedStaleKeyRepairInFlight = false;
        co_return;
    }
    // The session is tested again before each member, since each connect may suspend. If the user
    // logs out during the first of three, the other two are left alone; without a token none is
    // connected.
    for (const VPNProfile &p : stale) {
        if (!AppState::shared().isLoggedIn() || !token || HostedPeerRegistry::shared().sessionToken() != token)
            break;
        co_await HostedVM::shared().prepareHostedProfileConnect(p);
    }
    if (self)
        self->hostedStaleKeyRepairInFlight = false;
}

} // namespace

// One repair runs at a time; a call made meanwhile is dropped together with its list. The session
// token is read here, at the call, and not when the queued work starts.
void WireGuardMgr::repairStaleHostedKey(const QList<VPNProfile> &stale) {
    if (hostedStaleKeyRepairInFlight)
        return;
    hostedStaleKeyRepairInFlight = true;
    AppLogger::warning(QStringLiteral("Hosted shared tunnel runs a superseded device key; reconnecting %1 member(s) "
                                      "with the current key")
                           .arg(stale.size()));
    // Not tied to the caller: the status handling that found the stale key
    // goes on at once.
    (void)runStaleKeyRepair(QPointer<WireGuardMgr>(this), stale, HostedPeerRegistry::shared().sessionToken());
}

// Rewrites only hosted profiles whose text changes when the key lines are taken out, so a second
// run writes nothing. The loop goes over its own list, which updates to the store do not disturb.
void WireGuardMgr::stripPlaintextPrivateKeys() {
    const QList<VPNProfile> stored = ProfileStorage::shared().profiles();
    for (VPNProfile p : stored) {
        if (!p.hostedNodeId)
            continue;
        const QString stripped = stripPrivateKeyLines(p.rawConfig);
        if (stripped == p.rawConfig)
            continue;
        p.rawConfig = stripped;
        if (ProfileStorage::shared().update(p))
            AppLogger::info(QStringLiteral("Removed plaintext PrivateKey from hosted profile: ") + p.name);
    }
}

// Switches On-Demand off, stops the tunnel and removes its configuration, in that order, so that
// the service does not start it again in between. A failed save or removal is only logged, and the
// connection record is dropped either way.
QCoro::Task<void> WireGuardMgr::cleanUpLegacyHostedManager(Manager manager, VPNProfile profile) {
    AppLogger::warning(QStringLiteral("Cleaning up legacy hosted WireGuard manager: ") + profile.name);
    QPointer<WireGuardMgr> self(this);
    manager->setOnDemandEnabled(false);
    manager->setOnDemandRules({});
    std::exception_ptr failure;
    try {
        co_await NEPreferenceGate::shared().save(manager, profile.id);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        AppLogger::error(QStringLiteral("Legacy hosted manager cleanup: Failed to disable On-Demand: ") +
                         errDesc(failure));
    if (!isDown(sharedStatus(manager)))
        manager->connection()->stop();
    failure = nullptr;
    try {
        co_await manager->removeFromPreferences();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        AppLogger::error(QStringLiteral("Legacy hosted manager cleanup: Failed to remove configuration: ") +
                         errDesc(failure));
    AppState::shared().removeConn(profile.id);
}

} // namespace tovi
