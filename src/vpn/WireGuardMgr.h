#pragma once

#include "base/Clock.h"
#include "nodes/HostedMember.h"
#include "vpn/ConnTimeoutLedger.h"
#include "vpn/ServerReplyWatch.h"
#include "vpn/VPNMgrProtocol.h"
#include "vpn/VPNProviderRequestGate.h"

#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QSet>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

namespace tovi {

class Error;
struct HostedStoredRegistration;
class TunnelProviderManager;
class VpnConnection;

// Runs every ordinary WireGuard profile as a tunnel of its own: one saved
// configuration per profile (On-Demand on while it is meant to stay up),
// started through the tunnel service and followed through its status
// notifications. Publishes one aggregate view of all of them.
//
// Main thread only. Every await may let other work in (status changes,
// newer connects, disconnects, a logout), so each decision after one is
// checked again against the attempt's ConnectLease and the maps.
class WireGuardMgr : public VPNMgrProtocol {
    Q_OBJECT
public:
    static WireGuardMgr &shared();
    WireGuardMgr();
    ~WireGuardMgr() override;

    // Under this id the hosted shared configuration is stored; no profile has it.
    static QUuid hostedSharedProfileId();
    // Sent by the connect-timeout probe: the traffic-counter request.
    static QByteArray timeoutProbeMessage();
    static constexpr double connectTimeoutSeconds = 30.0;

    // The attempt a failure stop belongs to.
    struct AttemptPair {
        QUuid profileId;
        ConnectLease lease;
    };
    using Manager = std::shared_ptr<TunnelProviderManager>;

    // ---- state and loading
    // False when the configurations could not be read (the error is shown).
    QCoro::Task<bool> loadConfigurations();
    void resetSession();
    void clearConnectionState(const QUuid &id);
    void updatePublishedState();
    bool isManualDisconnectPending(const QUuid &id) const;
    static Error makeError(const QString &message);
    void observeStatus();
    std::optional<QUuid> firstProfile(VPNConnStatus status) const;

    // ---- save and connect
    QCoro::Task<void> configureManager(const VPNProfile &profile, const ConnectLease &lease);
    QCoro::Task<void> connect(VPNProfile profile, ConnectLease lease) override;

    // ---- status observation
    void handleStatusNotification(VpnConnection *connection);
    void handleStatusChange(const QUuid &id);
    void restoreOnDemandProfile(const QUuid &id);
    // A stored profile renamed: its record, the published profile and the
    // saved configuration's description take the new name.
    void followProfileNames();
    static QString configurationDescription(const QString &profileName);

    // ---- disconnect and failure stop
    QCoro::Task<void> disconnect(QUuid id, bool manual);
    void requestDisconnect(const QUuid &profileId) override;
    QCoro::Task<void> disconnectAll() override;
    QCoro::Task<void> stopAfterFailure(QUuid id, QString label, std::optional<AttemptPair> attempt,
                                       std::function<bool()> stillApplicable = {});
    bool shouldRestoreOnDemand(const std::optional<AttemptPair> &attempt) const;
    bool connectAttemptChanged(const std::optional<AttemptPair> &attempt,
                               const QHash<QUuid, ConnectLease> &snapshot) const;

    // ---- connect timeout
    void armConnectTimeout(const QUuid &id, double seconds = connectTimeoutSeconds);
    void cancelConnTimeoutTimer(const QUuid &id);
    void connectTimeoutFired(const QUuid &id, quint64 generation, std::optional<ConnectLease> lease);
    bool isTimeoutCurrent(const QUuid &id, quint64 generation, const std::optional<ConnectLease> &lease) const;
    QCoro::Task<void> handleConnectTimeout(QUuid id, quint64 generation, std::optional<ConnectLease> lease);

