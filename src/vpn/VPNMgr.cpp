/*
 * Runs the WireGuard and OpenVPN managers as one VPN. Calls go out to them through the function
 * table in Managers; their status, profile and error come back as queued signals, which
 * updateStatus() and mirrorProtocolError() fold into one aggregate. A connect passes admission(),
 * takes a token and a lease, stops the tunnels that cannot coexist with the new one, and goes on
 * only if both are still current after that wait. Each disconnect call raises the same token
 * counter and so cancels a connect that is still waiting. Manager signals reach the aggregate only
 * after start().
 */
#include "vpn/VPNMgr.h"

#include "app/AppState.h"
#include "app/SystemExtMgr.h"
#include "base/Clock.h"
#include "base/Shared.h"
#include "platform/UserDefaults.h"
#include "platform/tunnel/TunnelProtocol.h"
#include "platform/vpn/VpnPreferences.h"
#include "storage/AppLogger.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/VPNMgrProtocol.h"
#include "vpn/WireGuardMgr.h"
#include "vpn/openvpn/OpenVPNMgr.h"

#include <QCoreApplication>
#include <QPointer>
#include <algorithm>

namespace tovi {

// The codes have a meaning only within the OpenVPN error domain, so the domain is checked first
// and an error from elsewhere gets the general text whatever its number.
QString VPNMgr::openVPNErrorText(const QString &domain, qint64 code) {
    if (domain != QLatin1String(openVPNErrorDomain))
        return QStringLiteral("Connection failed");
    switch (code) {
    case 3:
    case 4:
        return QStringLiteral("Config parse failed");
    case 7:
    case 21:
        return QStringLiteral("Connection timeout");
    case 10:
        return QStringLiteral("Auth failed");
    case 11:
        return QStringLiteral("PIN or OTP required");
    case 30:
        return QStringLiteral("Server disconnected");
    case 100:
        return QStringLiteral("Server reported an error");
    default:
        return QStringLiteral("Connection failed");
    }
}

QString VPNMgr::connectTimeoutText(bool extensionReached, const QString &protocolName, double timeoutSeconds) {
    return connectTimeoutText(extensionReached, protocolName, timeoutSeconds, SystemExtMgr::shared().isDMGMode());
}

// The user's text depends on extensionReached alone; the bundle mode only changes the log line.
// The seconds are cut to a whole number, so 30.9 is logged as 30.
QString VPNMgr::connectTimeoutText(bool extensionReached, const QString &protocolName, double timeoutSeconds,
                                   bool inBundleMode) {
    const QString n = QString::number(static_cast<qint64>(timeoutSeconds));
    if (extensionReached) {
        AppLogger::error(QStringLiteral("%1 connection timed out (%2s); extension responded but connection failed")
                             .arg(protocolName, n));
        return QCoreApplication::translate("VPNMgr", "Connection timeout");
    }
    if (inBundleMode)
        AppLogger::error(QStringLiteral("%1 extension did not respond (%2s); system extension may require approval")
                             .arg(protocolName, n));
    else
        AppLogger::error(
            QStringLiteral("%1 extension did not respond (%2s); extension may not have started").arg(protocolName, n));
    // Either way it is the tunnel service that did not answer: it is not
    // running, or this user may not use it. Reinstalling would not help.
    return serviceNotRespondingText();
}

QString VPNMgr::serviceNotRespondingText() {
    return QCoreApplication::translate(
        "VPNMgr", "VPN tunnel service not responding. Please start tovi-tunneld.service and make sure you are "
                  "allowed to use it.");
}

QString VPNMgr::serviceNotPermittedText() {
    return QCoreApplication::translate(
        "VPNMgr", "Not permitted to change this computer's network. Ask an administrator to allow you to manage "
                  "VPN tunnels (polkit action app.tovi.tunneld.manage, or membership of the tovi group).");
}

QString VPNMgr::permissionTimedOutText() {
    return QCoreApplication::translate("VPNMgr", "Permission to connect did not come in time. Try again.");
}

// An empty result means that the error is not one of these service problems, and the caller has to
// find its own text. The domain is compared before the code, because another domain may use the
// same numbers.
std::optional<QString> VPNMgr::serviceProblemText(const Error &error) {
    if (error.domain() != QLatin1String(vpnerr::domain))
        return std::nullopt;
    switch (error.code()) {
    case vpnerr::serviceUnavailable:
        return serviceNotRespondingText();
    case vpnerr::permissionDenied:
        return serviceNotPermittedText();
    case vpnerr::permissionTimedOut:
        return permissionTimedOutText();
    default:
        return std::nullopt;
    }
}

// Compares with the texts in the language set now. The text for a permission that came too late is
// not among them, although serviceProblemText() can return it.
bool VPNMgr::isServiceProblemText(const QString &text) {
    return text == serviceNotRespondingText() || text == serviceNotPermittedText();
}

// An unknown service state counts as not ready. Activation of the system extension matters only in
// the DMG mode.
bool VPNMgr::isServiceReady() {
    const VpnPreferences &prefs = VpnPreferences::shared();
    const SystemExtMgr &sys = SystemExtMgr::shared();
    return prefs.isServiceStateKnown() && prefs.isServiceAvailable() && (!sys.isDMGMode() || sys.isActivated());
}

const QSet<QString> &VPNMgr::knownProgressMessages() {
    // Built on the first call and shared from then on, so the returned reference stays valid.
    static const QSet<QString> set = [] {
        QSet<QString> s;
        for (const char *t : {"Initializing...", "Parsing config...", "Connecting to server...", "Waiting for server...",
                              "Authenticating...", "Getting config...", "Assigning IP...", "Setting routes...",
                              "Connected", "Reconnecting...", "Auth failed", "Disconnecting...", "Disconnected",
                              "Connection timeout", "Transport error", "Tunnel error", "Responding to challenge...",
                              "Config parse failed", "Server reported an error", "Missing config",
                              "Client init failed"})
            s.insert(QString::fromLatin1(t));
        return s;
    }();
    return set;
}

QString vpnConnectAdmissionName(VPNConnectAdmission a) {
    switch (a) {
    case VPNConnectAdmission::logoutInProgress: return QStringLiteral("logoutInProgress");
    case VPNConnectAdmission::profileCleanupInProgress: return QStringLiteral("profileCleanupInProgress");
    case VPNConnectAdmission::hostedDuplicate: return QStringLiteral("hostedDuplicate");
    case VPNConnectAdmission::loginRequired: return QStringLiteral("loginRequired");
    }
    return {};
}

namespace {
QString protocolName(VPNProtocol p) {
    return p == VPNProtocol::openVPN ? QStringLiteral("OpenVPN") : QStringLiteral("WireGuard");
}
} // namespace

// ------------------------------------------------------------ construction

VPNMgr::Managers VPNMgr::Managers::system() {
    // The lambdas look up the shared manager at each call and take the profile by value, which
    // lets the started task own its copy.
    Managers m;
    m.wireGuard = &WireGuardMgr::shared();
    m.openVPN = &OpenVPNMgr::shared();
    m.connectWireGuard = [](VPNProfile p, ConnectLease l) { return WireGuardMgr::shared().connect(std::move(p), l); };
    m.connectOpenVPN = [](VPNProfile p, std::optional<VPNCreds> c, ConnectLease l) {
        return OpenVPNMgr::shared().connect(std::move(p), std::move(c), l);
    };
    m.disconnectWireGuard = [](QUuid id, bool manual) { return WireGuardMgr::shared().disconnect(id, manual); };
    m.disconnectAllWireGuard = [] { return WireGuardMgr::shared().disconnectAll(); };
    m.disconnectOpenVPN = [](bool manual) { return OpenVPNMgr::shared().disconnect(manual); };
    m.isWireGuardProfileActive = [](const QUuid &id) { return WireGuardMgr::shared().isProfileActive(id); };
    m.preferences = &VpnPreferences::shared();
    return m;
}

VPNMgr &VPNMgr::shared() {
    return SharedInstances::get<VPNMgr>([] { return std::make_unique<VPNMgr>(); });
}

VPNMgr::VPNMgr() : VPNMgr(Managers::system()) {}

// Any entry of the table may be null or empty; the code below tests each one before use. Nothing
// is subscribed until start().
VPNMgr::VPNMgr(Managers managers) : m_managers(std::move(managers)) {}

VPNMgr::~VPNMgr() = default;

void VPNMgr::start() {
    // A second run would connect every signal twice.
    if (m_started)
        return;
    m_started = true;
    setupBindings();
}

void VPNMgr::setupBindings() {
    // Queued: the aggregate follows one event-loop turn behind the managers
    // and reads their latest values when it runs.
    const auto bind = [this](VPNMgrProtocol *mgr) {
        if (!mgr)
            return;
        // The lambdas below run from the event queue, when the manager may already be gone; the
        // guarded pointer then reads as null.
        QPointer<VPNMgrProtocol> m(mgr);
        QObject::connect(mgr, &VPNMgrProtocol::statusChanged, this, &VPNMgr::updateStatus, Qt::QueuedConnection);
        QObject::connect(mgr, &VPNMgrProtocol::currProfileChanged, this, &VPNMgr::updateStatus, Qt::QueuedConnection);
        QObject::connect(
            mgr, &VPNMgrProtocol::errorMsgChanged, this,
            [this, m] {
                if (m)
                    mirrorProtocolError(m->errorMsg());
            },
            Qt::QueuedConnection);
        // Each subscription runs once with the values there are now.
        QMetaObject::invokeMethod(this, &VPNMgr::updateStatus, Qt::QueuedConnection);
        QMetaObject::invokeMethod(this, &VPNMgr::updateStatus, Qt::QueuedConnection);
        QMetaObject::invokeMethod(
            this,
            [this, m] {
                if (m)
                    mirrorProtocolError(m->errorMsg());
            },
            Qt::QueuedConnection);
    };
    bind(m_managers.wireGuard);
    bind(m_managers.openVPN);
    if (VpnPreferences *prefs = m_managers.preferences) {
        QObject::connect(prefs, &VpnPreferences::serviceAvailabilityChanged, this,
                         &VPNMgr::serviceAvailabilityChanged);
        // A service that was already away before the signal was connected is reported here.
        if (!prefs->isServiceAvailable())
            serviceAvailabilityChanged(false);
    }
}

// While the service is away the window says so, with what to do, in every
// state (idle, connected, connecting); the text goes when it is back.
void VPNMgr::serviceAvailabilityChanged(bool available) {
    if (!available) {
        AppLogger::warning(QStringLiteral("Tunnel service is not available"));
        setErrorMsg(serviceNotRespondingText());
        return;
    }
    AppLogger::info(QStringLiteral("Tunnel service is available again"));
    // Clears only the text set above. If another error has replaced it in the meantime, that one
    // stays on screen.
    if (m_errorMsg == serviceNotRespondingText())
        setErrorMsg(std::nullopt);
}

// ---------------------------------------------------------------- connect

std::optional<VPNConnectAdmission> VPNMgr::admission(const VPNProfile &profile) const {
    // The order of the checks decides which refusal is reported when several apply: during a
    // logout a built-in profile gives logoutInProgress, not loginRequired. Nothing is changed
    // here, so the answer holds only for this moment and connect() checks again after its wait.
    const NEPreferenceGate &gate = NEPreferenceGate::shared();
    if (gate.connectsBlocked)
        return VPNConnectAdmission::logoutInProgress;
    if (gate.connectBlockedProfiles().contains(profile.id))
        return VPNConnectAdmission::profileCleanupInProgress;
    // Concerns hosted WireGuard profiles only. An ordinary profile that is already active passes
    // here and is caught by its connection record in connect().
    if (profile.hostedNodeId && profile.protocolType == VPNProtocol::wireGuard && m_managers.isWireGuardProfileActive &&
        m_managers.isWireGuardProfileActive(profile.id))
        return VPNConnectAdmission::hostedDuplicate;
    if (!AppState::shared().isLoggedIn() && (profile.isBuiltIn || profile.hostedNodeId))
        return VPNConnectAdmission::loginRequired;
    return std::nullopt;
}

// A tunnel that is still disconnecting counts as active and is listed until its record changes;
// one that ended in an error is not. The result holds copies, so it stays usable while the records
// change.
QList<VPNConn> VPNMgr::incompatibleConnections(const VPNProfile &profile) const {
    QList<VPNConn> out;
    for (const VPNConn &c : AppState::shared().conns())
        if (c.status.isActive() && !profile.canCoexist(c.profile))
            out.append(c);
    return out;
}

// Takes profile and credentials by value because the coroutine outlives the caller's turn. A
// refusal, a duplicate or a lost token ends it quietly, with a log line at most; the only error
// text set on this path comes from the wait for the old tunnels.
QCoro::Task<void> VPNMgr::connect(VPNProfile profile, std::optional<VPNCreds> creds) {
    if (const auto refusal = admission(profile)) {
        AppLogger::info(QStringLiteral("Ignoring VPN connection (") + vpnConnectAdmissionName(*refusal) +
                        QStringLiteral("): ") + profile.name);
        co_return;
    }
    // A second start of a tunnel that is up or coming up would only wait for
    // a change that never comes; its record already shows its state.
    if (const auto record = AppState::shared().conn(profile.id);
        record && (record->status.is(VPNStatus::Kind::connected) || record->status.is(VPNStatus::Kind::connecting))) {
        AppLogger::info(QStringLiteral("VPN already ") +
                        (record->status.is(VPNStatus::Kind::connected) ? QStringLiteral("connected: ")
                                                                       : QStringLiteral("connecting: ")) +
                        profile.name);
        co_return;
    }
    // Token and lease are both taken before the first suspension, so whatever happens during the
    // wait shows up as a mismatch. If this request gets token 4 and the user then disconnects, the
    // counter goes to 5 and the request gives up. The token tells of newer requests in this class,
    // the lease of changes at the preference gate.
    const qint64 token = ++m_connectTokens.current;
    const ConnectLease lease = NEPreferenceGate::shared().takeLease(profile.id);
    AppLogger::info(QStringLiteral("Connecting VPN: ") + profile.name + QStringLiteral(" (") +
                    protocolName(profile.protocolType) + QStringLiteral(")"));

    // This object may be destroyed while the coroutine is suspended, so self has to be tested
    // before any member is used again.
    QPointer<VPNMgr> self(this);
    const bool cleared = co_await clearIncompatibleTunnels(profile, lease, token);
    if (!self || !cleared)
        co_return;
    // Asked again although the wait checked it: this is the last point before the manager gets the
    // profile.
    if (!NEPreferenceGate::shared().isCurrent(lease)) {
        AppLogger::info(QStringLiteral("VPN connection request invalidated while waiting: ") + profile.name);
        co_return;
    }
    if (!isTokenCurrent(token)) {
        AppLogger::info(QStringLiteral("Cancelling stale VPN connection request: ") + profile.name);
        co_return;
    }
    // The login was checked in admission(), but the session can end during the wait. Hosted and
    // built-in profiles need it, so they stop here.
    if (!AppState::shared().isLoggedIn() && (profile.hostedNodeId || profile.isBuiltIn)) {
        AppLogger::warning(QStringLiteral("Session expired; cancelling VPN connection requiring authorization: ") +
                           profile.name);
        co_return;
    }
    if (profile.protocolType == VPNProtocol::openVPN) {
        if (m_managers.connectOpenVPN)
            co_await m_managers.connectOpenVPN(std::move(profile), std::move(creds), lease);
    } else if (m_managers.connectWireGuard) {
        co_await m_managers.connectWireGuard(std::move(profile), lease);
    }
}

// Asks each conflicting tunnel to stop, one after another, then waits until their records say so.
// Returns false when the request was superseded or the wait ran out, and true at once when nothing
// conflicts.
QCoro::Task<bool> VPNMgr::clearIncompatibleTunnels(VPNProfile profile, ConnectLease lease, qint64 token) {
    const QList<VPNConn> list = incompatibleConnections(profile);
    if (list.isEmpty())
        co_return true;
    AppLogger::info(QStringLiteral("Disconnecting incompatible VPN tunnels before connecting: ") + profile.name);
    QPointer<VPNMgr> self(this);
    bool openVPNStopped = false;
    for (const VPNConn &c : list) {
        // Each stop below suspends, so object, token and lease are tested anew for every entry; a
        // newer request must not have further tunnels stopped by this one.
        if (!self || !isTokenCurrent(token))
            co_return false;
        if (!NEPreferenceGate::shared().isCurrent(lease))
            co_return false;
        // Stopping the new profile's own earlier attempt is not the user's stop.
        const bool manual = c.profile.id != profile.id;
        if (c.profile.protocolType == VPNProtocol::openVPN) {
            // The OpenVPN stop takes no profile id, so one call serves for all OpenVPN records in
            // the list.
            if (openVPNStopped)
                continue;
            openVPNStopped = true;
            if (m_managers.disconnectOpenVPN)
                co_await m_managers.disconnectOpenVPN(manual);
        } else if (m_managers.disconnectWireGuard) {
            co_await m_managers.disconnectWireGuard(c.profile.id, manual);
        }
    }
    if (!self)
        co_return false;
    // A finished stop call is not taken as proof that the tunnel is down; the connection records
    // decide.
    co_return co_await waitForIncompatibleTunnels(std::move(profile), lease, token);
}

// Polls the connection records until none conflicts, the deadline passes or the request is no
// longer wanted. The deadline uses monotonic time, so a change of the system clock does not move
// it.
QCoro::Task<bool> VPNMgr::waitForIncompatibleTunnels(VPNProfile profile, ConnectLease lease, qint64 token) {
    Clock &clock = Clock::shared();
    const double deadline = clock.monotonicSeconds() + coexistenceTimeout;
    QPointer<VPNMgr> self(this);
    // Tests self first, as the token check that follows reads a member of this object.
    const auto stillWanted = [&] {
        return self && isTokenCurrent(token) && NEPreferenceGate::shared().isCurrent(lease);
    };
    while (stillWanted() && !incompatibleConnections(profile).isEmpty() && clock.monotonicSeconds() < deadline) {
        const double now = clock.monotonicSeconds();
        // The last sleep is cut to the time left: 0.05 s before the deadline it lasts no longer
        // than 0.05 s.
        co_await clock.sleep(std::min(coexistencePollInterval, deadline - now));
    }
    // A superseded request leaves without an error text, since a newer action of the user has
    // taken its place.
    if (!stillWanted())
        co_return false;
    // Looks once more after the loop, so a tunnel that went down during the last sleep still
    // counts as stopped in time.
    if (!incompatibleConnections(profile).isEmpty()) {
        AppLogger::error(QStringLiteral("Timed out waiting for previous VPN tunnel to stop; cancelling start: ") +
                         profile.name);
        setErrorMsg(QCoreApplication::translate("VPNMgr", "Previous VPN is still disconnecting. Please try again."));
        co_return false;
    }
    co_return true;
}

// ------------------------------------------------------------- disconnect

void VPNMgr::disconnect(const VPNProfile &profile) {
    // Raised at once, not in the queued part, so that a connect still waiting is cancelled before
    // it can start its tunnel. This holds for a waiting connect of any profile, not just this one.
    ++m_connectTokens.current;
    AppState::shared().noteManualDisconnect(profile.id);
    // The stop runs after the caller's turn, as disconnectAll()'s do.
    QPointer<VPNMgr> self(this);
    const bool openVPN = profile.protocolType == VPNProtocol::openVPN;
    // The queued lambda gets the id and the protocol as values, because the caller's profile may
    // be gone when it runs.
    const QUuid id = profile.id;
    QMetaObject::invokeMethod(
        this,
        [self, openVPN, id] {
            if (!self)
                return;
            if (openVPN) {
                if (self->m_managers.disconnectOpenVPN)
                    QCoro::connect(self->m_managers.disconnectOpenVPN(true), self.data(), [] {});
            } else if (self->m_managers.disconnectWireGuard) {
                QCoro::connect(self->m_managers.disconnectWireGuard(id, true), self.data(), [] {});
            }
        },
        Qt::QueuedConnection);
}

void VPNMgr::disconnectAll() {
    ++m_connectTokens.current;
    AppLogger::info(QStringLiteral("Disconnecting all VPN connections"));
    // Stored before the stops are queued, so the user's wish is on record while the tunnels are
    // still going down.
    UserDefaults::shared().setValue(AppState::manualDisconnectKey, true);
    // Both stops run after the caller's turn, WireGuard first.
    QPointer<VPNMgr> self(this);
    // The two stops are queued separately and neither is awaited; a caller that must know when
    // they are done uses disconnectAllAsync().
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self && self->m_managers.disconnectAllWireGuard)
                QCoro::connect(self->m_managers.disconnectAllWireGuard(), self.data(), [] {});
        },
        Qt::QueuedConnection);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self && self->m_managers.disconnectOpenVPN)
                QCoro::connect(self->m_managers.disconnectOpenVPN(true), self.data(), [] {});
        },
        Qt::QueuedConnection);
}

