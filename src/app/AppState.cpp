/*
 * Keeps the app's session state and its table of VPN connections, and emits a signal when either
 * changes. The first call of shared() runs start(), which deals with a logout left over from an
 * earlier run before it restores a stored session; a queued check with the node service then
 * confirms that session or ends it. Connection code reports through startConn(), updateStatus()
 * and removeConn(), which edit m_conns by profile id and bring the current profile, the
 * termination hold and the public IP into line. Work that suspends holds a QPointer to the hub and
 * tests it on waking, as the hub or the session may have changed meanwhile.
 */
#include "app/AppState.h"

#include "base/Clock.h"
#include "base/Shared.h"
#include "companion/CryptoMgr.h"
#include "companion/QVAppAuthResult.h"
#include "companion/QVLogoutMgr.h"
#include "companion/services/ToviCloudState.h"
#include "nodes/manage/HostedVM.h"
#include "nodes/ToviAPI.h"
#include "app/PublicIPLookup.h"
#include "app/SystemExtMgr.h"
#include "ui/detail/AuthPanelMgr.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "vpn/WireGuardMgr.h"
#include "vpn/openvpn/OpenVPNMgr.h"
#include "platform/TerminationHold.h"
#include "platform/UserDefaults.h"
#include "storage/AppLogger.h"
#include "storage/Keychain.h"
#include "storage/PlainStore.h"
#include "storage/ProfileStorage.h"
#include "traffic/TrafficPollingMgr.h"
#include "vpn/VPNMgr.h"
#include "vpn/VPNMgrProtocol.h"

#include <QCoreApplication>
#include <QPointer>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

namespace tovi {

// start() is called here and not from the constructor, so code that start() runs may itself call
// shared(): m_started is set by then and the nested call returns at once.
AppState &AppState::shared() {
    AppState &s = SharedInstances::get<AppState>([] { return std::make_unique<AppState>(); });
    s.start();
    return s;
}

// The poller's connection records come from the hub.
TrafficPollingMgr &TrafficPollingMgr::shared() {
    // The lambda looks the hub up each time it is called, so the poller stores no reference to it.
    return SharedInstances::get<TrafficPollingMgr>(
        [] { return std::make_unique<TrafficPollingMgr>([] { return AppState::shared().connList(); }); });
}

AppState::AppState() = default;

// A running lookup holds a token of m_ipTask. Cancelling tells it to give up, and its own QPointer
// covers the case where it wakes after this object is gone.
AppState::~AppState() {
    if (m_ipTask)
        m_ipTask->cancel();
}

// ---------------------------------------------------------------- session

PendingLogoutStorageHooks AppState::ledgerHooks() const {
    // No hook captures `this`, so the set stays usable however long the ledger keeps it.
    PendingLogoutStorageHooks h;
    h.read = [] { return PlainStore::shared().data(pendingLogoutKey); };
    h.write = [](const std::optional<QByteArray> &bytes) { PlainStore::shared().set(bytes, pendingLogoutKey); };
    h.readEpoch = [] { return PlainStore::shared().string(sessionEpochKey); };
    h.writeEpoch = [](const std::optional<QString> &epoch) { PlainStore::shared().set(epoch, sessionEpochKey); };
    h.makeEpoch = [] { return makeSessionEpoch(); };
    h.report = [](const QString &message) { AppLogger::error(QStringLiteral("[AppState] ") + message); };
    return h;
}

PendingLocalLogoutLedger AppState::loadPendingLogoutLedger() {
    return PendingLocalLogoutLedger::load(ledgerHooks());
}

void AppState::start() {
    if (m_started)
        return;
    // Set before the work begins, not after it, because the calls below may come back through
    // shared().
    m_started = true;
    AppLogger::info(QStringLiteral("[AppState] Initializing"));

    // The ledger and the epoch of the stored session are read before anything is restored or
    // rewritten. `refused` is therefore judged on the state the last run left behind, even though
    // persist() is given hooks that can write an epoch.
    const PendingLocalLogoutLedger ledger = loadPendingLogoutLedger();
    const std::optional<QString> epoch = PlainStore::shared().string(sessionEpochKey);
    // Parts of the ledger that could not be read may owe the clean-up of
    // this very session; they count as its record.
    const bool refused = ledger.mayContain(epoch);
    // Keeps what was read for the first time (pinned to the session stored
    // now) and forgets kept parts whose session is over.
    if (ledger.wantsRewrite())
        ledger.persist(ledgerHooks());

    CryptoMgr &crypto = CryptoMgr::shared();
    // The reset comes before restoreLoginState() and the capability test below, so neither works
    // on the identity whose logout is unfinished.
    if (refused) {
        AppLogger::warning(QStringLiteral("[AppState] Previous logout did not finish; refusing to restore that session"));
        crypto.resetToTmpSession();
    }

    // The flag and the signal mean that the attempt is over, not that someone is logged in: both
    // also follow a refused or empty restore. The flag is set first so that slots already see it.
    restoreLoginState(refused);
    m_loginRestored = true;
    Q_EMIT loginRestored();

    if (m_isLoggedIn) {
        setCloudConnected(crypto.appCapabilities.contains(QStringLiteral("app_data")));
    } else {
        // A refused session was already reset above; this covers the launch that found no usable
        // identity.
        if (!refused)
            crypto.resetToTmpSession();
        setCloudConnected(false);
    }

    // A record under this key means a revocation is still owed. If a login was restored all the
    // same, it is ended first; the revocation resumes in both cases.
    if (PlainStore::shared().data(QVLogoutMgr::pendingKey)) {
        if (m_isLoggedIn)
            logout();
        QVLogoutMgr::shared().resumeRevocation();
    }

    resumePendingLogoutIfNeeded();

    // A restored session gets cloud sync from its session check, which may
    // still reject it.
    if (m_isCloudConnected && !m_sessionCheckPending) {
        QPointer<AppState> self(this);
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (self)
                    ToviCloudState::shared().start();
            },
            Qt::QueuedConnection);
    }
}

