#pragma once

#include "base/Clock.h"
#include "storage/VPNProfile.h"
#include "traffic/VPNTraffic.h"
#include "vpn/ConnTimeoutLedger.h"
#include "vpn/ConnectLease.h"
#include "vpn/VPNConn.h"
#include "vpn/VPNCreds.h"
#include "vpn/VPNMgrProtocol.h"
#include "vpn/VPNProviderRequestGate.h"

#include <QByteArray>
#include <QDateTime>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QUuid>
#include <QVariantMap>
#include <exception>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovi {

class Error;
class TunnelProviderManager;
class VpnConnection;

// Runs every OpenVPN profile through the one saved configuration of the
// OpenVPN provider of tovi-tunneld. A connect writes the profile into that
// configuration (On-Demand off), starts it, and switches On-Demand on once the
// tunnel is up, except for logins with one-time codes; while connecting and
// connected the provider is polled for progress, internal state, routes and
// counters. Late results are dropped by the connect lease of the attempt, the
// timeout generation and the configuration generation. Main thread only.
class OpenVPNMgr : public VPNMgrProtocol {
    Q_OBJECT
public:
    static OpenVPNMgr &shared();
    OpenVPNMgr();
    ~OpenVPNMgr() override;

    static inline const QString errorDomain = QStringLiteral("app.tovi");
    static const QUuid placeholderProfileId;
    static const QUuid connTimeoutKey;
    static const QStringList legacyOneTimeCredentialKeys;
    static const QByteArray trafficMessage;
    static const QByteArray progressMessage;
    static const QByteArray internalStateMessage;
    static const QByteArray routeMessage;
    static constexpr double connTimeoutSeconds = 30.0;
    static constexpr double progressInterval = 0.5;
    static constexpr double statusInterval = 1.0;

    // ---- configuration store
    // Binds the first stored OpenVPN configuration, or a new unsaved one.
    QCoro::Task<void> loadOrCreateManager();
    // Writes `profile` into the bound configuration (On-Demand off) and saves
    // it under `lease`. Throws Error (codes 1, 3), the save's error, or
    // CancellationError for a lease that no longer holds.
    QCoro::Task<void> saveConfiguration(VPNProfile profile, std::optional<VPNCreds> creds, ConnectLease lease);
    // Unbinds the configuration when it was saved for `profileId`.
    void detachIfBound(const QUuid &profileId);
    // The logout's reset: the configuration is unbound, the next connect loads.
    void resetSession();
    std::optional<QUuid> providerProfileId(const TunnelProviderManager *manager = nullptr) const;
    QUuid preferenceProfileId(const TunnelProviderManager *manager = nullptr) const;
    QCoro::Task<void> removeLegacyOneTimeCredentials(std::shared_ptr<TunnelProviderManager> manager);
    // The provider configuration without one-time credentials, or nullopt
    // when it holds none ("otp" absent).
    static std::optional<QVariantMap> strippingLegacyOneTimeCredentials(const QVariantMap &config);
    // Credential entries of the provider configuration for a login.
    static QVariantMap credentialEntries(const VPNProfile &profile, const std::optional<VPNCreds> &creds);
    void scheduleLegacyCryptoSync();
    // A renamed profile: the published profile, its record and the saved
    // configuration's description take the new name.
    void followProfileName();
    static QString configurationDescription(const QString &profileName);
    QCoro::Task<void> enqueueLegacyCryptoSync();
    const std::shared_ptr<TunnelProviderManager> &boundManager() const;
    quint64 configGeneration() const { return m_configGeneration; }

    // ---- connect
    QCoro::Task<void> connect(VPNProfile profile, std::optional<VPNCreds> creds, ConnectLease lease);
    QCoro::Task<void> connect(VPNProfile profile, ConnectLease lease) override;
    void requestDisconnect(const QUuid &profileId) override;
    QCoro::Task<void> disconnectAll() override;
    // Start options for logins with one-time codes; nullopt for all others.
    static std::optional<QVariantMap> startOptions(const VPNProfile &profile, const std::optional<VPNCreds> &creds);
    const std::optional<ConnectLease> &connectAttempt() const { return m_connectAttempt; }
    bool isInitialConn() const { return m_isInitialConn; }
    bool isManualDisconnect() const { return m_isManualDisconnect; }

    // ---- status
    void handleStatusChange();
    void restoreProfileFromConfiguration();
    void restoreFirstConnect(const TunnelProviderManager &manager);
    void handleLastDisconnectError(std::optional<Error> error, std::optional<ConnectLease> attempt,
                                   std::weak_ptr<TunnelProviderManager> manager, bool managerGiven);

