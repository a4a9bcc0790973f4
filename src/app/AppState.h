#pragma once

#include "app/LogoutTaskBarrier.h"
#include "app/PendingLocalLogoutLedger.h"
#include "app/PendingLocalLogoutSteps.h"
#include "base/Cancellation.h"
#include "storage/VPNProfile.h"
#include "vpn/VPNConn.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QUuid>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovi {

// The session and connection hub: whether a companion session is signed in,
// who it is, and which connections exist. Main thread only.
//
// Construction only gives the fields their initial values; start() restores
// the session and talks to the other managers. shared() does both, so a
// manager that asks for AppState while it starts gets this instance instead
// of a second construction.
class AppState : public QObject {
    Q_OBJECT
public:
    static inline const QString sessionEpochKey = QStringLiteral("tovi.session_epoch");
    static inline const QString pendingLogoutKey = QStringLiteral("tovi.pending_local_logout");
    static inline const QString lastConnProfileIdKey = QStringLiteral("tovi.lastConnProfileId");
    static inline const QString manualDisconnectKey = QStringLiteral("tovi.manualDisconnect");
    static inline const QString profileActivityPrefix = QStringLiteral("tovi.profileActivity.");
    // Reason shown for the termination hold while a connection is active.
    static inline const QString terminationReason = QStringLiteral("VPN 連接中");

    static AppState &shared();
    AppState();
    ~AppState() override;
    // Restores or refuses the stored session and resumes pending work. Runs
    // once; later calls do nothing.
    void start();

    // ---- published state
    const QHash<QUuid, VPNConn> &conns() const { return m_conns; }
    // The records in the map's iteration order.
    QList<VPNConn> connList() const { return m_conns.values(); }
    const std::optional<VPNProfile> &currProfile() const { return m_currProfile; }
    const std::optional<QString> &publicIP() const { return m_publicIP; }
    bool isLoggedIn() const { return m_isLoggedIn; }
    // start() has restored (or refused) the stored login: isLoggedIn() is
    // the session's value from now on.
    bool isLoginRestored() const { return m_loginRestored; }
    const std::optional<QString> &uid() const { return m_uid; }
    const std::optional<QString> &userNickname() const { return m_userNickname; }
    const std::optional<QString> &appId() const { return m_appId; }
    bool isCloudConnected() const { return m_isCloudConnected; }
    const std::optional<QString> &cloudSyncWarning() const { return m_cloudSyncWarning; }
    void setCloudSyncWarning(const std::optional<QString> &warning);
    LogoutTaskBarrier &logoutBarrier() { return m_logoutBarrier; }
    bool hasAutoReconnected() const { return m_hasAutoReconnected; }

    // ---- session
    // Records the login of the pairing that CryptoMgr now holds.
    bool login(const QString &nickname);
    void refreshCloudConnected();
    // The quick part of signing out; the clean-up runs in the logout barrier.
    // Does nothing while a clean-up runs; otherwise runs in full, signed in
    // or not.
    void logout();
    // Starts what the ledger says is left of earlier logouts, if anything.
    void resumePendingLogoutIfNeeded();
    // Waits for a running clean-up to end, then resumes.
    QCoro::Task<void> resumePendingLogoutAfterBarrier();
    // The teardown of the resume flow: the rest of an unfinished logout,
    // started through the barrier. `owesNEPreferences`: tunnels are stopped
    // first and connects blocked meanwhile.
    void completeUnfinishedLocalLogout(bool owesNEPreferences);
    PendingLocalLogoutLedger loadPendingLogoutLedger();
    // The plain-store bindings of the ledger, reporting through the log.
    PendingLogoutStorageHooks ledgerHooks() const;
    // The step engine and the resume flow with this hub's bindings.
    PendingLocalLogoutSteps logoutSteps();
    PendingLogoutResumeFlow resumeFlow();

    // For the pairing flow: records a logout of the stored session before a
    // new pairing replaces it, and puts back what was stored when the new
    // pairing fails (nothing removes the key).
    PendingLogoutRecording recordPendingLocalLogout(const std::optional<QString> &veskId);
    void restorePendingLogoutLedger(const std::optional<QByteArray> &bytes);
    void restoreSessionEpoch(const std::optional<QString> &epoch);

    // Removes the profiles of the signed-in vault (built-in and hosted) and
    // forgets the last used profile when it went with them or is gone.
    QSet<QUuid> removeLoginAuthorizedProfiles();

    // This machine's id as the node service knows it ("unknown" without one).
    void setDeviceIdSource(std::function<QString()> source) { m_deviceIdSource = std::move(source); }
    static constexpr double hostedDrainTimeout = 5;
    static constexpr double hostedReleaseTimeout = 5;
    static constexpr double initialLoadTimeout = 10;