// Completes when both managers have finished their stops. Unlike disconnectAll() it does not set
// the manual-disconnect key, so the stored wish of the user stays as it was.
QCoro::Task<void> VPNMgr::disconnectAllAsync() {
    ++m_connectTokens.current;
    AppLogger::info(QStringLiteral("Disconnecting all VPN connections (async)"));
    // Both started before either is awaited, so their stops interleave.
    std::optional<QCoro::Task<void>> wireGuard;
    // Optional because either manager's function may be missing; an absent task is simply not
    // awaited.
    std::optional<QCoro::Task<void>> openVPN;
    if (m_managers.disconnectAllWireGuard)
        wireGuard.emplace(m_managers.disconnectAllWireGuard());
    if (m_managers.disconnectOpenVPN)
        openVPN.emplace(m_managers.disconnectOpenVPN(true));
    if (wireGuard)
        co_await std::move(*wireGuard);
    if (openVPN)
        co_await std::move(*openVPN);
}

void VPNMgr::connectLastUsed() { AppState::shared().connectLastUsed(); }

// -------------------------------------------------------------- aggregate

void VPNMgr::updateStatus() {
    // A missing manager counts as disconnected. That is why the branches below may use w and o
    // without a test: any other state can only come from a manager that exists.
    VPNMgrProtocol *w = m_managers.wireGuard;
    VPNMgrProtocol *o = m_managers.openVPN;
    const VPNConnStatus ws = w ? w->status() : VPNConnStatus::disconnected;
    const VPNConnStatus os = o ? o->status() : VPNConnStatus::disconnected;
    const auto connectingLike = [](VPNConnStatus s) {
        return s == VPNConnStatus::connecting || s == VPNConnStatus::reasserting;
    };

    // The OpenVPN tunnel counts as a new connection only when it turns
    // connected (or another profile does): recomputations while it stays up
    // must not undo a "Disconnect All" that is stopping it.
    if (os == VPNConnStatus::connected && o->currProfile()) {
        const QUuid id = o->currProfile()->id;
        if (m_openVPNConnectedId != id) {
            m_openVPNConnectedId = id;
            AppState::shared().noteConnected(id);
        }
    } else if (os != VPNConnStatus::connected) {
        // Reached only when the tunnel is not connected. Connected but without a profile keeps the
        // stored id, so the same profile is not noted again when it reappears.
        m_openVPNConnectedId.reset();
    }

    // Connected wins over connecting and connecting over disconnecting; at equal rank WireGuard
    // comes first. With WireGuard disconnecting while OpenVPN is connecting, the aggregate is
    // connecting and shows the OpenVPN profile.
    if (ws == VPNConnStatus::connected) {
        setStatus(VPNConnStatus::connected);
        setCurrProfile(w->currProfile());
        setConnectedAt(w->connectedAt());
    } else if (os == VPNConnStatus::connected) {
        setStatus(VPNConnStatus::connected);
        setCurrProfile(o->currProfile());
        setConnectedAt(o->connectedAt());
    } else if (connectingLike(ws)) {
        // Reasserting is published as connecting, and the start time is cleared until the tunnel
        // is connected again.
        setStatus(VPNConnStatus::connecting);
        setCurrProfile(w->currProfile());
        setConnectedAt(std::nullopt);
    } else if (connectingLike(os)) {
        setStatus(VPNConnStatus::connecting);
        setCurrProfile(o->currProfile());
        setConnectedAt(std::nullopt);
    } else if (ws == VPNConnStatus::disconnecting) {
        // The start time is left as it was while a tunnel goes down; the disconnected branch
        // clears it.
        setStatus(VPNConnStatus::disconnecting);
        setCurrProfile(w->currProfile());
    } else if (os == VPNConnStatus::disconnecting) {
        setStatus(VPNConnStatus::disconnecting);
        setCurrProfile(o->currProfile());
    } else {
        // Also taken when both managers report invalid, so the aggregate itself never becomes
        // invalid.
        setStatus(VPNConnStatus::disconnected);
        setCurrProfile(std::nullopt);
        setConnectedAt(std::nullopt);
    }
}