void AppState::restoreLoginState(bool refused) {
    // Comes before the refusal test, so a launch that restores nothing warms the keychain too.
    Keychain::shared().warmUp();
    if (refused)
        return;
    CryptoMgr &crypto = CryptoMgr::shared();
    // The type and the number are joined before the test, so the type must be exactly "app": "app"
    // with "42" gives "app.42" and matches, while "apple" with "42" gives "apple.42" and does not.
    // Without a number the first operand is false and the optional is not dereferenced.
    const bool isAppConnection =
        crypto.numericId.has_value() &&
        (crypto.idType + QLatin1Char('.') + *crypto.numericId).startsWith(QLatin1String("app."));
    const auto identity = pairedAppIdentity(crypto.currVeskId, crypto.currAppId, isAppConnection);
    if (!identity)
        return;
    // Without a stored nickname the vault id, the first half of the identity, is shown instead.
    const QString nickname = crypto.currNickname.value_or(identity->first);
    // Taken now and compared when the check returns, so an answer about this session is not
    // applied to a later one.
    const qint64 generation = crypto.sessionGeneration();
    // The registry is opened before the login is announced. setLoggedIn() emits before the uid,
    // app id and nickname are stored, so a slot connected directly to it still sees their former
    // values; each has its own signal.
    HostedPeerRegistry::shared().open();
    setLoggedIn(true);
    setUid(identity->first);
    setAppId(identity->second);
    setUserNickname(nickname);
    AppLogger::info(QStringLiteral("[AppState] Restored App login state"));

    // Set at once, although the check itself is queued: start() reads it further on and leaves
    // cloud sync to the check. Queuing lets start() finish before the check begins.
    m_sessionCheckPending = true;
    QPointer<AppState> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, generation] {
            if (self)
                QCoro::connect(self->verifyRestoredSession(generation), self.data(), [] {});
        },
        Qt::QueuedConnection);
}

