// A hosted member joins the shared tunnel: registration of the device key
// with its node, the checks that joining is still wanted, and the one
// change of the shared tunnel that takes it in.
#include "vpn/hosted/HostedSharedSupport.h"

#include "app/AppState.h"
#include "base/Cancellation.h"
#include "base/Error.h"
#include "nodes/HostedClientConfig.h"
#include "nodes/HostedDeviceKey.h"
#include "nodes/HostedNodeDefaults.h"
#include "nodes/HostedWGConfig.h"
#include "nodes/ToviAPI.h"
#include "nodes/manage/HostedPeerRegistration.h"
#include "nodes/manage/HostedSharedCoordinator.h"
#include "nodes/manage/HostedStoredRegistration.h"
#include "platform/UserDefaults.h"
#include "platform/vpn/VpnPreferences.h"
#include "storage/AppLogger.h"
#include "storage/VPNConfigAddress.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/PendingStops.h"
#include "vpn/VPNConn.h"
#include "vpn/VPNMgr.h"

#include <QPointer>

namespace tovi {

using namespace hosted;

namespace {

// Limit handed to waitForInitialLoad, in seconds.
constexpr double initialLoadWait = 10;
// With 60 rounds of 10 seconds each, waitForHostedPeerSync sleeps 600 seconds in all before it
// gives up; the time of the requests comes on top.
constexpr double peerSyncInterval = 10;
constexpr int peerSyncRounds = 60;

QString nodeTag(qint64 nodeId) { return QStringLiteral("node#") + QString::number(nodeId); }

// "Connection failed: …"; a permission answer that came too late reads as
// in an ordinary connect.
QString connectFailedText(const std::exception_ptr &failure) {
    // An exception_ptr can be inspected only by throwing it again. Whatever is not the permission
    // timeout ends in the empty handler and gets the general text below.
    try {
        std::rethrow_exception(failure);
    } catch (const Error &e) {
        if (e.domain() == QLatin1String(vpnerr::domain) && e.code() == vpnerr::permissionTimedOut)
            return VPNMgr::permissionTimedOutText();
    } catch (...) {
    }
    return tr("Connection failed") + QStringLiteral(": ") + userText(failure);
}

// Tells a changed device key, which connectHosted answers with a second registration, from real
// failures. The pointer must not be null, since rethrowing a null one is undefined.
bool isRebind(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const HostedKeyRebindNeeded &) {
        return true;
    } catch (...) {
        return false;
    }
}

// A freeze of everything and a freeze of just the shared tunnel count alike.
bool isFrozenForShared() {
    const NEPreferenceGate &gate = NEPreferenceGate::shared();
    return gate.isFrozen || gate.frozenProfiles().contains(WireGuardMgr::hostedSharedProfileId());
}

// The member's profile rebuilt from a registration's configuration text.
HostedKeyBoundProfile assemble(const VPNProfile &profile, qint64 nodeId, const QString &conf, const QString &key,
                               std::optional<ToviRequestScope> scope, std::optional<QString> storedConf) {
    const QString text = hostedClientConfig(conf, nodeId, isHostedSSHOnly(nodeId));
    VPNProfile p = profile;
    // The profile keeps the text without its private key lines, while the host is read from the
    // full text. If no endpoint host is found, the address the profile already had stays.
    p.rawConfig = stripPrivateKeyLines(text);
    if (const std::optional<QString> host = VPNConfigAddress::endpointHostName(text))
        p.serverAddress = *host;
    p.hostedNodeId = nodeId;
    return HostedKeyBoundProfile{p, key, std::move(scope), std::move(storedConf)};
}

// Flattens the nested result into the configuration text, the synced flag and the public key the
// device was registered under.
QCoro::Task<HostedPeerReply> registerOnce(qint64 nodeId) {
    const HostedPeerRegistrationResult r = co_await registerPeer(nodeId, [] { return true; });
    co_return HostedPeerReply{r.first.conf, r.first.synced, r.second};
}

} // namespace

// ------------------------------------------------------------ member connect