    // ---- traffic polling: 0x01 counters per connected ordinary profile, one
    // 0x02 runtime text for the hosted shared tunnel's members
    static QByteArray countersMessage();
    static QByteArray hostedRuntimeMessage();
    // Registers the WireGuard poller once and polls at once.
    void startTrafficPolling();
    // Removes the poller when no profile is connected; replies still out are
    // then no longer used.
    void stopTrafficPollingIfIdle();
    void pollTraffic();
    void requestHostedRuntime();
    // Writes back the counters of every member whose node's peer is in the text.
    void parseHostedRuntime(const QString &runtime, const QList<VPNProfile> &members,
                            const QHash<QUuid, QUuid> &sessions, const QUuid &counterEpoch,
                            const std::optional<QUuid> &rateEpoch, double sentAt);
    // One sample into the profile's traffic statistics, mirrored to its
    // record, trafficByProfile and (for the current profile) `traffic`.
    void recordTraffic(quint64 received, quint64 sent, const QUuid &profileId, const QUuid &sessionId,
                       const QUuid &counterEpoch, const std::optional<QUuid> &rateEpoch, double sentAt);

    // "No reply from the server" (ServerReplyWatch), per connected profile
    // and traffic session: an ordinary profile by its tunnel's counters, a
    // hosted member by its node's peer. When a wait ends the manager polls
    // at once, whatever the poll interval.
    static constexpr double noReplyAfterSeconds = ServerReplyWatch::noReplyAfterSeconds;
    struct ReplyWatch {
        QUuid session;
        ServerReplyWatch rule;
        TimerHandle due;
    };
    QHash<QUuid, ReplyWatch> replyWatches;
    // One sample of the counters that judge the profile; `keepalives` (the
    // interval of each peer they cover) is asked once per traffic session.
    void noteServerReply(const QUuid &profileId, const QUuid &sessionId, const ServerReplyWatch::Sample &sample,
                         const std::function<QList<int>()> &keepalives);
    void dropReplyWatch(const QUuid &profileId);

    // ---- hosted shared tunnel (src/vpn/hosted/): every connected hosted
    // node is a peer of one configuration held under hostedSharedProfileId().
    // The progress text of a member waiting for its node to apply the peer.
    static QString hostedSyncingText();
    bool isHostedProfile(const QUuid &id) const;
    // The profile's own status is connecting, connected or reasserting.
    bool isProfileActive(const QUuid &id) const;
    // Hosted profiles whose records follow the shared tunnel's status.
    QList<QUuid> connectionList() const;
    bool hostedMembersAllConnected() const;
    bool hasActiveFullTunnelMember(std::optional<QUuid> excluding) const;

    // configuration record and member set
    QCoro::Task<void> saveHostedSharedConfiguration(QString config, std::optional<QList<VPNProfile>> members,
                                                    bool start, std::optional<ConnectLease> lease = std::nullopt,
                                                    std::optional<bool> onDemand = std::nullopt);
    QList<VPNProfile> hostedSharedMembers(std::optional<QUuid> excluding = std::nullopt) const;
    bool hostedSharedContains(const QUuid &id) const;
    std::optional<QString> hostedSharedStoredConfig() const;
    std::optional<bool> hostedSharedRoutesFullTunnel() const;
    QList<QUuid> storedHostedMemberIds() const;
    QCoro::Task<void> saveHostedSharedManager(Manager manager, std::optional<ConnectLease> lease);
    QCoro::Task<void> waitForHostedSharedStop(Manager manager);
    static bool hasDefaultRoute(const QList<VPNProfile> &profiles);

    // live update, restart, rollback
    QCoro::Task<void> _sendHostedUpdate(QString config);
    QCoro::Task<void> restartHostedShared(QString config, QList<VPNProfile> members,
                                          std::optional<ConnectLease> lease = std::nullopt);
    // Without a lease: a rollback that no attempt stands behind any more,
    // saved under the shared tunnel's own id.
    QCoro::Task<void> rollbackHostedShared(QUuid profileId, std::optional<ConnectLease> lease);
    void restoreHostedConnectionState(const QUuid &id);
    QCoro::Task<void> cleanUpFailedHostedConnect(VPNProfile profile, ConnectLease lease);