void VPNMgr::mirrorProtocolError(std::optional<QString> message) {
    // The flag tells publishDirectError() that the text came from a manager. It is set only for
    // the length of this call, which works because setErrorMsg() reaches that method before it
    // returns.
    m_isMirroringProtocolError = true;
    setErrorMsg(std::move(message));
    m_isMirroringProtocolError = false;
}

// Signals even when the text is unchanged, so the same error twice in a row is announced twice.
// The member is set first, so a listener reads the new text.
void VPNMgr::setErrorMsg(std::optional<QString> message) {
    m_errorMsg = std::move(message);
    Q_EMIT errorMsgChanged();
    publishDirectError();
}

// Separates errors raised by this class from those copied from a manager. A mirrored one clears
// the direct text and sends no event; a direct one is stored and sent, and so is an empty value
// when an error is cleared.
void VPNMgr::publishDirectError() {
    if (m_isMirroringProtocolError) {
        m_directErrorMsg.reset();
        return;
    }
    m_directErrorMsg = m_errorMsg;
    Q_EMIT directErrorEvents(m_errorMsg);
}

// This and the two setters below signal on every call, changed or not. updateStatus() calls them
// one by one with the status first, so a slot run directly by statusChanged still reads the
// previous profile and start time.
void VPNMgr::setStatus(VPNConnStatus s) {
    m_status = s;
    Q_EMIT statusChanged();
}

void VPNMgr::setCurrProfile(std::optional<VPNProfile> p) {
    m_currProfile = std::move(p);
    Q_EMIT currProfileChanged();
}

void VPNMgr::setConnectedAt(std::optional<QDateTime> at) {
    m_connectedAt = std::move(at);
    Q_EMIT connectedAtChanged();
}

} // namespace tovi