// Ends in one of four ways: a rejection logs out, no usable answer keeps the session, a matching
// vault confirms it, and a different vault logs out with a warning. Cloud sync starts in the two
// cases that keep the session.
QCoro::Task<void> AppState::verifyRestoredSession(qint64 generation) {
    QPointer<AppState> self(this);
    std::optional<ToviAPI::SessionResp> reply;
    bool rejected = false;
    try {
        reply = co_await ToviAPI::shared().fetchSession();
    } catch (const ToviAPI::ToviAPIError &e) {
        // A rejection needs both a failed request and one of these three codes. Any other error
        // code leaves `rejected` false and `reply` empty, so a fault at the service does not sign
        // the user out.
        static const QSet<QString> rejections{QStringLiteral("auth_required"), QStringLiteral("user_not_found"),
                                              QStringLiteral("sign_invalid")};
        rejected = e.kind() == ToviAPI::ToviAPIError::Kind::reqFailed && e.errorCode() &&
                   rejections.contains(*e.errorCode());
    } catch (const std::exception &) {
        // Transport trouble says nothing about the session.
    }
    // `self` is tested first because the other tests touch members. The generation catches a
    // session replaced during the wait: if the check began at 5 and the value is now 6, the answer
    // concerns the old session and is dropped.
    if (!self || !m_isLoggedIn || CryptoMgr::shared().sessionGeneration() != generation)
        co_return;
    m_sessionCheckPending = false;

    if (rejected) {
        logout();
        co_return;
    }
    // The service could not be asked, for example while offline. The session is kept and sync
    // starts without confirmation.
    if (!reply) {
        ToviCloudState::shared().start();
        co_return;
    }
    const std::optional<QString> vesk = CryptoMgr::shared().currVeskId;
    if (vesk && *vesk == reply->veskId) {
        setUid(*vesk);
        ToviCloudState::shared().start();
        co_return;
    }
    // The node service knows this session under another vault: staying
    // signed in would act as the wrong identity.
    AppLogger::warning(QStringLiteral("[AppState] Session check named another vault; signing out"));
    logout();
    setCloudSyncWarning(QCoreApplication::translate(
        "AppState", "The node service knows this session under a different vault. Please sign in again."));
}

// The caller must have put the new identity into CryptoMgr beforehand; only the nickname is passed
// in. A refusal returns false before any session state has changed.
bool AppState::login(const QString &nickname) {
    // The clean-up of the former session may still be working on storage that the new session
    // would start to fill.
    if (m_logoutBarrier.isRunning()) {
        AppLogger::error(QStringLiteral("[AppState] Logout cleanup still running; refusing login"));
        return false;
    }
    CryptoMgr &crypto = CryptoMgr::shared();
    // Missing and empty ids count alike. A revocation still owed also blocks the login, as its
    // record belongs to a session that has not been fully ended.
    const bool incomplete = PlainStore::shared().data(QVLogoutMgr::pendingKey).has_value() ||
                            !crypto.currVeskId || crypto.currVeskId->isEmpty() || !crypto.currAppId ||
                            crypto.currAppId->isEmpty();
    if (incomplete) {
        AppLogger::error(QStringLiteral("[AppState] Incomplete App identity; refusing login"));
        return false;
    }
    HostedPeerRegistry::shared().open();
    resetWireGuardSession();
    // start() hands the stored epoch to the ledger to learn whether a leftover logout concerns the
    // stored session. A fresh value per login keeps the new session apart from earlier ones, and
    // it is written before the login is announced.
    PlainStore::shared().set(makeSessionEpoch(), sessionEpochKey);
    setLoggedIn(true);
    setUid(crypto.currVeskId);
    setAppId(crypto.currAppId);
    setUserNickname(nickname);
    // A check left waiting by a restored session no longer matters; this login starts cloud sync
    // itself.
    m_sessionCheckPending = false;
    ToviCloudState::shared().start();
    AppLogger::success(QStringLiteral("[AppState] Login successful: ") + nickname);
    return true;
}

void AppState::refreshCloudConnected() {
    // The flag's setter is silent when the value is unchanged, but start() or stop() is called
    // below in either case.
    setCloudConnected(CryptoMgr::shared().appCapabilities.contains(QStringLiteral("app_data")));
    if (m_isCloudConnected)
        ToviCloudState::shared().start();
    else
        ToviCloudState::shared().stop();
}

// Account-bound WireGuard profiles belong to the session that ends or
// begins. A manager that was never created holds nothing to forget.
void AppState::resetWireGuardSession() {
    if (SharedInstances::exists<WireGuardMgr>())
        WireGuardMgr::shared().resetSession();
}

void AppState::setCloudSyncWarning(const std::optional<QString> &warning) {
    if (m_cloudSyncWarning == warning)
        return;
    m_cloudSyncWarning = warning;
    Q_EMIT cloudSyncWarningChanged();
}

// ------------------------------------------------------------ connections

