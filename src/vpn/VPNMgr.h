#pragma once

#include "storage/VPNProfile.h"
#include "vpn/ConnectLease.h"
#include "vpn/VPNConn.h"
#include "vpn/VPNCreds.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovi {

class VPNMgrProtocol;
class VpnPreferences;
class Error;

// The counter that makes waiting connects stale: every admitted connect and
// every disconnect adds one.
struct VPNConnectTokens {
    qint64 current = 0;
    bool operator==(const VPNConnectTokens &) const = default;
};

// Why a connect request is refused.
enum class VPNConnectAdmission { logoutInProgress, profileCleanupInProgress, hostedDuplicate, loginRequired };
QString vpnConnectAdmissionName(VPNConnectAdmission a);

// The one entry that starts and stops tunnels for the user, and the one view
// of both tunnel managers: an aggregate status with its profile and connected
// time, the error to show, and the errors raised by the app itself rather
// than by a tunnel. Main thread only.
//
// Construction only sets the fields; start() subscribes to the managers
// (their construction reaches other shared instances). main.cpp calls it.
class VPNMgr : public QObject {
    Q_OBJECT
public:
    // What VPNMgr calls in the two tunnel managers. system() binds the shared
    // ones; tests put scripted managers in their place.
    struct Managers {
        VPNMgrProtocol *wireGuard = nullptr;
        VPNMgrProtocol *openVPN = nullptr;
        std::function<QCoro::Task<void>(VPNProfile, ConnectLease)> connectWireGuard;
        std::function<QCoro::Task<void>(VPNProfile, std::optional<VPNCreds>, ConnectLease)> connectOpenVPN;
        std::function<QCoro::Task<void>(QUuid, bool)> disconnectWireGuard;
        std::function<QCoro::Task<void>()> disconnectAllWireGuard;
        std::function<QCoro::Task<void>(bool)> disconnectOpenVPN;
        // A hosted profile's per-profile status is connecting, connected or reasserting.
        std::function<bool(const QUuid &)> isWireGuardProfileActive;
        // Tells when the tunnel service goes away and comes back.
        VpnPreferences *preferences = nullptr;
        static Managers system();
    };

    static VPNMgr &shared();
    VPNMgr();
    explicit VPNMgr(Managers managers);
    ~VPNMgr() override;
    // Installs the subscriptions to both managers; runs once.
    void start();

    // ---- published state
    VPNConnStatus status() const { return m_status; }
    const std::optional<VPNProfile> &currProfile() const { return m_currProfile; }
    const std::optional<QDateTime> &connectedAt() const { return m_connectedAt; }
    const std::optional<QString> &errorMsg() const { return m_errorMsg; }
    // Every assignment, also an unchanged or empty one, is published as a
    // direct error unless it mirrors a tunnel manager's error.
    void setErrorMsg(std::optional<QString> message);
    // The last error that did not come from a tunnel manager.
    const std::optional<QString> &directErrorMsg() const { return m_directErrorMsg; }
    bool isMirroringProtocolError() const { return m_isMirroringProtocolError; }
    const VPNConnectTokens &connectTokens() const { return m_connectTokens; }
    // The tunnel manager of a protocol.
    VPNMgrProtocol *tunnelManager(VPNProtocol p) const {
        return p == VPNProtocol::openVPN ? m_managers.openVPN : m_managers.wireGuard;
    }

    // ---- connect
    // Admits, clears incompatible tunnels (waiting up to 3 s for them to go)
    // and hands the profile to its tunnel manager. Outcomes are published,
    // never returned or thrown.
    QCoro::Task<void> connect(VPNProfile profile, std::optional<VPNCreds> creds = std::nullopt);
    std::optional<VPNConnectAdmission> admission(const VPNProfile &profile) const;
    QList<VPNConn> incompatibleConnections(const VPNProfile &profile) const;
    QCoro::Task<bool> clearIncompatibleTunnels(VPNProfile profile, ConnectLease lease, qint64 token);
    QCoro::Task<bool> waitForIncompatibleTunnels(VPNProfile profile, ConnectLease lease, qint64 token);
    static constexpr double coexistenceTimeout = 3.0;
    static constexpr double coexistencePollInterval = 0.1;