QCoro::Task<void> WireGuardMgr::connectHosted(VPNProfile profile, ConnectLease lease) {
    if (!profile.hostedNodeId)
        co_return;
    const qint64 nodeId = *profile.hostedNodeId;
    const QUuid id = profile.id;
    // The object may be destroyed during any wait below, so self is tested after a co_await before
    // members are used again.
    QPointer<WireGuardMgr> self(this);
    try {
        co_await waitForInitialLoad(initialLoadWait);
    } catch (const CancellationError &) {
        co_return;
    }
    if (!self)
        co_return;
    NEPreferenceGate &gate = NEPreferenceGate::shared();
    AppState &app = AppState::shared();
    HostedSharedCoordinator &coordinator = HostedSharedCoordinator::shared();
    // The wait may have outlasted the lease. Nothing has been recorded for this attempt yet, so
    // leaving needs no clean-up.
    if (!gate.isCurrent(lease)) {
        AppLogger::info(QStringLiteral("Hosted WireGuard connection cancelled before start: ") + profile.name);
        co_return;
    }
    if (isProfileActive(id)) {
        AppLogger::info(QStringLiteral("Hosted profile already active; skipping duplicate connection: ") + profile.name);
        co_return;
    }
    connectAttempts.insert(id, lease);
    hostedMemberGenerations.insert(id, coordinator.generation(id));
    // A stop may still be owed from an earlier failed join, which applyHostedSharedConfiguration
    // records when the service is gone. It must not hit this new attempt.
    PendingStops::remove(id, PendingStops::List::hostedMembers);
    AppLogger::info(QStringLiteral("Connecting hosted WireGuard peer: ") + profile.name);
    setErrorMsg(std::nullopt);
    manualDisconnects.remove(id);
    // Becomes true once applyHostedSharedConfiguration is about to change the shared tunnel for
    // this member. It is shared because the queued join sets it and the failure path below reads
    // it.
    auto admitted = std::make_shared<bool>(false);
    // Tested before the status is set to connecting, so unlike the later test it has no connection
    // state to clear.
    if (!isHostedSSHOnly(nodeId) && hasActiveFullTunnelMember(id)) {
        setErrorMsg(tr("Another full tunnel VPN is already connected. Please disconnect it first."));
        co_return;
    }
    // Taken before this attempt shows up in app state, so that a tunnel that came up during the
    // registration can be told from one that was there before.
    const QSet<QUuid> activeBefore = app.activeProfileIds();
    profiles.insert(id, profile);
    // ensureHostedConnectWanted takes any status but connecting as a cancelled attempt, so this
    // has to be set before the registration starts.
    statuses.insert(id, VPNConnStatus::connecting);
    trafficByProfile.insert(id, VPNTraffic{});
    app.startConn(profile);
    updatePublishedState();

    // Allows one further pass after a key change, so the loop registers and joins at most twice.
    bool retry = true;
    std::exception_ptr failure;
    try {
        for (;;) {
            const HostedKeyBoundProfile bound = co_await self->prepareHostedRegistration(profile, nodeId);
            if (!self)
                co_return;
            // The registration can take minutes, so the lease, the wish to connect and the other
            // tunnels are all checked again before joining.
            if (!gate.isCurrent(lease))
                throw CancellationError();
            ensureHostedConnectWanted(id);
            // Repeated with the registered profile, whose routes may differ from those of the
            // profile passed in.
            if (!bound.profile.tunnelMode().isSplit() && hasActiveFullTunnelMember(id)) {
                setErrorMsg(tr("Another full tunnel VPN is already connected. Please disconnect it first."));
                clearConnectionState(id);
                co_return;
            }
            // Other hosted members joining meanwhile are no other tunnel:
            // they share this one, and full tunnels were kept apart above.
            bool otherTunnel = false;
            // If A was active before and now A and B are, B blocks the join unless it is a hosted
            // profile; A does not.
            for (const QUuid &other : app.activeProfileIds(id))
                if (!activeBefore.contains(other) && !isHostedProfile(other))
                    otherTunnel = true;
            if (otherTunnel) {
                AppLogger::info(QStringLiteral("Hosted peer synced, but another tunnel became active while waiting; "
                                               "skipping automatic connection: ") +
                                profile.name);
                setErrorMsg(tr("Please check network and retry"));
                clearConnectionState(id);
                co_return;
            }
            // Runs when the coordinator gets to it, perhaps after this object has gone, so it
            // holds copies and a guarded pointer.
            HostedSharedCoordinator::Operation join = [self, lease, bound, admitted]() -> QCoro::Task<void> {
                if (!self)
                    throw CancellationError();
                co_await self->applyHostedSharedConfiguration(lease, bound.profile, bound, admitted);
            };
            std::exception_ptr joinError;
            try {
                co_await coordinator.enqueue(std::move(join));
            } catch (...) {
                joinError = std::current_exception();
            }
            if (!self)
                co_return;
            // The background refresh starts only after the join has succeeded.
            if (!joinError) {
                startStoredRegistrationRefresh(bound, nodeId);
                co_return;
            }
            // Any other failure goes to the common handling below. A key change leads to a new
            // registration, because the old one names a public key the device no longer has.
            if (!isRebind(joinError))
                std::rethrow_exception(joinError);
            if (!retry)
                throw makeError(tr("Please check network and retry"));
            AppLogger::info(QStringLiteral("Hosted device key rotated before applying the shared configuration; "
                                           "registering again: ") +
                            nodeTag(nodeId));
            retry = false;
        }
    } catch (...) {
        // The exception is only stored here, since co_await is not allowed inside a handler and
        // the recovery below has to wait for other work.
        failure = std::current_exception();
    }
    if (!self)
        co_return;

    // A cancelled attempt shows no error. The state is cleared only while this attempt is the
    // current one, so that a newer attempt keeps its own.
    if (isCancellation(failure)) {
        AppLogger::info(QStringLiteral("Hosted WireGuard connection cancelled: ") + profile.name);
        if (isAttemptCurrent(id, lease))
            clearConnectionState(id);
        co_return;
    }
    AppLogger::error(QStringLiteral("Hosted WireGuard connection failed: ") + errDesc(failure));
    if (!isAttemptCurrent(id, lease))
        co_return;
    const Manager shared = managers.value(hostedSharedProfileId());
    // The member may have been in the running tunnel before this attempt. That is considered only
    // if the attempt had not begun to change the tunnel.
    bool carried = shared && isRunning(sharedStatus(shared)) && !*admitted && hostedSharedContains(id);
    if (carried) {
        // Listed is not enough: its peer must run in the tunnel.
        std::optional<HostedRunningPeers> running;
        try {
            running = co_await hostedRunningPeers();
        } catch (const std::exception &) {
        }
        if (!self)
            co_return;
        // Asking for the running peers suspends, so the attempt is checked again together with the
        // key. If the query failed, the member counts as not carried.
        const std::optional<QString> key = peerKeyHex(profile);
        carried = running && key && running->keys.contains(*key) && isAttemptCurrent(id, lease);
    }
    if (carried) {
        AppLogger::info(QStringLiteral("Shared tunnel still active and contains this peer; restoring connection state: ") +
                        profile.name);
        restoreHostedConnectionState(id);
        startTrafficPolling();
        // A member the restore could not take back (admitted under no
        // current key, deleted, signed out) fails like any other.
        if (statuses.value(id, VPNConnStatus::disconnected) == VPNConnStatus::connected)
            co_return;
    }
    setErrorMsg(connectFailedText(failure));
    // The clean-up goes through the coordinator, as the join does, because it too concerns the
    // tunnel other members use.
    HostedSharedCoordinator::Operation cleanup = [self, profile, lease]() -> QCoro::Task<void> {
        if (self)
            co_await self->cleanUpFailedHostedConnect(profile, lease);
    };
    // A failed clean-up is ignored: the error text is already set, and the connection state below
    // must be cleared in either case.
    try {
        co_await coordinator.enqueue(std::move(cleanup));
    } catch (...) {
    }
    if (self && self->isAttemptCurrent(id, lease))
        self->clearConnectionState(id);
}