void AppState::startConn(const VPNProfile &profile) {
    // Inserting replaces an existing record with the same id, so a reconnect begins with empty
    // progress messages, no connect time and a new traffic session. That session is timed on the
    // monotonic clock, which changes to the wall clock do not disturb.
    VPNConn c;
    c.id = profile.id;
    c.profile = profile;
    c.status = VPNStatus::connecting();
    c.trafficRecord = std::make_shared<VPNTrafficSession>(Clock::shared().monotonicSeconds());
    m_conns.insert(profile.id, c);
    Q_EMIT connsChanged();
    setCurrProfile(profile);
    // One hold for all connections; taking it again is harmless.
    TerminationHold::shared().hold(terminationReason);
}

// A report for an id without a record is ignored, so a late status cannot bring back a removed
// connection.
void AppState::updateStatus(const VPNStatus &status, const QUuid &id, const std::optional<QDateTime> &since) {
    auto it = m_conns.find(id);
    if (it == m_conns.end())
        return;
    const VPNStatus old = it->status;
    it->status = status;
    // Together with the guard in setConnNoReply() this keeps noReply false whenever the connection
    // is not connected.
    if (!status.is(VPNStatus::Kind::connected))
        it->noReply = false;
    switch (status.kind()) {
    case VPNStatus::Kind::connected:
        // The first connect time survives repeated reports and a passing reconnect: connected at
        // 10:00, connecting at 10:05 and connected at 10:06 still reads 10:00. An error or a
        // disconnect clears it. `since` lets a caller supply the real start of a tunnel that was
        // already running.
        if (!it->connectedAt)
            it->connectedAt = since.value_or(Clock::shared().now());
        break;
    case VPNStatus::Kind::error:
    case VPNStatus::Kind::disconnected:
        it->connectedAt.reset();
        break;
    case VPNStatus::Kind::connecting:
    case VPNStatus::Kind::disconnecting:
        break;
    }
    // `it` is not used past this point: a slot may change m_conns and leave the iterator invalid.
    // The methods below follow the same order.
    Q_EMIT connsChanged();
    // Looks the address up on the change to connected, not on each repeated connected report.
    if (!old.is(VPNStatus::Kind::connected) && status.is(VPNStatus::Kind::connected)) {
        refreshPublicIP();
        return;
    }
    // The termination hold is left alone here; it is released once the record is removed or
    // cleared.
    if (!hasActiveConnection()) {
        cancelIPTask();
        setPublicIP(std::nullopt);
    }
}

void AppState::appendProgressMsg(const QString &text, const QUuid &id) {
    auto it = m_conns.find(id);
    if (it == m_conns.end())
        return;
    // Skips a message equal to the last one and keeps the newest two: A, B, B, C ends as B, C.
    if (!it->progressMsgs.isEmpty() && it->progressMsgs.last() == text)
        return;
    it->progressMsgs.append(text);
    while (it->progressMsgs.size() > 2)
        it->progressMsgs.removeFirst();
    Q_EMIT connsChanged();
}

void AppState::beginTrafficSessionIfNeeded(const QUuid &id) {
    auto it = m_conns.find(id);
    if (it == m_conns.end())
        return;
    // Works on a copy, so the stored record stays untouched and no signal goes out when no new
    // session is needed.
    VPNConn copy = *it;
    if (!copy.beginSessionIfNeeded(Clock::shared().monotonicSeconds()))
        return;
    *it = copy;
    Q_EMIT connsChanged();
}

void AppState::setConnTraffic(const QUuid &id, const VPNTraffic &traffic) {
    auto it = m_conns.find(id);
    if (it == m_conns.end() || it->traffic == traffic)
        return;
    it->traffic = traffic;
    Q_EMIT connsChanged();
}

void AppState::setConnNoReply(const QUuid &id, bool noReply) {
    auto it = m_conns.find(id);
    // Clearing the mark is possible in any status; setting it needs a connected one.
    if (it == m_conns.end() || it->noReply == noReply || (noReply && !it->status.is(VPNStatus::Kind::connected)))
        return;
    it->noReply = noReply;
    Q_EMIT connsChanged();
}