    // ---- disconnect
    // Queues the user's stop of one profile after the caller's turn and
    // returns at once.
    void disconnect(const VPNProfile &profile);
    // Starts both managers' stops and returns at once; the next launch does
    // not reconnect.
    void disconnectAll();
    // Stops both managers and returns when both stops returned (logout, quit).
    QCoro::Task<void> disconnectAllAsync();

    // ---- aggregate
    void updateStatus();
    void mirrorProtocolError(std::optional<QString> message);

    // Connects the last used profile (the URL command and "Connect" without
    // a choice); the work is AppState's.
    static void connectLastUsed();

    // ---- fixed texts
    // Error domain of the OpenVPN provider.
    static constexpr const char *openVPNErrorDomain = "app.tovi.openvpn";

    // The user text of an error reported by the OpenVPN provider (not
    // localized; the text is its own localization key).
    static QString openVPNErrorText(const QString &domain, qint64 code);

    // Writes the error log line of a connect timeout and returns the
    // localized user text. `extensionReached`: the provider answered the
    // timeout probe. The in-bundle case is taken from SystemExtMgr.
    static QString connectTimeoutText(bool extensionReached, const QString &protocolName, double timeoutSeconds);
    static QString connectTimeoutText(bool extensionReached, const QString &protocolName, double timeoutSeconds,
                                      bool inBundleMode);
    // The localized text of a tunnel service that did not answer (or is not
    // activated yet); the main window shows it as a warning with a start action.
    static QString serviceNotRespondingText();
    // The localized text of a tunnel service that refused this user: what
    // is missing and who can grant it.
    static QString serviceNotPermittedText();
    // The localized text of a change the tunnel service gave up because
    // polkit's answer (a password prompt, say) did not come before the app
    // stopped waiting: the service answers, nothing was changed.
    static QString permissionTimedOutText();
    // The text for an error of the tunnel service itself (not running, not
    // answering, not permitted) or of its permission check (its answer too
    // late); nullopt for any other error.
    static std::optional<QString> serviceProblemText(const Error &error);
    // The not-responding or not-permitted text: shown as the one
    // tunnel-service banner, and gone once the service is back. The
    // permission time-out is a failed attempt and stays.
    static bool isServiceProblemText(const QString &text);
    // Whether the user's connects may go to the tunnel service now: it has
    // answered, is answering, and (self-contained layout) runs both
    // providers. The window's and the tray's connects share this rule.
    static bool isServiceReady();

    // Progress texts the OpenVPN provider may report while connecting; others
    // are not shown.
    static const QSet<QString> &knownProgressMessages();

    // Whether a late result of attempt `a` may still act: the scope it was
    // taken in is still the one in use and no newer attempt began (two
    // absent leases count as the same attempt).
    static bool isCurrentConnectAttempt(const std::optional<ConnectLease> &a, const std::optional<ConnectLease> &b,
                                        bool scopeMatches) {
        return scopeMatches && a == b;
    }

Q_SIGNALS:
    void statusChanged();
    void currProfileChanged();
    void connectedAtChanged();
    void errorMsgChanged();
    // One event per assignment of errorMsg that did not mirror a tunnel
    // error, carrying the new value (absent included). No replay.
    void directErrorEvents(std::optional<QString> message);

private:
    void setupBindings();
    void serviceAvailabilityChanged(bool available);
    void publishDirectError();
    bool isTokenCurrent(qint64 token) const { return m_connectTokens.current == token; }
    void setStatus(VPNConnStatus s);
    void setCurrProfile(std::optional<VPNProfile> p);
    void setConnectedAt(std::optional<QDateTime> at);

    Managers m_managers;
    VPNConnStatus m_status = VPNConnStatus::disconnected;
    std::optional<VPNProfile> m_currProfile;
    std::optional<QDateTime> m_connectedAt;
    std::optional<QString> m_errorMsg;
    std::optional<QString> m_directErrorMsg;
    bool m_isMirroringProtocolError = false;
    VPNConnectTokens m_connectTokens;
    bool m_started = false;
    // The OpenVPN profile last seen connected, so that only a change into
    // connected counts as a new connection.
    std::optional<QUuid> m_openVPNConnectedId;
};

} // namespace tovi