// ------------------------------------------------------------ applying the shared configuration

QCoro::Task<void> WireGuardMgr::applyHostedSharedConfiguration(ConnectLease lease, VPNProfile profile,
                                                               HostedKeyBoundProfile bound, std::shared_ptr<bool> admitted) {
    NEPreferenceGate &gate = NEPreferenceGate::shared();
    AppState &app = AppState::shared();
    const QUuid sentinel = hostedSharedProfileId();
    QPointer<WireGuardMgr> self(this);
    // Time may have passed in the queue since connectHosted checked the lease.
    if (!gate.isCurrent(lease))
        throw CancellationError();
    // The stored configurations are loaded before a new manager is made, so an existing shared
    // entry is taken up again. A fresh one is made only if the load brings none.
    if (!managers.contains(sentinel)) {
        co_await loadConfigurations();
        if (!self)
            throw CancellationError();
    }
    if (!managers.contains(sentinel))
        managers.insert(sentinel, std::make_shared<TunnelProviderManager>());

    const QUuid id = profile.id;
    // The members without the joining one: the basis for the route comparison, and those owed a
    // restore if the service disappears.
    const QList<VPNProfile> previous = hostedSharedMembers(id);
    // The tunnel must run with the key the node registered. Thrown before the member is entered,
    // this lets connectHosted register again with nothing to undo here.
    const std::optional<QString> deviceKey = hostedDevicePublicKey();
    if (!deviceKey || bound.clientPk.isEmpty() || *deviceKey != bound.clientPk)
        throw HostedKeyRebindNeeded();
    hostedMembership.admittedKeys.insert(id, bound.clientPk);
    profiles.insert(id, profile);
    statuses.insert(id, VPNConnStatus::connecting);
    trafficByProfile.insert(id, VPNTraffic{});
    app.startConn(profile);
    updatePublishedState();

    // Read after the entries above are written, so that the joining member is part of the new
    // configuration.
    const QList<VPNProfile> members = hostedSharedMembers();
    const QString text = hostedProfileConfig(members);
    const Manager manager = managers.value(sentinel);
    if (!manager)
        throw makeError(tr("VPN manager not initialized"));
    const VPNConnStatus status = sharedStatus(manager);
    // If the members so far had no default route and the new one brings it, false against true
    // forces a restart. A second member with a default route leaves it at true and the live update
    // is enough.
    const bool routeChanged = hasDefaultRoute(previous) != hasDefaultRoute(members);
    *admitted = true;

    // Three cases follow: a running tunnel is updated or restarted, one still connecting gets the
    // new text saved for later, and any other is saved and started.
    if (isRunning(status)) {
        std::exception_ptr restartError;
        QString restartFailed;
        if (routeChanged) {
            AppLogger::info(QStringLiteral("Hosted shared WireGuard default route changed; restarting shared tunnel to apply configuration"));
            restartFailed = QStringLiteral("Failed to restart hosted shared WireGuard with default route configuration: ");
            try {
                co_await restartHostedShared(text, members, lease);
            } catch (...) {
                restartError = std::current_exception();
            }
        } else {
            std::exception_ptr updateError;
            try {
                // Saved before it is sent, so a running tunnel is not ahead of its stored
                // configuration. A failure of either step leads to the restart below.
                co_await saveHostedSharedConfiguration(text, members, false, lease);
                co_await self->_sendHostedUpdate(text);
            } catch (...) {
                updateError = std::current_exception();
            }
            if (!self)
                throw CancellationError();
            if (!updateError) {
                // The update may have outlasted the lease, and a member no longer wanted must not
                // be shown as connected.
                if (!gate.isCurrent(lease))
                    throw CancellationError();
                restoreHostedConnectionState(id);
                startTrafficPolling();
                co_return;
            }
            // A cancelled update is no reason to restart a tunnel that other members are using.
            if (isCancellation(updateError))
                throw CancellationError();
            AppLogger::warning(QStringLiteral("Hosted shared WireGuard live update failed; restarting shared tunnel to apply configuration: ") +
                               errDesc(updateError));
            restartFailed = QStringLiteral("Failed to restart hosted shared WireGuard with configuration: ");
            try {
                co_await restartHostedShared(text, members, lease);
            } catch (...) {
                restartError = std::current_exception();
            }
        }
        if (!self)
            throw CancellationError();
        if (!restartError) {
            startTrafficPolling();
            co_return;
        }
        if (isCancellation(restartError)) {
            // The restart may have stopped the tunnel before its attempt was
            // called off (the joining member disconnected meanwhile): the
            // others get their tunnel back, under the tunnel's own id since
            // the attempt's lease is gone.
            if (!hostedSharedMembers(id).isEmpty() && !isFrozenForShared()) {
                AppLogger::info(QStringLiteral("Hosted shared WireGuard restart cancelled; rolling back for the remaining peers"));
                co_await rollbackHostedShared(id, std::nullopt);
            }
            throw CancellationError();
        }
        AppLogger::error(restartFailed + errDesc(restartError));
        // The service gone, its status reports may have ended the others
        // already: they come back when it returns, this one stays out.
        if (!VpnPreferences::shared().isServiceAvailable()) {
            oweHostedRestore(previous);
            PendingStops::add(id, PendingStops::List::hostedMembers);
        }
        // The rollback comes first and the original error goes on afterwards, so connectHosted
        // reports why the join failed.
        co_await rollbackHostedShared(id, lease);
        std::rethrow_exception(restartError);
    }

    if (status == VPNConnStatus::connecting) {
        // A tunnel that is still coming up is neither updated nor started again here. The flag is
        // set before the save suspends, so it already stands if the tunnel connects meanwhile.
        hostedPendingConfigRefresh = true;
        co_await saveHostedSharedConfiguration(text, members, false, lease);
        if (self)
            startTrafficPolling();
        co_return;
    }

    // The start uses the stored configuration, so the save has to be finished first.
    co_await saveHostedSharedConfiguration(text, members, true, lease);
    if (!self)
        throw CancellationError();
    std::exception_ptr startError;
    // A lease lost during the save is treated as a cancelled start, which leaves below before
    // anything is rebuilt.
    if (!gate.isCurrent(lease)) {
        startError = std::make_exception_ptr(CancellationError());
    } else {
        try {
            co_await manager->connection()->start();
        } catch (...) {
            startError = std::current_exception();
        }
    }
    if (!self)
        throw CancellationError();
    if (!startError) {
        // The timeout is armed for the shared tunnel, since that is what was started, not for the
        // member.
        armConnectTimeout(sentinel);
        startTrafficPolling();
        co_return;
    }
    if (isCancellation(startError))
        throw CancellationError();
    // One rebuild is tried: the stored entry is removed, a new manager is saved and started, and a
    // second failure goes to the caller.
    AppLogger::warning(QStringLiteral("Hosted shared tunnel failed to start; rebuilding configuration: ") + errDesc(startError));
    try {
        co_await manager->removeFromPreferences();
    } catch (...) {
        // The fresh configuration's first save takes the entry over.
    }
    if (!self)
        throw CancellationError();
    managers.insert(sentinel, std::make_shared<TunnelProviderManager>());
    co_await saveHostedSharedConfiguration(text, members, true, lease);
    if (!self || !gate.isCurrent(lease))
        throw CancellationError();
    // Looked up again, because the map may have changed while the save was waiting.
    const Manager fresh = managers.value(sentinel);
    if (!fresh)
        throw makeError(tr("VPN manager not initialized"));
    co_await fresh->connection()->start();
    if (!self)
        throw CancellationError();
    armConnectTimeout(sentinel);
    startTrafficPolling();
}