void AppState::updateConnProfile(const VPNProfile &profile) {
    auto it = m_conns.find(profile.id);
    if (it == m_conns.end())
        return;
    it->profile = profile;
    Q_EMIT connsChanged();
    if (m_currProfile && m_currProfile->id == profile.id)
        setCurrProfile(profile);
}

void AppState::renameConn(const QUuid &id, const QString &name) {
    auto it = m_conns.find(id);
    if (it == m_conns.end() || it->profile.name == name)
        return;
    it->profile.name = name;
    // A connected status carries the profile name, so it has to be rebuilt or the old name would
    // go on showing.
    if (it->status.is(VPNStatus::Kind::connected))
        it->status = VPNStatus::connected(name);
    Q_EMIT connsChanged();
    if (m_currProfile && m_currProfile->id == id) {
        // Changes the name alone, so whatever else differs between the current profile and the
        // connection's copy is kept.
        VPNProfile current = *m_currProfile;
        current.name = name;
        setCurrProfile(current);
    }
}

void AppState::removeConn(const QUuid &id) {
    const bool removed = m_conns.remove(id) > 0;
    if (removed)
        Q_EMIT connsChanged();
    // Removing the current profile leaves none selected, even if others remain. Removing another
    // one while none is selected picks the first record left: with A current beside B and C,
    // removing A selects nothing, and removing B then selects C.
    if (m_currProfile && m_currProfile->id == id)
        setCurrProfile(std::nullopt);
    else if (removed && !m_currProfile)
        setCurrProfile(m_conns.isEmpty() ? std::nullopt : std::optional<VPNProfile>(m_conns.begin()->profile));
    followUpWhenNothingActive();
}

void AppState::clearConns(VPNProtocol type) {
    const auto removed = m_conns.removeIf([type](const auto &entry) { return entry.value().profile.protocolType == type; });
    if (removed > 0)
        Q_EMIT connsChanged();
    // Unlike removeConn(), this does not select a remaining connection of another protocol.
    if (m_currProfile && m_currProfile->protocolType == type)
        setCurrProfile(std::nullopt);
    followUpWhenNothingActive();
}

// All connections share one hold, so it may go only when none is active; releasing it earlier
// would leave the other tunnels without it. It also runs after a removal that found nothing.
void AppState::followUpWhenNothingActive() {
    if (hasActiveConnection())
        return;
    TerminationHold::shared().release();
    cancelIPTask();
    setPublicIP(std::nullopt);
}

void AppState::noteConnected(const QUuid &profileId) {
    UserDefaults &d = UserDefaults::shared();
    const QString id = uuidText(profileId);
    d.setValue(lastConnProfileIdKey, id);
    // A new connect cancels the earlier wish to stay disconnected, so the next launch may
    // reconnect. The activity time below is stored in seconds with a fraction: 1500 ms becomes
    // 1.5.
    d.remove(manualDisconnectKey);
    d.setValue(profileActivityPrefix + id, Clock::shared().now().toMSecsSinceEpoch() / 1000.0);
}

void AppState::noteManualDisconnect(const QUuid &profileId) {
    UserDefaults &d = UserDefaults::shared();
    // Ending some other tunnel does not count: the mark concerns the profile that the next launch
    // would reconnect.
    if (d.string(lastConnProfileIdKey) == uuidText(profileId))
        d.setValue(manualDisconnectKey, true);
}

std::optional<VPNConn> AppState::conn(const QUuid &id) const {
    auto it = m_conns.constFind(id);
    if (it == m_conns.constEnd())
        return std::nullopt;
    return *it;
}

std::optional<VPNConn> AppState::conn(qint64 nodeId) const {
    for (const VPNConn &c : m_conns)
        if (c.profile.protocolType == VPNProtocol::wireGuard && c.profile.hostedNodeId == nodeId)
            return c;
    return std::nullopt;
}

std::optional<VPNConn> AppState::conn(VPNProtocol protocol) const {
    for (const VPNConn &c : m_conns)
        if (c.profile.protocolType == protocol)
            return c;
    return std::nullopt;
}

QSet<QUuid> AppState::activeProfileIds(const std::optional<QUuid> &excluding) const {
    QSet<QUuid> out;
    for (const VPNConn &c : m_conns)
        if (c.status.isActive() && (!excluding || c.profile.id != *excluding))
            out.insert(c.profile.id);
    return out;
}

