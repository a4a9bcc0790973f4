/*
 * Runs the session side of the view model: when the node list is loaded, how its answer or failure
 * is applied, and how changed values reach the views. Login and window changes meet in
 * reloadNodes, which gives the list refresh a session token or none and starts or stops the peer
 * polling. The refresh object calls back into loadNodes, whose result goes to applyLoadedNodes or
 * handleRequestFailure. Banner errors live in bannerError, and syncErrorMsg has to follow a change
 * there before views see it. Generations and isCurrent keep late answers out.
 */
#include "nodes/manage/HostedVM.h"

#include "app/AppState.h"
#include "base/Shared.h"
#include "companion/services/ToviCloudState.h"
#include "nodes/HostedListRefresh.h"
#include "nodes/HostedNodeDefaults.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "storage/AppLogger.h"
#include "storage/Events.h"
#include "storage/PrivateHTTPSession.h" // URLError
#include "storage/ProfileStorage.h"
#include "vpn/VPNMgr.h"

#include <QCoreApplication>

namespace tovi {

// Goes from the most specific type to the least: a timeout gets a fixed translated text, an Error
// its own message or what() when that is empty, and the rest what(). A URLError with another code
// falls through to the later tests.
QString hostedErrorText(const std::exception &error) {
    if (const auto *url = dynamic_cast<const URLError *>(&error); url && url->urlCode() == URLError::Code::timedOut)
        return QCoreApplication::translate("tovi::HostedVM", "Connection timeout");
    if (const auto *e = dynamic_cast<const Error *>(&error))
        return e->message().isEmpty() ? QString::fromUtf8(e->what()) : e->message();
    return QString::fromUtf8(error.what());
}

HostedVM &HostedVM::shared() {
    return SharedInstances::get<HostedVM>([] { return std::make_unique<HostedVM>(); });
}

HostedVM::HostedVM() {
    m_peerSyncNeededNodeIds = HostedNodeDefaults::loadPeerSyncNeededNodeIds();
    // May run sessionChanged at once, still inside the constructor. The virtual reloadNodes then
    // resolves to this class's version, even when a subclass is being built.
    subscribeToSession();

    QPointer<HostedVM> self(this);
    // Queued, so the revision changes from the event loop, after the emitting store has returned
    // from its own update.
    connect(&ProfileStorage::shared(), &ProfileStorage::profilesChanged, this, &HostedVM::bumpProfileStorageRev,
            Qt::QueuedConnection);
    // The store's current list counts as its first publication.
    QMetaObject::invokeMethod(this, &HostedVM::bumpProfileStorageRev, Qt::QueuedConnection);
    connect(&HostedNodeDefaults::shared(), &HostedNodeDefaults::hostedPeerSyncNeededDidChange, this,
            &HostedVM::reloadPeerSyncNeeded, Qt::QueuedConnection);
    // A snapshot may carry route modes, custom ports and profiles.
    connect(&ToviCloudState::shared(), &ToviCloudState::applied, this, [this] {
        bumpRouteModeRev();
        bumpProfileStorageRev();
    }, Qt::QueuedConnection);
}

HostedVM::~HostedVM() {
    cancelSyncTask();
}

// A false value wipes every per-node default, so the first value must be
// the restored login: while the hub is still restoring it, wait for that.
void HostedVM::subscribeToSession() {
    AppState &state = AppState::shared();
    // The present value is applied before connecting, because isLoggedInChanged reports later
    // changes only.
    if (state.isLoginRestored()) {
        sessionChanged(state.isLoggedIn());
        connect(&state, &AppState::isLoggedInChanged, this, &HostedVM::sessionChanged);
        return;
    }
    // The slot needs its own connection handle, which exists only after connect returns, hence the
    // shared holder. It disconnects itself so that a second loginRestored cannot connect
    // isLoggedInChanged again and run sessionChanged twice per change.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(&state, &AppState::loginRestored, this, [this, once] {
        disconnect(*once);
        AppState &s = AppState::shared();
        sessionChanged(s.isLoggedIn());
        connect(&s, &AppState::isLoggedInChanged, this, &HostedVM::sessionChanged);
    });
}

void HostedVM::sessionChanged(bool loggedIn) {
    // Stored first because reloadNodes reads it through isSessionActive.
    m_sessionLoggedIn = loggedIn;
    if (!loggedIn)
        signOutReset();
    reloadNodes();
}

// Ends the session's work before clearing what views see. With the owner gone, isOwner is false
// for any token, so a polling round that still wakes finds it has lost its claim. Signals are sent
// only for values that really change.
void HostedVM::signOutReset() {
    syncState.owner.reset();
    syncState.intents.clear();
    syncState.rounds = 0;
    if (m_listRefresh)
        m_listRefresh->setSession(std::nullopt);
    cancelSyncTask();
    syncCheckCursor = 0;
    if (!m_preparingConnectNodeIds.isEmpty()) {
        m_preparingConnectNodeIds.clear();
        Q_EMIT preparingConnectNodeIdsChanged();
    }
    if (!m_peerSyncStates.isEmpty()) {
        m_peerSyncStates.clear();
        Q_EMIT peerSyncStatesChanged();
    }
    clearHostedNodeDefaults();
    // Cleared here directly, so views need not wait for the queued reloadPeerSyncNeeded.
    if (!m_peerSyncNeededNodeIds.isEmpty()) {
        m_peerSyncNeededNodeIds.clear();
        Q_EMIT peerSyncNeededNodeIdsChanged();
    }
    setNodes({});
    setAclList({});
    aclNodeId.reset();
    setShowDeploySheet(false);
    setLoading(false);
    bannerError.reset();
    syncErrorMsg();
    setSuccessMsg(std::nullopt);
}