// ------------------------------------------------------------ registration before joining

std::optional<HostedStoredRegistration> WireGuardMgr::storedRegistrationProfile(qint64 nodeId) const {
    return usableStoredRegistration(nodeId);
}

// Tries three sources in turn: a profile prepared beforehand, the stored registration, and a new
// registration with the node. A prepared or newly registered profile is returned only if its
// public key is still the device's own.
QCoro::Task<HostedKeyBoundProfile> WireGuardMgr::prepareHostedRegistration(VPNProfile profile, qint64 nodeId) {
    QPointer<WireGuardMgr> self(this);
    const QUuid id = profile.id;
    if (const auto it = preparedHostedProfiles.find(id); it != preparedHostedProfiles.end()) {
        // Copied before the erase, which invalidates the iterator. The entry is used up even when
        // it turns out not to fit.
        const HostedKeyBoundProfile entry = *it;
        preparedHostedProfiles.erase(it);
        if (entry.profile.hostedNodeId == nodeId) {
            const std::optional<QString> key = hostedDevicePublicKey();
            if (key && !entry.clientPk.isEmpty() && entry.clientPk == *key)
                co_return entry;
            AppLogger::info(QStringLiteral("Discarding prepared hosted profile registered with a superseded device key: ") +
                            nodeTag(nodeId));
        }
    }

    std::optional<HostedPeerReply> registered;
    if (const std::optional<HostedStoredRegistration> stored = storedRegistrationProfile(nodeId)) {
        // Without beFirst the stored registration is used without waiting. With it, the node is
        // asked first, unless the shared tunnel still routes everything after the wait.
        if (stored->beFirst && co_await waitForHostedFullTunnelDown()) {
            std::exception_ptr error;
            try {
                registered = co_await registerOnce(nodeId);
            } catch (...) {
                error = std::current_exception();
            }
            if (error) {
                // A rejection by the node discards the stored registration and fails. One for the
                // account, or a cancellation, fails but keeps it. A failure worth retrying falls
                // through to the stored registration.
                switch (HostedRefreshFailure::classify(error).rejectionScope()) {
                case HostedRefreshFailure::RejectionScope::node:
                    removeStoredRegistration(nodeId, UserDefaults::shared());
                    std::rethrow_exception(error);
                case HostedRefreshFailure::RejectionScope::account:
                case HostedRefreshFailure::RejectionScope::cancelled: std::rethrow_exception(error);
                case HostedRefreshFailure::RejectionScope::retry: break;
                }
            }
        }
        if (!self)
            throw CancellationError();
        if (!registered) {
            // Read again, because the wait or the request may have changed what is stored.
            if (const std::optional<HostedStoredRegistration> again = storedRegistrationProfile(nodeId)) {
                const ToviRequestScope scope = ToviAPI::shared().currentRequestScope();
                try {
                    // This path also hands over the request scope and the stored text; a new
                    // registration below leaves both empty.
                    HostedKeyBoundProfile bound = assemble(profile, nodeId, again->conf, again->clientPk, scope, again->conf);
                    AppLogger::info(QStringLiteral("Connecting hosted peer with the stored registration; refreshing in background: ") +
                                    nodeTag(nodeId));
                    co_return bound;
                } catch (const std::exception &e) {
                    // Not fatal: registered is still empty, so the loop below asks the node.
                    AppLogger::warning(QStringLiteral("Stored hosted registration could not be assembled; registering instead: ") +
                                       errDesc(e));
                }
            }
        }
    }

    bool rotatedOnce = false;
    for (;;) {
        HostedPeerReply reply;
        // The exchange empties registered, so a second pass makes a new request and does not reuse
        // a reply bound to the old key.
        if (registered)
            reply = *std::exchange(registered, std::nullopt);
        else
            reply = co_await registerOnce(nodeId);
        if (!self)
            throw CancellationError();
        reply = co_await self->waitForHostedPeerSync(reply, nodeId, id);
        if (!self)
            throw CancellationError();
        // Read after the sync wait, during which the key may have been rotated. An empty key in
        // the reply counts as a mismatch.
        const std::optional<QString> key = hostedDevicePublicKey();
        if (key && !reply.clientPk.isEmpty() && reply.clientPk == *key)
            co_return assemble(profile, nodeId, reply.conf, reply.clientPk, std::nullopt, std::nullopt);
        AppLogger::info(QStringLiteral("Hosted device key rotated while syncing; registering again: ") + nodeTag(nodeId));
        // One rotation is tolerated; a second ends the attempt, so the loop cannot go on
        // registering without end.
        if (rotatedOnce)
            throw makeError(tr("Please check network and retry"));
        rotatedOnce = true;
    }
}