    // member connect
    QCoro::Task<void> connectHosted(VPNProfile profile, ConnectLease lease);
    QCoro::Task<void> applyHostedSharedConfiguration(ConnectLease lease, VPNProfile profile,
                                                     HostedKeyBoundProfile bound, std::shared_ptr<bool> admitted);
    QCoro::Task<HostedKeyBoundProfile> prepareHostedRegistration(VPNProfile profile, qint64 nodeId);
    std::optional<HostedStoredRegistration> storedRegistrationProfile(qint64 nodeId) const;
    QCoro::Task<HostedPeerReply> waitForHostedPeerSync(HostedPeerReply reply, qint64 nodeId, QUuid profileId);
    void ensureHostedConnectWanted(const QUuid &id) const;
    QCoro::Task<bool> waitForHostedFullTunnelDown();

    // member disconnect, stop, deletion
    // A connected member the user stops reads Disconnecting... at once.
    void showHostedStopping(const QUuid &id);
    QCoro::Task<void> enqueueHostedPeerRemoval(QUuid id);
    QCoro::Task<void> removeHostedPeer(QUuid id);
    QCoro::Task<void> stopHostedSharedTunnel();
    QCoro::Task<void> removeDeletedHostedMember(QUuid id);
    QCoro::Task<void> cleanUpDeletedHostedProfile(VPNProfile profile, qint64 generation);

    // adoption and status handling
    void adoptHostedSharedManager();
    void rebuildHostedMembers(const Manager &manager);
    qint64 hostedMemberGeneration(const QUuid &id) const;
    void persistHostedMemberProfile(const VPNProfile &profile);

    // agreement with the tunnel service: a member shows connected only once
    // its peer runs in the shared tunnel.
    struct HostedRunningPeers {
        QSet<QString> keys;         // lower-case hex public keys
        bool routesDefault = false; // some peer routes 0.0.0.0/0
    };
    // What the running shared tunnel carries (0x02); nothing when it does not
    // answer.
    QCoro::Task<std::optional<HostedRunningPeers>> hostedRunningPeers();
    // Brings the stored record and the running tunnel to the member set
    // (without the members whose stop is owed), then shows the members
    // connected. `update`: a change saved meanwhile is owed to the tunnel.
    QCoro::Task<void> reconcileHostedShared(bool update);
    // Queues one reconcile behind the shared tunnel's other work.
    void queueHostedReconcile(bool update);
    // Owed member stops the shared tunnel no longer carries are dropped.
    void confirmHostedStops();
    // The tunnel is down and its record saved with On-Demand off: every owed
    // stop of it holds.
    void confirmHostedStopsWhileDown();
    // What a load owes the shared tunnel: a stop of every member the service
    // has not confirmed, and the members a cut-short restart left down.
    void resumeHostedAfterLoad();
    // A restart or rollback the tunnel service cut short by going away: the
    // members that were up before (admitted under the current device key)
    // come back up when it returns.
    void oweHostedRestore(const QList<VPNProfile> &members);
    QCoro::Task<void> restoreHostedMembersOwed();

    // member refresh: a changed member profile reaches the running tunnel by
    // live update, or (foreground only) by restart; true when it did
    QCoro::Task<bool> enqueueHostedProfileRefresh(VPNProfile profile, QString clientPk, bool foreground);
    QCoro::Task<void> refreshHostedProfile(VPNProfile profile, QString clientPk, bool background,
                                           std::shared_ptr<bool> applied);
    // Restarts a configuration that routes 0.0.0.0/0 without ::/0 once.
    QCoro::Task<void> migrateHostedIPv6Route();

    // background re-registration of members not yet confirmed by their node
    void startStoredRegistrationRefresh(const HostedKeyBoundProfile &bound, qint64 nodeId);
    void resumePendingRegistrationRefresh(const VPNProfile &profile);
    void runRegistrationRefresh(QUuid profileId, qint64 nodeId, QString connectedConf, ToviRequestScope scope,
                                bool reapplyFirst);
    void disconnectUnconfirmedFullTunnelMember(const QUuid &id);