void HostedVM::setWindowVisible(bool visible) {
    if (visible == m_windowVisible)
        return;
    m_windowVisible = visible;
    reloadNodes();
}

// The one place where visibility and login turn into running work. Both must hold; otherwise the
// refresh gets no session and the polling loses its owner.
void HostedVM::reloadNodes() {
    const bool active = isSessionActive();
    const std::optional<qint64> token = active ? HostedPeerRegistry::shared().sessionToken() : std::nullopt;
    listRefresh().setSession(token);
    if (active) {
        startSyncPollingIfNeeded();
        return;
    }
    // Intents, rounds and the cursor stay: the waiting resumes where it was.
    syncState.owner.reset();
    // The owner is dropped before the cancellation, so a round that still wakes is already
    // disowned.
    cancelSyncTask();
}

HostedListRefresh &HostedVM::listRefresh() {
    if (m_listRefresh)
        return *m_listRefresh;
    QPointer<HostedVM> self(this);
    auto currentSession = []() -> std::optional<qint64> { return HostedPeerRegistry::shared().sessionToken(); };
    auto load = [self](bool silent, std::function<bool()> isCurrent) -> QCoro::Task<void> {
        // The caller awaits a task in either case, so a vanished view model yields one that
        // finishes at once. The inner lambda captures nothing, so its coroutine does not depend on
        // the temporary closure.
        if (!self)
            return []() -> QCoro::Task<void> { co_return; }();
        return self->loadNodes(silent, std::move(isCurrent));
    };
    auto loading = [self](bool on) {
        if (self)
            self->setListLoading(on);
    };
    m_listRefresh = std::make_unique<HostedListRefresh>(currentSession, load, loading);
    return *m_listRefresh;
}

QCoro::Task<void> HostedVM::loadNodes(bool silent, std::function<bool()> isCurrent) {
    // Taken before the first suspension: this object may be deleted while the request runs, so
    // after each await `self` is tested before anything else is touched.
    QPointer<HostedVM> self(this);
    if (!isCurrent())
        co_return;
    const qint64 generation = bannerError.nextGeneration();
    syncErrorMsg();
    std::exception_ptr failure;
    try {
        QList<HostedNode> loaded = co_await ToviAPI::shared().listNodes();
        // Awaited inside the try, so an exception from applying the list or refreshing the
        // profiles is handled like a failed request.
        if (self && isCurrent())
            co_await self->applyLoadedNodes(std::move(loaded), generation, isCurrent);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // The exception was carried out of its handler, so an outdated or orphaned load ends here
    // without a log line or banner.
    if (!self || !isCurrent())
        co_return;
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError &) {
    } catch (const std::exception &e) {
        AppLogger::warning(QStringLiteral("[HostedVM] Node refresh failed: ") + errDesc(e));
        // The 60 s poll stays out of the banner.
        if (!silent)
            self->handleRequestFailure(e, HostedErrorSource::nodeList(), generation);
    }
}

// Unwraps the pointer, which must not be null, for the overload below. Something thrown that is no
// std::exception still reaches the banner, as "unknown error".
void HostedVM::handleRequestFailure(std::exception_ptr error, const HostedErrorSource &source,
                                    std::optional<qint64> generation) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        handleRequestFailure(e, source, generation);
    } catch (...) {
        handleRequestFailure(std::runtime_error("unknown error"), source, generation);
    }
}

void HostedVM::handleRequestFailure(const std::exception &error, const HostedErrorSource &source,
                                    std::optional<qint64> generation) {
    if (dynamic_cast<const CancellationError *>(&error))
        return;
    // A failure is stale when the banner was reset at or after its generation, or when the same
    // source has succeeded with a later one. For generation 8, a reset at 8 or a success at 9
    // drops it; a reset at 7 and a success at 8 let it through.
    if (generation) {
        const auto success = bannerError.lastSuccessGen.constFind(source);
        if (bannerError.resetGen >= *generation ||
            (success != bannerError.lastSuccessGen.cend() && *success > *generation)) {
            AppLogger::info(QStringLiteral("[HostedVM] Ignoring stale request failure"));
            return;
        }
    }
    // These three codes bypass the banner: its message is cleared and the cloud sync warning
    // carries the text instead. The optional code is tested before it is read, so an error without
    // one continues to the banner.
    if (const auto *api = dynamic_cast<const ToviAPI::ToviAPIError *>(&error);
        api && api->kind() == ToviAPI::ToviAPIError::Kind::reqFailed && api->errorCode() &&
        (*api->errorCode() == QLatin1String("auth_required") || *api->errorCode() == QLatin1String("user_not_found") ||
         *api->errorCode() == QLatin1String("sign_invalid"))) {
        bannerError.clear();
        syncErrorMsg();
        AppState::shared().setCloudSyncWarning(
            QCoreApplication::translate("tovi::HostedVM", "Tessaron authorization expired. Log out and scan again."));
        return;
    }
    const QString message = hostedErrorText(error);
    if (generation)
        bannerError.record(message, source, *generation);
    else
        bannerError.record(message, source);
    syncErrorMsg();
}

