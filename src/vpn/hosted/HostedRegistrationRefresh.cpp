// A member that joined on a registration the node has not confirmed since is
// registered again in the background; what each step of that loop does to
// the shared tunnel, the stored records and the user.
#include "vpn/hosted/HostedSharedSupport.h"

#include "app/AppState.h"
#include "nodes/HostedClientConfig.h"
#include "nodes/HostedDeviceKey.h"
#include "nodes/HostedWGConfig.h"
#include "nodes/ToviAPI.h"
#include "nodes/manage/HostedPeerRegistration.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "nodes/manage/HostedRegistrationRefresh.h"
#include "nodes/manage/HostedSharedCoordinator.h"
#include "nodes/manage/HostedStoredRegistration.h"
#include "platform/UserDefaults.h"
#include "storage/AppLogger.h"
#include "storage/ProfileStorage.h"
#include "storage/VPNConfigAddress.h"

#include <QPointer>

namespace tovi {

using namespace hosted;

namespace {

// Together with the count below this limits the wait for the tunnel to about 30 seconds: 300
// checks, each followed by a sleep of 0.1 seconds.
constexpr double readyCheckInterval = 0.1;
constexpr int readyChecks = 300;

QString nodeTag(qint64 nodeId) { return QStringLiteral("node#") + QString::number(nodeId); }

bool routesFullTunnel(const VPNProfile &profile) {
    // The two protocols keep their tunnel mode in separate settings, so the one matching the
    // profile's protocol has to be read.
    const TunnelMode mode =
        profile.protocolType == VPNProtocol::openVPN ? profile.openVPNTunnelMode() : profile.wireGuardTunnelMode();
    return !mode.isSplit();
}

} // namespace

// Starts the loop for a member that joined on a stored registration. A profile bound without
// stored data needs no confirmation, so a pending record left for the node is removed instead.
void WireGuardMgr::startStoredRegistrationRefresh(const HostedKeyBoundProfile &bound, qint64 nodeId) {
    if (bound.storedScope && bound.storedConf) {
        // The request scope has changed since the registration was stored, so asking now would use
        // the wrong one. The pending record is left as it was.
        if (!(ToviAPI::shared().currentRequestScope() == *bound.storedScope))
            return;
        HostedStoredRegistrationStore store{UserDefaults::shared()};
        // Written before the loop starts, so that resumePendingRegistrationRefresh can take up the
        // work if the loop does not get to its end.
        store.savePending(HostedRegistrationPending{hostedRegistrationEnv(), bound.clientPk},
                          hostedRegistrationPendingKey(nodeId));
        runRegistrationRefresh(bound.profile.id, nodeId, *bound.storedConf, *bound.storedScope, false);
        return;
    }
    UserDefaults::shared().remove(hostedRegistrationPendingKey(nodeId));
}

// Takes up a refresh noted earlier by startStoredRegistrationRefresh. It does nothing while a loop
// for the profile is already running, or when no pending record exists for the node.
void WireGuardMgr::resumePendingRegistrationRefresh(const VPNProfile &profile) {
    if (!profile.hostedNodeId)
        return;
    const qint64 nodeId = *profile.hostedNodeId;
    if (HostedRegistrationRefreshTasks::shared().contains(profile.id))
        return;
    HostedStoredRegistrationStore store{UserDefaults::shared()};
    const std::optional<HostedRegistrationPending> pending = store.pending(hostedRegistrationPendingKey(nodeId));
    if (!pending)
        return;
    const std::optional<QString> deviceKey = hostedDevicePublicKey();
    // The record counts only for the same environment and the device key it was written with; an
    // empty key does not match. Otherwise the node is not asked and the record stays in place.
    if (pending->env == hostedRegistrationEnv() && deviceKey && !pending->clientPk.isEmpty() &&
        pending->clientPk == *deviceKey) {
        // It is not known here which configuration the tunnel runs with, so the stored one serves
        // as the comparison, or an empty text if there is none, and the flow is told to reapply
        // first.
        const std::optional<HostedStoredRegistration> stored = loadStoredRegistration(nodeId, UserDefaults::shared());
        runRegistrationRefresh(profile.id, nodeId, stored ? stored->conf : QString(),
                               ToviAPI::shared().currentRequestScope(), true);
        return;
    }
    AppLogger::info(QStringLiteral("Hosted registration pending for another environment or device key; not asking: ") +
                    nodeTag(nodeId));
}

// Records the state the member has now, wires the steps of the flow to this manager and starts the
// loop as a task under the profile's id.
void WireGuardMgr::runRegistrationRefresh(QUuid profileId, qint64 nodeId, QString connectedConf,
                                          ToviRequestScope scope, bool reapplyFirst) {
    QPointer<WireGuardMgr> self(this);
    // No lease is a valid state too: two empty optionals compare equal, so the loop stays live
    // until a connect attempt appears.
    const std::optional<ConnectLease> lease =
        connectAttempts.contains(profileId) ? std::optional<ConnectLease>(connectAttempts.value(profileId)) : std::nullopt;
    // The generation noted for the member comes first, then the coordinator's, then 0 if neither
    // knows the profile.
    const int generation = int(hostedMemberGenerations.contains(profileId)
                                   ? hostedMemberGenerations.value(profileId)
                                   : HostedSharedCoordinator::shared().generations.value(profileId, 0));
    const std::optional<qint64> token = HostedPeerRegistry::shared().sessionToken();

    // Compares the present with the values captured above. A new connect attempt, another
    // generation, an inactive profile or a changed session or scope ends the loop, so an old
    // answer cannot alter a newer connection.
    const std::function<bool()> isLive = [self, profileId, lease, generation, token, scope] {
        if (!self)
            return false;
        const std::optional<ConnectLease> now = self->connectAttempts.contains(profileId)
                                                    ? std::optional<ConnectLease>(self->connectAttempts.value(profileId))
                                                    : std::nullopt;
        return now == lease && HostedSharedCoordinator::shared().isCurrent(profileId, generation) &&
               self->isProfileActive(profileId) && isHostedSessionCurrent(token) &&
               ToviAPI::shared().currentRequestScope() == scope;
    };

    HostedRegistrationRefreshTasks::shared().start(profileId, [=](CancellationToken cancel) -> QCoro::Task<void> {
        HostedRegistrationRefreshFlow flow;
        flow.nodeId = nodeId;
        flow.connectedConf = connectedConf;
        flow.reapplyFirst = reapplyFirst;
        // Looks the profile up at each call, so a tunnel mode changed while the loop runs is taken
        // into account. A profile no longer in memory counts as not full tunnel.
        flow.isFullTunnel = [self, profileId] {
            return self && self->profiles.contains(profileId) && routesFullTunnel(self->profiles.value(profileId));
        };
        // Returns without a result in each case: connected, no longer live, cancelled or out of
        // checks. Running out of time is therefore not an error, and the caller has to check
        // liveness itself.
        flow.waitReady = [self, profileId, isLive, cancel]() -> QCoro::Task<void> {
            for (int i = 0; i < readyChecks; ++i) {
                if (!self || self->statuses.value(profileId) == VPNConnStatus::connected || !isLive())
                    co_return;
                try {
                    co_await Clock::shared().sleep(readyCheckInterval, cancel);
                } catch (...) {
                    co_return;
                }
            }
        };
        // The liveness check is handed to the registration as well, and the result is reshaped
        // into the three values the flow works with: synced, configuration and client key.
        flow.registration = [nodeId, isLive]() -> QCoro::Task<HostedRegisterOutcome> {
            const HostedPeerRegistrationResult result = co_await registerPeer(nodeId, isLive);
            co_return HostedRegisterOutcome{result.first.synced, result.first.conf, result.second};
        };
        flow.failure = [nodeId](std::exception_ptr error) {
            AppLogger::info(QStringLiteral("Hosted registration refresh got no verdict or a rejection: ") +
                            nodeTag(nodeId) + QStringLiteral(", ") + errDesc(error));
            return HostedRefreshFailure::classify(error);
        };
        flow.isLive = isLive;
        // The flow counts in nanoseconds and the clock in seconds: 1,500,000,000 becomes 1.5. A
        // cancellation during the sleep passes on to the flow, unlike in the wait above.
        flow.sleep = [cancel](quint64 ns) -> QCoro::Task<void> {
            co_await Clock::shared().sleep(double(ns) / 1e9, cancel);
        };
        // Turns a confirmed registration into an updated profile, stores it and hands it to the
        // running tunnel. False means that the profile was gone, the configuration could not be
        // assembled or the tunnel did not take it.
        flow.apply = [self, profileId, nodeId](HostedRegisterOutcome outcome) -> QCoro::Task<bool> {
            if (!self)
                co_return false;
            std::optional<VPNProfile> base = self->profiles.contains(profileId)
                                                 ? std::optional<VPNProfile>(self->profiles.value(profileId))
                                                 : ProfileStorage::shared().profile(profileId);
            if (!base)
                co_return false;
            QString text;
            try {
                text = hostedClientConfig(outcome.conf, nodeId, isHostedSSHOnly(nodeId));
            } catch (...) {
                AppLogger::warning(QStringLiteral("Refreshed hosted registration could not be assembled: ") +
                                   errDesc(std::current_exception()));
                co_return false;
            }
            VPNProfile fresh = *base;
            // The profile is written to storage below, so the private key lines are taken out of
            // the text first.
            fresh.rawConfig = stripPrivateKeyLines(text);
            // The host alone: the profile's server address never carries the port.
            if (const std::optional<QString> host = VPNConfigAddress::endpointHostName(text))
                fresh.serverAddress = *host;
            fresh.hostedNodeId = nodeId;
            // Only a profile that still exists in storage is updated, so one deleted meanwhile is
            // not written back. A failed write is logged and the running tunnel is still
            // refreshed.
            if (ProfileStorage::shared().profile(profileId) && !ProfileStorage::shared().update(fresh))
                AppLogger::warning(QStringLiteral("Failed to persist refreshed hosted profile: ") + nodeTag(nodeId));
            // Passed as a background refresh: if the default route changed or the live update
            // fails, the tunnel is not restarted and the result is false. The client key goes
            // along so that refreshHostedProfile can reject a superseded one.
            const bool applied = co_await self->enqueueHostedProfileRefresh(fresh, outcome.clientPk, false);
            AppLogger::info(QStringLiteral("Hosted registration refresh applied new configuration: ") + nodeTag(nodeId) +
                            QStringLiteral(", applied=") +
                            (applied ? QStringLiteral("true") : QStringLiteral("false")));
            co_return applied;
        };
        // A rejection that concerns this member alone disconnects only it. The message is set
        // after the disconnect, which suspends, so the manager is tested again first.
        flow.teardownMember = [self, profileId, nodeId](std::exception_ptr error) -> QCoro::Task<void> {
            AppLogger::warning(QStringLiteral("Hosted registration refresh rejected; disconnecting member: ") +
                               nodeTag(nodeId));
            if (!self)
                co_return;
            co_await self->disconnect(profileId, true);
            if (self)
                self->setErrorMsg(tr("Connection failed") + QStringLiteral(": ") + userText(error));
        };
        // A rejection of the account concerns each hosted member, so the whole shared tunnel is
        // stopped, through the coordinator's queue like other changes to it.
        flow.teardownAccount = [self, profileId]() -> QCoro::Task<void> {
            AppLogger::warning(
                QStringLiteral("Hosted registration refresh rejected for the account; disconnecting all hosted members"));
            // The profile's id is passed because this call comes from inside that profile's own
            // refresh task.
            HostedRegistrationRefreshTasks::shared().cancelOnAccountRejection(profileId);
            HostedSharedCoordinator::Operation stop = [self]() -> QCoro::Task<void> {
                if (self)
                    co_await self->stopHostedSharedTunnel();
            };
            try {
                co_await HostedSharedCoordinator::shared().enqueue(std::move(stop));
            } catch (...) {
            }
        };
        flow.warn = [] {
            AppState::shared().setCloudSyncWarning(tr("Tessaron authorization expired. Log out and scan again."));
        };
        const HostedRefreshEnd end = co_await flow.run();
        AppLogger::info(QStringLiteral("Hosted registration refresh finished: ") + nodeTag(nodeId) +
                        QStringLiteral(", ") + hostedRefreshEndName(end));
    });
}

// Called when a member is being disconnected, from removeHostedPeer and stopHostedSharedTunnel. It
// ends the member's refresh loop and, for a hosted profile, lets the store note that the next
// connection should ask the backend first.
void WireGuardMgr::disconnectUnconfirmedFullTunnelMember(const QUuid &id) {
    // Cancelled before the profile is looked up, so the loop ends even when no profile is found or
    // it has no hosted node.
    HostedRegistrationRefreshTasks::shared().cancel(id);
    std::optional<VPNProfile> profile;
    // The manager's own copy comes first; the connection in the app state serves when this manager
    // does not hold the profile.
    if (profiles.contains(id))
        profile = profiles.value(id);
    else if (const auto conn = AppState::shared().conn(id))
        profile = conn->profile;
    if (!profile || !profile->hostedNodeId)
        return;
    const qint64 nodeId = *profile->hostedNodeId;
    HostedStoredRegistrationStore store{UserDefaults::shared()};
    // The store receives the tunnel mode and decides whether the mark applies. The message is
    // logged only when it reports that it did.
    if (store.markBackendFirst(nodeId, routesFullTunnel(*profile)))
        AppLogger::info(
            QStringLiteral("Unconfirmed full-tunnel hosted member disconnected; next connection asks the backend first: ") +
            nodeTag(nodeId));
}

} // namespace tovi