    // stale-key repair and clean-up of what older versions stored
    void repairStaleHostedKey(const QList<VPNProfile> &stale);
    void stripPlaintextPrivateKeys();
    QCoro::Task<void> cleanUpLegacyHostedManager(Manager manager, VPNProfile profile);

    // Hosted profiles that the shared tunnel carries or is taking in now
    // (connecting, connected or reasserting, not deleted), whatever key they
    // were admitted with; without `excluding` when given.
    QList<VPNProfile> hostedSharedCandidates(std::optional<QUuid> excluding = std::nullopt) const;

    // ---- device-key rotation gate (src/vpn/hosted/). The key may change
    // only while the shared tunnel is down and carries no other node.
    struct HostedSharedUsage {
        bool sharedTunnelIdle = true; // no shared configuration, or not running
        int otherMembers = 0;         // candidates of nodes other than the given one
        bool operator==(const HostedSharedUsage &) const = default;
    };
    HostedSharedUsage hostedSharedUsage(qint64 excludingNode) const;
    // Makes sure whether a shared configuration exists is known: waits for
    // the first load, loads again when none was found. Throws "Configuration
    // invalid" when the configurations cannot be read.
    QCoro::Task<void> ensureHostedSharedStateLoaded();
    // Forgets the admitted member keys and removes the stored shared
    // configuration, which carries the device key about to be replaced.
    QCoro::Task<void> removeHostedSharedConfigurationForKeyRotation();

    // ---- fields (main thread only)
    QHash<QUuid, Manager> managers;
    QHash<QUuid, VPNProfile> profiles;
    QHash<QUuid, VPNConnStatus> statuses;
    QHash<QUuid, QDateTime> connectedAts;
    QHash<QUuid, VPNTraffic> trafficByProfile;
    QSet<QUuid> manualDisconnects;
    bool hostedPendingConfigRefresh = false;
    HostedLegacyRouteTracker hostedLegacyRoutes;
    bool hostedLegacyRouteMigrationInFlight = false;
    bool hostedStaleKeyRepairInFlight = false;
    HostedMemberEligibility hostedMembership;
    QHash<QUuid, qint64> hostedMemberGenerations;
    bool isRestartingHostedShared = false;
    QHash<QUuid, HostedKeyBoundProfile> preparedHostedProfiles;
    bool hostedReconcileQueued = false;
    bool hostedReconcileUpdate = false;
    // The shared record was last saved with On-Demand off: once its tunnel
    // is down, nothing brings it back.
    bool hostedOnDemandOffSaved = false;
    // The configuration text the app last started the running tunnel with.
    std::optional<QString> hostedStartedConfig;
    // Members to bring back once the service returns, with the key each was
    // admitted with.
    QHash<QUuid, QString> hostedRestoreOwed;
    QHash<QUuid, ConnectLease> connectAttempts;
    QMetaObject::Connection statusObserver;
    QMetaObject::Connection serviceObserver;
    QMetaObject::Connection profilesObserver;
    VPNProviderRequestGate trafficRequests;
    QHash<QUuid, TimerHandle> connTimeoutTimers;
    ConnTimeoutLedger connTimeoutLedger;

private:
    QCoro::Task<void> startOrdinary(const VPNProfile &profile, const ConnectLease &lease);
    QCoro::Task<void> startReturned(QUuid id, ConnectLease lease, Manager manager);
    void serviceWentAway();
    QCoro::Task<void> restoreOnDemand(const QUuid &id, const QString &label, const std::optional<AttemptPair> &attempt,
                                      const Manager &manager, const QHash<QUuid, ConnectLease> &snapshot);
    bool isAttemptCurrent(const QUuid &id, const ConnectLease &lease) const;
    void dropAttemptState(const QUuid &id);
    QString nameOrId(const QUuid &id) const;
};

} // namespace tovi