// The node has no separate query for the sync state here: the registration is repeated until its
// reply says synced, and that last reply is returned.
QCoro::Task<HostedPeerReply> WireGuardMgr::waitForHostedPeerSync(HostedPeerReply reply, qint64 nodeId, QUuid profileId) {
    HostedNodeDefaults &nodeDefaults = HostedNodeDefaults::shared();
    if (reply.synced) {
        nodeDefaults.setPeerSyncNeeded(false, nodeId);
        co_return reply;
    }
    QPointer<WireGuardMgr> self(this);
    AppLogger::info(QStringLiteral("Hosted peer not synced yet; waiting for Worker to apply: ") + nodeTag(nodeId));
    // Stays set if the wait is cancelled or times out, and is cleared only by a synced reply.
    nodeDefaults.setPeerSyncNeeded(true, nodeId);
    AppState::shared().appendProgressMsg(hostedSyncingText(), profileId);
    ensureHostedConnectWanted(profileId);
    co_await Clock::shared().sleep(peerSyncInterval);
    for (int n = 1;; ++n) {
        if (!self)
            throw CancellationError();
        // Checked before and after each request as well as before each sleep, so a disconnect ends
        // the wait no later than the end of the sleep it falls into.
        self->ensureHostedConnectWanted(profileId);
        reply = co_await registerOnce(nodeId);
        if (!self)
            throw CancellationError();
        self->ensureHostedConnectWanted(profileId);
        if (reply.synced) {
            nodeDefaults.setPeerSyncNeeded(false, nodeId);
            AppLogger::info(QStringLiteral("Hosted peer synced: ") + nodeTag(nodeId) + QStringLiteral(", retry#") +
                            QString::number(n));
            co_return reply;
        }
        // With 10 seconds between rounds this logs about once a minute, at rounds 6, 12, 18 and so
        // on.
        if (n % 6 == 0)
            AppLogger::info(QStringLiteral("Hosted peer still syncing: ") + nodeTag(nodeId) + QStringLiteral(", retry#") +
                            QString::number(n));
        // The last round fails straight after its reply, without one more sleep.
        if (n == peerSyncRounds)
            throw makeError(QStringLiteral("Sync timeout, please retry"));
        self->ensureHostedConnectWanted(profileId);
        co_await Clock::shared().sleep(peerSyncInterval);
    }
}