    // ---- connections (written by the tunnel managers)
    void startConn(const VPNProfile &profile);
    // `since`: when the tunnel itself became connected, where its service
    // says so; a connected record without a time takes it (else now).
    void updateStatus(const VPNStatus &status, const QUuid &id, const std::optional<QDateTime> &since = std::nullopt);
    void appendProgressMsg(const QString &text, const QUuid &id);
    void beginTrafficSessionIfNeeded(const QUuid &id);
    void updateConnProfile(const VPNProfile &profile);
    // A renamed profile: its record, its connected server name and the
    // current profile take the new name at once.
    void renameConn(const QUuid &id, const QString &name);
    // Stores a record's traffic counters (the poller's write-back).
    void setConnTraffic(const QUuid &id, const VPNTraffic &traffic);
    // Marks a connected record whose server has not answered (see VPNConn::noReply).
    void setConnNoReply(const QUuid &id, bool noReply);
    void removeConn(const QUuid &id);
    void clearConns(VPNProtocol type);

    void noteConnected(const QUuid &profileId);
    void noteManualDisconnect(const QUuid &profileId);

    std::optional<VPNConn> conn(const QUuid &id) const;
    std::optional<VPNConn> conn(qint64 nodeId) const; // by hosted node id
    std::optional<VPNConn> conn(VPNProtocol protocol) const;
    QSet<QUuid> activeProfileIds(const std::optional<QUuid> &excluding = std::nullopt) const;
    bool hasActiveConnection() const;
    int connectedCount() const;
    VPNStatus overallStatus() const;
    std::optional<VPNProfile> lastUsedProfile() const;
    // Connects the last used profile unless a connection is active; a login
    // that needs credentials opens the credential panel instead.
    void connectLastUsed();

    // ---- reconnect and public IP
    // Once per process: connects the profile connected last, unless the user
    // stopped it or it needs the user, once the tunnel managers have read
    // what the service runs (and only when that ends no running tunnel).
    // Returns at once.
    void autoReconnectIfNeeded();
    static constexpr double startupActivationWait = 15.0;
    static constexpr double activationPollInterval = 0.2;
    void refreshPublicIP();
    // Replaces the echo-service request (PublicIPLookup) for tests of the
    // bookkeeping; nothing when the lookup fails.
    using PublicIPLookupFn = std::function<QCoro::Task<std::optional<QString>>(CancellationToken)>;
    void setPublicIPLookup(PublicIPLookupFn lookup) { m_publicIPLookup = std::move(lookup); }
    bool ipLookupRunning() const { return m_ipTask.has_value() && !m_ipTask->isCancelled(); }

Q_SIGNALS:
    void connsChanged();
    void currProfileChanged();
    void publicIPChanged();
    void isLoggedInChanged(bool loggedIn);
    void loginRestored();
    void uidChanged();
    void userNicknameChanged();
    void appIdChanged();
    void isCloudConnectedChanged(bool connected);
    void cloudSyncWarningChanged();

private:
    void restoreLoginState(bool refused);
    QCoro::Task<void> verifyRestoredSession(qint64 generation);
    QCoro::Task<void> runLogoutCleanup();
    QCoro::Task<void> releaseHostedPeersAtLogout();
    QCoro::Task<void> finishUnfinishedLogout(bool owesNEPreferences);
    void reportLogoutStepFailure(PendingLocalLogoutStep step);
    void followUpWhenNothingActive();
    void cancelIPTask();
    void resetWireGuardSession();
    QCoro::Task<void> runPublicIPLookup(CancellationToken token);
    QCoro::Task<void> runStartupReconnect(VPNProfile profile);

    void setCurrProfile(const std::optional<VPNProfile> &p);
    void setPublicIP(const std::optional<QString> &ip);
    void setLoggedIn(bool on);
    void setUid(const std::optional<QString> &v);
    void setAppId(const std::optional<QString> &v);
    void setUserNickname(const std::optional<QString> &v);
    void setCloudConnected(bool on);

    QHash<QUuid, VPNConn> m_conns;
    std::optional<VPNProfile> m_currProfile;
    std::optional<QString> m_publicIP;
    std::optional<CancellationSource> m_ipTask;
    bool m_isLoggedIn = false;
    std::optional<QString> m_uid;
    std::optional<QString> m_userNickname;
    std::optional<QString> m_appId;
    bool m_isCloudConnected = false;
    std::optional<QString> m_cloudSyncWarning;
    LogoutTaskBarrier m_logoutBarrier;
    bool m_hasAutoReconnected = false;

    bool m_started = false;
    bool m_loginRestored = false;
    // A restored session whose check with the node service has not answered.
    bool m_sessionCheckPending = false;
    PublicIPLookupFn m_publicIPLookup;
    std::function<QString()> m_deviceIdSource;
};

} // namespace tovi
