// Signing out: the quick part, the clean-up in the logout barrier, the
// bindings of the step engine and the resume of unfinished clean-ups.
#include "app/AppState.h"

#include "base/Clock.h"
#include "base/FirstFinished.h"
#include "base/Shared.h"
#include "companion/CompanionURLSession.h"
#include "companion/CryptoMgr.h"
#include "companion/QVLogoutMgr.h"
#include "companion/WsMgr.h"
#include "companion/services/QV2FASvc.h"
#include "companion/services/ToviCloudState.h"
#include "nodes/HostedDeviceKey.h"
#include "nodes/ToviAPI.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "nodes/manage/HostedSharedCoordinator.h"
#include "platform/DeviceId.h"
#include "platform/UserDefaults.h"
#include "storage/AppLogger.h"
#include "storage/Keychain.h"
#include "storage/PlainStore.h"
#include "storage/ProfileStorage.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/NEPreferenceStore.h"
#include "vpn/VPNMgr.h"
#include "vpn/WireGuardMgr.h"
#include "vpn/openvpn/OpenVPNMgr.h"

#include <QCoreApplication>
#include <QPointer>

namespace tovi {

namespace {

// Read only by the accountKeyAbsent probe in logoutSteps(), which asks the Keychain whether the
// entry is missing.
const QString accountKeyEntry = QStringLiteral("qv.account_key");

// Stops every tunnel of this user; returns once each stop was asked for.
QCoro::Task<void> disconnectAllTunnels() { co_await VPNMgr::shared().disconnectAllAsync(); }

void showVPNError(const QString &text) { VPNMgr::shared().setErrorMsg(text); }

// Lets connects through again when the clean-up ends, however it ends: left
// blocked, every later connect would be refused until the app restarts.
class ConnectsUnblocker {
public:
    // Building the guard does not block connects; that is done separately. The gate is held weakly
    // because the guard lives in a coroutine frame that may outlast it.
    ConnectsUnblocker() : m_gate(&NEPreferenceGate::shared()) {}
    ~ConnectsUnblocker() {
        if (m_gate)
            m_gate->connectsBlocked = false;
    }
    // A copy would open the gate when it is destroyed, while the clean-up is still running.
    ConnectsUnblocker(const ConnectsUnblocker &) = delete;
    ConnectsUnblocker &operator=(const ConnectsUnblocker &) = delete;

private:
    QPointer<NEPreferenceGate> m_gate;
};

// The flag is cleared again by ConnectsUnblocker, but the raised generation stays, so a value of
// sessionGen saved before this call no longer matches afterwards.
void blockConnectsForSession() {
    NEPreferenceGate &gate = NEPreferenceGate::shared();
    gate.connectsBlocked = true;
    ++gate.sessionGen;
}

// After the saved configurations are gone, the managers' cached objects of
// them go too; a manager never created holds none.
void forgetCachedConfigurations() {
    if (SharedInstances::exists<WireGuardMgr>())
        WireGuardMgr::shared().managers.clear();
    if (SharedInstances::exists<OpenVPNMgr>())
        OpenVPNMgr::shared().resetSession();
    if (SharedInstances::exists<HostedSharedCoordinator>())
        HostedSharedCoordinator::shared().resetForLogout();
}

} // namespace

// ------------------------------------------------------------ quick part

void AppState::logout() {
    // This guard also ensures that run() below starts its operation. That operation builds the
    // ConnectsUnblocker, without which the block set further down would stay.
    if (m_logoutBarrier.isRunning())
        return;
    CompanionURLSession::shared().removeAllCachedResponses();
    // The app id, its capabilities and the vesk id are read while crypto still holds the session
    // being ended, so both records must be written ahead of resetToTmpSession().
    CryptoMgr &crypto = CryptoMgr::shared();
    // A pairing without two-factor access is revoked with the service, durably.
    if (crypto.currAppId && !crypto.currAppId->isEmpty() && !crypto.appCapabilities.contains(QStringLiteral("ap")))
        QVLogoutMgr::shared().recordRevocationIntent(*crypto.currAppId);
    // From here on a crash leaves the clean-up to the next start.
    recordPendingLocalLogout(crypto.currVeskId);
    // Blocked here and not just in the clean-up, so there is no gap between recording the logout
    // and starting the barrier.
    blockConnectsForSession();
    ToviCloudState &cloud = ToviCloudState::shared();
    // Taken before stop() and before the session is reset, so that the state cleared is that of
    // the scope in use while signed in.
    const QString scope = cloud.syncScope();
    cloud.stop();
    cloud.clearScopeState(scope);
    setCloudSyncWarning(std::nullopt);
    crypto.resetToTmpSession();
    QV2FASvc::shared().resetSession();
    QV2FASvc::shared()._suspended = true;
    WsMgr::shared().disconnect();
    m_sessionCheckPending = false;
    setLoggedIn(false);
    setCloudConnected(false);
    setUid(std::nullopt);
    setAppId(std::nullopt);
    setUserNickname(std::nullopt);
    QPointer<AppState> self(this);
    // The barrier keeps this closure until the operation ends, so self stays readable after a
    // suspension. The guard is the first local, so connects are open again before the barrier
    // emits idle(), even when the clean-up throws.
    m_logoutBarrier.run([self]() -> QCoro::Task<void> {
        const ConnectsUnblocker unblock;
        if (self)
            co_await self->runLogoutCleanup();
    });
}

// ------------------------------------------------------------ clean-up

QCoro::Task<void> AppState::runLogoutCleanup() {
    // The order matters: registrations are drained before peers are released, and tunnels are
    // stopped before their profiles and saved configurations go. AppState can be destroyed during
    // a wait, hence the check of self after each one that is followed by more work on it.
    QPointer<AppState> self(this);
    NEPreferenceGate::shared().connectsBlocked = true;
    if (!co_await HostedPeerRegistry::shared().closeAndDrain(hostedDrainTimeout))
        AppLogger::warning(
            QStringLiteral("[AppState] Hosted peer registrations still in flight at logout; releasing anyway"));
    if (!self)
        co_return;
    // Must come before the teardown steps at the end, because the release needs currVeskId and
    // clearLocalSession is one of those steps.
    co_await releaseHostedPeersAtLogout();
    if (!self)
        co_return;
    // Keeps the automatic reconnect of the next start from bringing the last profile back. It is
    // written before the tunnels stop, so it also holds if the process ends during the disconnect.
    UserDefaults::shared().setValue(manualDisconnectKey, true);
    co_await disconnectAllTunnels();
    if (!self)
        co_return;
    resetWireGuardSession();
    removeLoginAuthorizedProfiles();
    co_await logoutSteps().run(PendingLogoutResumeScope::teardown());
    AppLogger::info(QStringLiteral("[AppState] Logged out"));
}

// Races the release request against a timer, so an unreachable service delays the logout by about
// hostedReleaseTimeout (5 seconds) at most. Failure and timeout are only logged, and the clean-up
// goes on.
QCoro::Task<void> AppState::releaseHostedPeersAtLogout() {
    if (!CryptoMgr::shared().currVeskId)
        co_return;
    const QString deviceId = m_deviceIdSource ? m_deviceIdSource() : platformDeviceId();
    // The service would take "unknown" as every such machine's id.
    if (deviceId == QLatin1String("unknown")) {
        AppLogger::warning(QStringLiteral("[AppState] Device id unknown; not releasing hosted peers at logout"));
        co_return;
    }
    // Both outcomes of the request give a value, which leaves nullopt to mean the timer alone. A
    // request failing after 2 seconds yields false and logs its own line; one still open after 5
    // seconds loses to the timer's nullopt and gets the timeout warning.
    FirstFinishedChild<std::optional<bool>> release =
        [deviceId](CancellationToken token) -> QCoro::Task<std::optional<bool>> {
        try {
            const qint64 released = co_await ToviAPI::shared().releasePeers(deviceId, token);
            AppLogger::info(QStringLiteral("[AppState] Released hosted peers at logout: ") + QString::number(released));
            co_return true;
        } catch (const std::exception &e) {
            AppLogger::warning(QStringLiteral("[AppState] Failed to release hosted peers at logout: ") + errDesc(e));
            co_return false;
        }
    };
    // A cancelled sleep ends like one that ran out, so no exception leaves this child when the
    // request finishes first.
    FirstFinishedChild<std::optional<bool>> timer = [](CancellationToken token) -> QCoro::Task<std::optional<bool>> {
        try {
            co_await Clock::shared().sleep(hostedReleaseTimeout, token);
        } catch (const CancellationError &) {
        }
        co_return std::nullopt;
    };
    std::vector<FirstFinishedChild<std::optional<bool>>> children{std::move(release), std::move(timer)};
    const std::optional<bool> first = co_await firstFinished<std::optional<bool>>(std::move(children));
    if (!first)
        AppLogger::warning(QStringLiteral("[AppState] Releasing hosted peers timed out; continuing logout"));
}

// Also called by the clearLocalSession step, so it must be repeatable: a second call that finds
// nothing to remove still checks the last used profile.
QSet<QUuid> AppState::removeLoginAuthorizedProfiles() {
    const QSet<QUuid> removed = ProfileStorage::shared().removeLoginAuthorizedProfiles();
    UserDefaults &defaults = UserDefaults::shared();
    const auto text = defaults.string(lastConnProfileIdKey);
    if (!text)
        return removed;
    const auto id = parseUUID(*text);
    // The key goes when its text is no UUID, when the profile was just removed, or when it was
    // already gone. The test of id comes first because the other two dereference it.
    if (!id || removed.contains(*id) || !ProfileStorage::shared().profile(*id))
        defaults.remove(lastConnProfileIdKey);
    return removed;
}

// ------------------------------------------------------------ step engine

PendingLocalLogoutSteps AppState::logoutSteps() {
    // The callbacks can outlive this object, so they hold it weakly. Once it is gone the ledger
    // reads as empty and nothing is marked done, which leaves the stored records for a later
    // start.
    QPointer<AppState> self(this);
    PendingLocalLogoutSteps s;
    s.loadLedger = [self] {
        return self ? self->loadPendingLogoutLedger().records : QList<PendingLocalLogoutRecord>();
    };
    s.markDone = [self](PendingLocalLogoutStep step, const QStringList &epochs) {
        if (self)
            PendingLocalLogoutLedger::markDone(step, epochs, self->ledgerHooks());
    };
    // The cached objects are dropped even when some configurations could not be removed. The
    // result tells whether none is left, and so whether the step succeeded.
    s.removeNEPreferences = []() -> QCoro::Task<bool> {
        const bool noneLeft = co_await SystemNEPreferenceStore::removeAll();
        forgetCachedConfigurations();
        co_return noneLeft;
    };
    s.removeDeviceKey = [](const QString &veskId) { return removeHostedDeviceKey(veskId); };
    // Profiles are removed here too, because a resumed teardown does not pass through
    // runLogoutCleanup(). This callback returns no result; the two probes below show what is left.
    s.clearLocalSession = [self] {
        if (self)
            self->removeLoginAuthorizedProfiles();
        WsMgr::shared().disconnect();
        CryptoMgr::shared().clearLocalSession();
    };
    // The two probes point in opposite directions: after a complete clean-up this one is false and
    // accountKeyAbsent is true. With the session cleared but the key still stored, both are false.
    s.veskIdPresent = [] { return CryptoMgr::shared().currVeskId.has_value(); };
    s.accountKeyAbsent = [] { return Keychain::shared().isMissing(accountKeyEntry); };
    s.reportFailure = [self](PendingLocalLogoutStep step) {
        if (self)
            self->reportLogoutStepFailure(step);
    };
    s.reportDeferred = [](PendingLocalLogoutStep step) {
        AppLogger::warning(QStringLiteral("[AppState] Logout cleanup step deferred until secure storage is readable: ") +
                           rawValue(step));
    };
    return s;
}

// The first two steps also show an error to the user, while a leftover session or account key is
// only logged.
void AppState::reportLogoutStepFailure(PendingLocalLogoutStep step) {
    switch (step) {
    case PendingLocalLogoutStep::removeNEPreferences:
        AppLogger::error(QStringLiteral("[AppState] VPN configurations remained after logout cleanup"));
        showVPNError(QCoreApplication::translate("AppState", "Failed to remove VPN configuration"));
        break;
    case PendingLocalLogoutStep::removeDeviceKey:
        // The removal logged its own line.
        showVPNError(QCoreApplication::translate("AppState", "Failed to remove device key"));
        break;
    case PendingLocalLogoutStep::clearLocalSession:
        AppLogger::error(QStringLiteral("[AppState] Local session or account key still present after logout cleanup"));
        break;
    }
}

// ------------------------------------------------------------ resume

PendingLogoutResumeFlow AppState::resumeFlow() {
    QPointer<AppState> self(this);
    PendingLogoutResumeFlow f;
    f.barrierInProgress = [self] { return self && self->m_logoutBarrier.isRunning(); };
    f.loadLedger = [self] {
        return self ? self->loadPendingLogoutLedger().records : QList<PendingLocalLogoutRecord>();
    };
    // Empty unless a session is signed in, even if m_uid has a value. The persisted values below
    // come straight from the plain store and do not depend on the login state.
    f.restoredVeskId = [self]() -> std::optional<QString> {
        return self && self->m_isLoggedIn ? self->m_uid : std::nullopt;
    };
    f.persistedEpoch = [] { return PlainStore::shared().string(sessionEpochKey); };
    f.persistedVeskId = [] { return PlainStore::shared().string(QStringLiteral("qv.vesk_id")); };
    f.persistedAppId = [] { return PlainStore::shared().string(QStringLiteral("qv.app_id")); };
    // Queued, so the flow returns before the steps begin. By then the reference parameter may be
    // dangling, so veskId is captured by value. If this object is destroyed first, Qt discards the
    // pending call.
    f.runIsolated = [self](const std::optional<QString> &veskId) {
        if (!self)
            return;
        // A task of its own, outside the barrier: it leaves the session alone.
        QMetaObject::invokeMethod(
            self.data(),
            [self, veskId] {
                if (self)
                    QCoro::connect(self->logoutSteps().run(PendingLogoutResumeScope::isolated(veskId)), self.data(),
                                   [] {});
            },
            Qt::QueuedConnection);
    };
    f.runTeardown = [self](bool owesNEPreferences) {
        if (self)
            self->completeUnfinishedLocalLogout(owesNEPreferences);
    };
    return f;
}

void AppState::resumePendingLogoutIfNeeded() { (void)resumeFlow().run(); }

// Another logout may have started by the time this continues. That is left to the flow, which asks
// barrierInProgress itself.
QCoro::Task<void> AppState::resumePendingLogoutAfterBarrier() {
    QPointer<AppState> self(this);
    if (m_logoutBarrier.isRunning())
        co_await m_logoutBarrier.waitUntilIdle();
    if (self)
        self->resumePendingLogoutIfNeeded();
}

// Unlike runLogoutCleanup(), this releases no hosted peers and does not set the manual disconnect
// mark. When the barrier is already busy, run() refuses the operation and nothing happens here.
void AppState::completeUnfinishedLocalLogout(bool owesNEPreferences) {
    AppLogger::info(QStringLiteral("[AppState] Completing unfinished local logout"));
    QPointer<AppState> self(this);
    m_logoutBarrier.run([self, owesNEPreferences]() -> QCoro::Task<void> {
        // Created only when this operation blocks connects itself. Without owed configurations the
        // tunnels keep running and the gate is left as it is.
        std::optional<ConnectsUnblocker> unblock;
        if (owesNEPreferences) {
            unblock.emplace();
            blockConnectsForSession();
            try {
                // Gives the manager up to initialLoadTimeout (10 seconds) to load its tunnels
                // before they are told to stop. A cancelled wait is logged and the teardown
                // continues.
                co_await WireGuardMgr::shared().waitForInitialLoad(initialLoadTimeout);
            } catch (const CancellationError &) {
                AppLogger::error(QStringLiteral("Logout initial load wait unexpectedly cancelled"));
            }
            co_await disconnectAllTunnels();
            if (SharedInstances::exists<WireGuardMgr>())
                WireGuardMgr::shared().resetSession();
        }
        if (self)
            co_await self->logoutSteps().run(PendingLogoutResumeScope::teardown());
    });
}

// ------------------------------------------------------------ ledger for the pairing flow

PendingLogoutRecording AppState::recordPendingLocalLogout(const std::optional<QString> &veskId) {
    // The qualifier selects the free function; without it the name would find this one-parameter
    // member and not compile.
    return tovi::recordPendingLocalLogout(veskId, ledgerHooks());
}

// Writes the earlier bytes back without decoding them, so parts that could not be read return
// unchanged too.
void AppState::restorePendingLogoutLedger(const std::optional<QByteArray> &bytes) {
    PlainStore::shared().set(bytes, pendingLogoutKey);
}

// When no epoch was stored before, recording the logout made one, and the saved previous value is
// nullopt. Passing that back undoes the new epoch.
void AppState::restoreSessionEpoch(const std::optional<QString> &epoch) {
    PlainStore::shared().set(epoch, sessionEpochKey);
}

} // namespace tovi