bool AppState::hasActiveConnection() const {
    for (const VPNConn &c : m_conns)
        if (c.status.isActive())
            return true;
    return false;
}

int AppState::connectedCount() const {
    int n = 0;
    for (const VPNConn &c : m_conns)
        if (c.status.is(VPNStatus::Kind::connected))
            ++n;
    return n;
}

// Picks one status for all connections, with connected before connecting, disconnecting and error.
// One failed and one connecting tunnel thus read as connecting. Connected and error return the
// connection's own status, which keeps its details.
VPNStatus AppState::overallStatus() const {
    for (const VPNConn &c : m_conns)
        if (c.status.is(VPNStatus::Kind::connected))
            return c.status;
    for (const VPNConn &c : m_conns)
        if (c.status.is(VPNStatus::Kind::connecting))
            return VPNStatus::connecting();
    // A stop the tunnel service has not confirmed is no disconnect yet.
    for (const VPNConn &c : m_conns)
        if (c.status.is(VPNStatus::Kind::disconnecting))
            return VPNStatus::disconnecting();
    for (const VPNConn &c : m_conns)
        if (c.status.is(VPNStatus::Kind::error))
            return c.status;
    return VPNStatus::disconnected();
}

// No stored id, an id that does not parse and a profile that no longer exists all give nullopt, so
// callers need a single test.
std::optional<VPNProfile> AppState::lastUsedProfile() const {
    const auto text = UserDefaults::shared().string(lastConnProfileIdKey);
    if (!text)
        return std::nullopt;
    const auto id = parseUUID(*text);
    if (!id)
        return std::nullopt;
    const auto profile = ProfileStorage::shared().profile(*id);
    if (!profile)
        return std::nullopt;
    // Built-in and hosted profiles are offered only while logged in; the user's other profiles
    // need no session.
    if (m_isLoggedIn || (!profile->isBuiltIn && !profile->hostedNodeId))
        return profile;
    return std::nullopt;
}

// ------------------------------------------------- reconnect and public IP

namespace {

// An OpenVPN login that asks for credentials cannot be made without the user.
bool needsCredentials(const VPNProfile &p) {
    return p.protocolType == VPNProtocol::openVPN && p.authMode().has_value();
}

// Starts the connect of `profile` and returns; hosted profiles are refreshed
// from their node first.
QCoro::Task<void> connectProfile(VPNProfile profile) {
    // The profile is held by value because the caller's copy may be gone once this coroutine
    // suspends.
    if (profile.hostedNodeId)
        co_await HostedVM::shared().prepareHostedProfileConnect(std::move(profile));
    else
        co_await VPNMgr::shared().connect(std::move(profile));
}

} // namespace

void AppState::autoReconnectIfNeeded() {
    if (m_hasAutoReconnected)
        return;
    // Set before the checks, so the one attempt is used up even if a manual disconnect or a
    // missing profile stops it. A later call, say after a login, does not try again.
    m_hasAutoReconnected = true;
    if (UserDefaults::shared().boolValue(manualDisconnectKey))
        return;
    const std::optional<VPNProfile> profile = lastUsedProfile();
    if (!profile || needsCredentials(*profile))
        return;
    QCoro::connect(runStartupReconnect(*profile), this, [] {});
}

QCoro::Task<void> AppState::runStartupReconnect(VPNProfile profile) {
    QPointer<AppState> self(this);
    Clock &clock = Clock::shared();
    SystemExtMgr &ext = SystemExtMgr::shared();
    // In this mode the wait ends when the extension is active, when its activation has settled
    // some other way, or at the deadline. The reconnect goes on in each case.
    if (ext.isDMGMode()) {
        const double deadline = clock.monotonicSeconds() + startupActivationWait;
        while (!ext.isActivated() && !ext.activationSettled() && clock.monotonicSeconds() < deadline) {
            // A cancelled sleep merely cuts one poll short; the loop condition still decides when
            // to stop.
            try {
                co_await clock.sleep(activationPollInterval);
            } catch (const CancellationError &) {
            }
        }
    }
    // Nothing starts before both managers have read what the service runs,
    // however long it is silent: a tunnel it still runs is adopted as it is,
    // never replaced or ended by a connect of our own.
    for (const VPNProtocol p : {profile.protocolType, VPNProtocol::wireGuard, VPNProtocol::openVPN}) {
        // The target's protocol comes first and is then met again in the list, where it passes at
        // once if already read. The state is tested again after each signal, and the QPointers are
        // checked because the hub or a manager may vanish during the wait.
        QPointer<VPNMgrProtocol> mgr = VPNMgr::shared().tunnelManager(p);
        while (self && mgr && !mgr->hasReadService())
            co_await qCoro(mgr.data(), &VPNMgrProtocol::initialLoadDoneChanged);
    }
    if (!self)
        co_return;
    // The waits above may have been long: the tunnel may have been adopted, or started by the
    // user, in the meantime.
    if (const auto c = conn(profile.id); c && c->status.isActive()) {
        AppLogger::info(QStringLiteral("Startup reconnect target already active; skipping: ") + profile.name);
        co_return;
    }
    if (!VPNMgr::shared().incompatibleConnections(profile).isEmpty()) {
        AppLogger::info(QStringLiteral("Startup reconnect would end a running tunnel; skipping: ") + profile.name);
        co_return;
    }
    co_await connectProfile(std::move(profile));
}