// Wanted means not disconnected by hand and still in the connecting state. A missing status counts
// as unwanted. The exception is a cancellation, so connectHosted ends without an error text.
void WireGuardMgr::ensureHostedConnectWanted(const QUuid &id) const {
    const auto it = statuses.constFind(id);
    if (manualDisconnects.contains(id) || it == statuses.cend() || *it != VPNConnStatus::connecting)
        throw CancellationError();
}

// Polls 50 times with 0.1 seconds between, about 5 seconds, and then looks once more. The result
// tells whether the node may be asked now.
QCoro::Task<bool> WireGuardMgr::waitForHostedFullTunnelDown() {
    QPointer<WireGuardMgr> self(this);
    const auto mayAsk = [self] {
        // With the object gone there is nothing left to wait for; the caller tests its own pointer
        // afterwards.
        if (!self)
            return true;
        const Manager m = self->managers.value(hostedSharedProfileId());
        // Only a tunnel that is not down and is definitely known to route everything holds the
        // request back.
        return !m || isDown(sharedStatus(m)) || self->hostedSharedRoutesFullTunnel() != true;
    };
    for (int i = 0; i < 50; ++i) {
        if (mayAsk())
            co_return true;
        co_await Clock::shared().sleep(0.1);
    }
    co_return mayAsk();
}

} // namespace tovi