void HostedVM::syncErrorMsg() {
    if (mirrorBannerMessage(bannerError.message, m_errorMsg))
        Q_EMIT errorMsgChanged();
}

QCoro::Task<void> HostedVM::applyLoadedNodes(QList<HostedNode> loaded, qint64 generation,
                                             std::function<bool()> isCurrent) {
    // Asked again after each step that emits or records, since a directly connected slot can end
    // the session in between.
    if (!isCurrent())
        co_return;
    // Compared before setNodes overwrites the old list. `loaded` is only copied there, because the
    // profile refresh at the end still needs it.
    const bool changed = loaded != m_nodes;
    const qint64 count = loaded.size();
    if (changed)
        setNodes(loaded);
    Events::nodeList(changed, count);
    if (!isCurrent())
        co_return;
    bannerError.recordSuccess(HostedErrorSource::nodeList(), generation);
    syncErrorMsg();
    if (!isCurrent())
        co_return;
    // Runs for an unchanged list too, since the device key may have changed while the nodes did
    // not.
    co_await refreshSavedHostedProfiles(std::move(loaded), std::move(isCurrent));
}

bool HostedVM::hasSavedProfile(qint64 nodeId) const {
    const QList<VPNProfile> &profiles = ProfileStorage::shared().profiles();
    return std::any_of(profiles.begin(), profiles.end(),
                       [nodeId](const VPNProfile &p) { return p.hostedNodeId && *p.hostedNodeId == nodeId; });
}

// ---- published setters

void HostedVM::setNodes(QList<HostedNode> nodes) {
    // An equal value emits nothing, and the member is stored before the signal so that a directly
    // connected slot reads the new value. The other change-checked setters follow the same order.
    if (nodes == m_nodes)
        return;
    m_nodes = std::move(nodes);
    Q_EMIT nodesChanged();
}

void HostedVM::setLoading(bool on) {
    if (on == m_isLoading)
        return;
    m_isLoading = on;
    Q_EMIT isLoadingChanged();
}

void HostedVM::setListLoading(bool on) {
    m_listLoading = on;
    updateLoading();
}

void HostedVM::updateLoading() {
    // Two sources share one flag: when the list load ends while a node is still being prepared,
    // the flag stays true.
    setLoading(m_listLoading || !m_preparingConnectNodeIds.isEmpty());
}

void HostedVM::setErrorMsg(std::optional<QString> msg) {
    if (msg == m_errorMsg)
        return;
    m_errorMsg = std::move(msg);
    Q_EMIT errorMsgChanged();
}

void HostedVM::setSuccessMsg(std::optional<QString> msg) {
    if (msg == m_successMsg)
        return;
    m_successMsg = std::move(msg);
    Q_EMIT successMsgChanged();
}

void HostedVM::setShowDeploySheet(bool on) {
    if (on == m_showDeploySheet)
        return;
    m_showDeploySheet = on;
    Q_EMIT showDeploySheetChanged(on);
}

void HostedVM::setAclList(QList<ToviAPI::ACLUser> list) {
    if (list == m_aclList)
        return;
    m_aclList = std::move(list);
    Q_EMIT aclListChanged();
}

void HostedVM::setPeerSyncState(qint64 nodeId, std::optional<bool> synced) {
    if (synced) {
        // The fallback is the opposite of the wanted value, so a missing entry never looks
        // unchanged. With `synced` true and no entry, value() gives false, and true is inserted
        // and announced. Without a value the entry is removed, and nothing is emitted if there was
        // none.
        if (m_peerSyncStates.value(nodeId, !*synced) == *synced && m_peerSyncStates.contains(nodeId))
            return;
        m_peerSyncStates.insert(nodeId, *synced);
    } else if (!m_peerSyncStates.remove(nodeId)) {
        return;
    }
    Q_EMIT peerSyncStatesChanged();
}

void HostedVM::reloadPeerSyncNeeded() {
    QSet<qint64> ids = HostedNodeDefaults::loadPeerSyncNeededNodeIds();
    // Makes repeated calls harmless: deleteNode reloads directly, and a queued reload after it
    // finds the same set and stays silent.
    if (ids == m_peerSyncNeededNodeIds)
        return;
    m_peerSyncNeededNodeIds = std::move(ids);
    Q_EMIT peerSyncNeededNodeIdsChanged();
}

void HostedVM::bumpRouteModeRev() {
    ++m_routeModeRev;
    Q_EMIT routeModeRevChanged();
}

void HostedVM::bumpProfileStorageRev() {
    ++m_profileStorageRev;
    Q_EMIT profileStorageRevChanged();
}

} // namespace tovi