    // ---- polling
    void observeStatus();
    void startProgressPolling();
    void stopProgressPolling();
    void startTrafficPolling();
    void stopTrafficPolling();
    void pollProgress();
    void pollInternalStatus();
    void pollEffectiveRouting();
    void pollTraffic();
    void applyInternalStatus(const QString &text);
    void stopAfterInternalDisconnect(const VPNProfile &profile);
    QCoro::Task<void> handlePushedFullTunnel(bool fullTunnelPushed);
    std::optional<VPNProfile> otherActiveFullTunnelProfile(const QUuid &excluding) const;
    bool hasProgressTimer() const { return m_progressTimer.isActive(); }
    bool hasTrafficTimer() const { return m_trafficTimer.isActive(); }
    VPNProviderRequestGate &requestGate();

    // ---- disconnect
    QCoro::Task<void> disconnect(bool manual);
    QCoro::Task<void> disconnect() { return disconnect(true); }

    // ---- connect timeout
    void startConnTimeout(double seconds = connTimeoutSeconds);
    void cancelConnTimeout();
    QCoro::Task<void> handleConnTimeout(quint64 generation, std::optional<ConnectLease> attempt);
    QCoro::Task<void> restoreOnDemandAfterSupersededTimeout(std::shared_ptr<TunnelProviderManager> manager,
                                                            bool wasEnabled, std::optional<ConnectLease> attempt);
    bool isCurrentConnectedAttempt(const std::optional<ConnectLease> &attempt,
                                   const TunnelProviderManager *manager) const;
    bool hasConnTimeout() const { return m_connTimeoutTimer.isActive(); }

    // ---- legacy-crypto policy
    QCoro::Task<void> syncLegacyCryptoPolicy();
    bool isPolicyUpdateCurrent(quint64 expectedGeneration, const TunnelProviderManager *manager,
                               const QUuid &profileId) const;

Q_SIGNALS:
    // One queued policy sync has run.
    void legacySyncFinished();

protected:
    void currProfileAssigned() override { rescopeProviderRequests(); }

private:
    struct Scope;
    void rescopeProviderRequests();
    void bindManager(std::shared_ptr<TunnelProviderManager> manager);
    VpnConnection *currentConnection() const;
    void recordStep(VPNConnStatus newStatus);
    void switchOnDemandOn();
    void switchOnDemandOffAfterFailure(std::optional<ConnectLease> attempt);
    bool attemptIsCurrent(const ConnectLease &lease) const;
    void checkLease(const ConnectLease &lease) const;
    QCoro::Task<void> startTunnel(const std::optional<QVariantMap> &options);
    void tunnelStarted();
    QCoro::Task<void> startReturned(ConnectLease lease);
    void failAttempt(const VPNProfile &profile, const ConnectLease &lease, const std::exception &error);
    void cancelAttempt(const VPNProfile &profile, const ConnectLease &lease);
    void timeoutCleanup(bool probeSent);
    // Sends one polled message; `onReply` runs only for a current reply.
    using ReplyFn = std::function<void(const std::optional<QByteArray> &)>;
    using FailFn = std::function<void(const std::exception &)>;
    bool sendPolled(VPNProviderRequestGate::Channel channel, const QByteArray &message, ReplyFn onReply,
                    FailFn onFail);
    QCoro::Task<void> runLegacySyncs();
    QCoro::Task<void> fetchLastDisconnectError(VpnConnection *conn, std::optional<ConnectLease> attempt,
                                               std::weak_ptr<TunnelProviderManager> manager);
    static QCoro::Task<void> saveOnDemandOn(std::shared_ptr<TunnelProviderManager> manager, QUuid key);
    static QCoro::Task<void> saveQuietly(std::shared_ptr<TunnelProviderManager> manager, QUuid key);
    void later(std::function<void()> fn);
    void keep(QCoro::Task<void> task);

    std::unique_ptr<Scope> m_scope;
    QMetaObject::Connection m_statusObserver;
    TimerHandle m_trafficTimer;
    TimerHandle m_progressTimer;
    TimerHandle m_connTimeoutTimer;
    bool m_isInitialConn = false;
    bool m_isManualDisconnect = false;
    bool m_hasHandledRuntimeRouteConflict = false;
    std::optional<ConnectLease> m_connectAttempt;
    ConnTimeoutLedger m_connTimeoutLedger;
    QMetaObject::Connection m_profilesSubscription;
    QMetaObject::Connection m_serviceSubscription;
    quint64 m_configGeneration = 0;
    // The serial chain of policy syncs: requests are numbered, one runner
    // works through them.
    quint64 m_legacySyncsRequested = 0;
    quint64 m_legacySyncsDone = 0;
    bool m_legacySyncRunning = false;
};

} // namespace tovi