// An explicit request, so the manual-disconnect mark is not consulted, and a profile that needs
// credentials opens the login panel, where the startup reconnect would give up.
void AppState::connectLastUsed() {
    if (hasActiveConnection())
        return;
    const std::optional<VPNProfile> profile = lastUsedProfile();
    if (!profile)
        return;
    if (needsCredentials(*profile)) {
        AuthPanelMgr::shared().show(*profile);
        return;
    }
    QCoro::connect(connectProfile(*profile), this, [] {});
}

void AppState::cancelIPTask() {
    if (m_ipTask)
        m_ipTask->cancel();
}

void AppState::refreshPublicIP() {
    // The old source is cancelled before emplace() replaces it. The earlier lookup keeps its
    // cancelled token, so its late answer cannot overwrite the newer one.
    cancelIPTask();
    m_ipTask.emplace();
    QCoro::connect(runPublicIPLookup(m_ipTask->token()), this, [] {});
}

QCoro::Task<void> AppState::runPublicIPLookup(CancellationToken token) {
    QPointer<AppState> self(this);
    std::optional<QString> text;
    try {
        // A lookup function set on the hub takes the place of the shared service.
        if (m_publicIPLookup)
            text = co_await m_publicIPLookup(token);
        else
            text = co_await PublicIPLookup::shared().lookup(token);
    } catch (const std::exception &) {
        // A failed lookup leaves the address as it was.
        co_return;
    }
    // The token is tested again after the wait. If the last tunnel ends during a lookup,
    // updateStatus() cancels it and clears the address; without this test the late answer would
    // bring it back.
    if (!self || token.isCancelled() || !text)
        co_return;
    const QString trimmed = text->trimmed();
    if (!trimmed.isEmpty())
        setPublicIP(trimmed);
}

// ---------------------------------------------------------------- setters

void AppState::setCurrProfile(const std::optional<VPNProfile> &p) {
    // Emits even when the profile is unchanged, unlike the setters below, which return early on an
    // equal value. All of them store first, so slots read the new value.
    m_currProfile = p;
    Q_EMIT currProfileChanged();
}

void AppState::setPublicIP(const std::optional<QString> &ip) {
    if (m_publicIP == ip)
        return;
    m_publicIP = ip;
    Q_EMIT publicIPChanged();
}

void AppState::setLoggedIn(bool on) {
    if (m_isLoggedIn == on)
        return;
    m_isLoggedIn = on;
    Q_EMIT isLoggedInChanged(on);
}

void AppState::setUid(const std::optional<QString> &v) {
    if (m_uid == v)
        return;
    m_uid = v;
    Q_EMIT uidChanged();
}

void AppState::setAppId(const std::optional<QString> &v) {
    if (m_appId == v)
        return;
    m_appId = v;
    Q_EMIT appIdChanged();
}

void AppState::setUserNickname(const std::optional<QString> &v) {
    if (m_userNickname == v)
        return;
    m_userNickname = v;
    Q_EMIT userNicknameChanged();
}

void AppState::setCloudConnected(bool on) {
    if (m_isCloudConnected == on)
        return;
    m_isCloudConnected = on;
    Q_EMIT isCloudConnectedChanged(on);
}

} // namespace tovi
