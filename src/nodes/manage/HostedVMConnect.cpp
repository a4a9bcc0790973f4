// Connecting a node, and waiting until a node has applied this device's peer.
#include "nodes/manage/HostedVM.h"

#include "app/AppState.h"
#include "base/Clock.h"
#include "nodes/HostedClientConfig.h"
#include "nodes/HostedMember.h"
#include "nodes/HostedNodeDefaults.h"
#include "nodes/HostedWGConfig.h"
#include "nodes/manage/HostedPeerRegistration.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "nodes/manage/HostedStoredRegistration.h"
#include "nodes/manage/HostedVMProfiles.h"
#include "platform/UserDefaults.h"
#include "storage/AppLogger.h"
#include "storage/ProfileStorage.h"
#include "storage/VPNConfigAddress.h"
#include "vpn/VPNMgr.h"
#include "vpn/WireGuardMgr.h"

#include <QCoreApplication>
#include <algorithm>

namespace tovi {

namespace {

// Takes a node from the user's connect request to a running tunnel. connectNode uses a saved
// registration when it can; otherwise connectTask registers this device and either connects or, if
// the node has not applied the peer yet, records an intent and starts polling. The polling loop
// re-registers one waiting node per round, and a synced reply leads to a profile and, if no new
// tunnel came up, a connection. syncState and m_peerSyncStates are shared by these paths, so the
// coroutines hold a QPointer and test ownership, session and intent again after suspending.
const QString nodeActivityPrefix = QStringLiteral("tovi.nodeActivity.");

QString nodeTag(qint64 id) {
    return QStringLiteral("[HostedVM] Node#") + QString::number(id);
}

} // namespace

// The value is stored as seconds in a double, with the milliseconds as the fraction: 1500 ms
// becomes 1.5.
void touchNodeActivity(qint64 nodeId) {
    UserDefaults::shared().setValue(nodeActivityPrefix + QString::number(nodeId),
                                    double(Clock::shared().now().toMSecsSinceEpoch()) / 1000.0);
}

// Returns a copy, so connectNode can change the name without altering the stored list.
std::optional<VPNProfile> savedHostedProfile(qint64 nodeId) {
    for (const VPNProfile &p : ProfileStorage::shared().profiles())
        if (p.hostedNodeId && *p.hostedNodeId == nodeId)
            return p;
    return std::nullopt;
}

// Starting from the saved copy keeps its id and its other settings; only the four fields set at
// the end are replaced. The result is not stored here; a caller that wants it kept must update
// ProfileStorage itself.
VPNProfile hostedProfileFor(const HostedNode &node, const QString &replyConf, const QString &clientConfig) {
    std::optional<VPNProfile> existing = savedHostedProfile(node.id);
    VPNProfile p;
    if (existing) {
        p = *existing;
    } else {
        p.id = QUuid::createUuid();
        p.protocolType = VPNProtocol::wireGuard;
        p.hasExplicitLegacyCrypto = true;
    }
    p.name = node.name;
    // A reply without an endpoint host leaves this empty; performRefreshRegistration then fills in
    // the node's listed address.
    p.serverAddress = VPNConfigAddress::endpointHostName(replyConf).value_or(QString());
    p.rawConfig = stripPrivateKeyLines(clientConfig);
    p.hostedNodeId = node.id;
    return p;
}

// ---- connect

void HostedVM::connectNode(const HostedNode &node) {
    if (!AppState::shared().isLoggedIn()) {
        AppLogger::warning(QStringLiteral("[HostedVM] Not logged in; ignoring hosted node connection: ") + node.name);
        return;
    }
    // An id stays in the set from here until connectTask ends, so a second request for the same
    // node is dropped while the first one registers.
    if (node.isInvite || m_preparingConnectNodeIds.contains(node.id))
        return;
    touchNodeActivity(node.id);
    bannerError.clear();
    syncErrorMsg();

    // An SSH-only node skips the full-tunnel check and may be connected beside another full
    // tunnel.
    const bool sshOnly = isHostedSSHOnly(node.id);
    if (!sshOnly && hasOtherHostedFullTunnel(node.id)) {
        bannerError.record(
            QCoreApplication::translate("tovi::HostedVM", "Another full tunnel VPN is already connected. Please disconnect it first."),
            HostedErrorSource::connectTo(node.id));
        syncErrorMsg();
        return;
    }

    // A stored registration usable now joins at once; the shared tunnel
    // confirms it in the background.
    if (std::optional<VPNProfile> existing = savedHostedProfile(node.id);
        existing && usableStoredRegistration(node.id)) {
        // The saved name may be out of date, so the copy takes the node's current one. This path
        // registers nothing and leaves the preparing set alone.
        existing->name = node.name;
        QCoro::connect(VPNMgr::shared().connect(*existing), this, [] {});
        return;
    }

    // Must precede connectTask: the coroutine runs at once up to its first suspension, and its end
    // removes the id. Inserted afterwards, the id of a task that finished early would stay and
    // block later attempts.
    m_preparingConnectNodeIds.insert(node.id);
    Q_EMIT preparingConnectNodeIdsChanged();
    setLoading(true);
    // Taken before the task starts and passed along, so that the outcome is recorded against this
    // attempt.
    const qint64 generation = bannerError.nextGeneration();
    syncErrorMsg();
    (void)connectTask(QPointer<HostedVM>(this), node, sshOnly, generation);
}

// Parameters are taken by value because connectNode returns at the first suspension, when
// references to its arguments would dangle. If the view model is destroyed meanwhile, self becomes
// null: a synced reply still connects, while banner and sync state are skipped.
QCoro::Task<void> HostedVM::connectTask(QPointer<HostedVM> self, HostedNode node, bool sshOnly, qint64 generation) {
    // Read before registering, so a tunnel that comes up during the wait is not in the set and
    // later stops the automatic connection.
    const QSet<QUuid> baseline = AppState::shared().activeProfileIds();
    const std::optional<qint64> token = HostedPeerRegistry::shared().sessionToken();
    const HostedErrorSource source = HostedErrorSource::connectTo(node.id);
    std::exception_ptr failure;
    try {
        // Unlike the polling's predicate, this one does not withdraw the registration; the session
        // is compared after the reply instead.
        std::function<bool()> always = [] { return true; };
        const HostedPeerRegistrationResult result = co_await registerPeer(node.id, always);
        const ToviAPI::PeerAddResp &reply = result.first;
        if (!isHostedSessionCurrent(token)) {
            AppLogger::warning(QStringLiteral("[HostedVM] Session expired; cancelling hosted node connection: ") + node.name);
        } else if (reply.synced) {
            if (self) {
                // The stored flag changes first, then the view model reloads it. clearPeerSync
                // then drops an intent left from an earlier attempt, so that polling does not
                // connect this node a second time.
                HostedNodeDefaults::shared().setPeerSyncNeeded(false, node.id);
                self->reloadPeerSyncNeeded();
                self->clearPeerSync(node.id);
            }
            const QString clientConfig = hostedClientConfig(reply.conf, node.id, sshOnly);
            const VPNProfile profile = hostedProfileFor(node, reply.conf, clientConfig);
            // Binds the profile to the public key it was registered with, and must be in place
            // before connect() runs.
            WireGuardMgr::shared().preparedHostedProfiles.insert(
                profile.id, HostedKeyBoundProfile{profile, result.second, std::nullopt, std::nullopt});
            if (self) {
                self->bannerError.recordSuccess(source, generation);
                self->syncErrorMsg();
            }
            co_await VPNMgr::shared().connect(profile);
        } else if (self) {
            self->bannerError.recordSuccess(source, generation);
            self->syncErrorMsg();
            // The order matters: startSyncPollingIfNeeded returns at once unless a node is already
            // marked as waiting.
            self->beginPeerSync(node.id, baseline);
            self->startSyncPollingIfNeeded();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancellation is neither logged nor shown. Exceptions from connect() arrive here too, not
    // just those from the registration.
    if (failure && !isCancellation(failure)) {
        AppLogger::error(QStringLiteral("[HostedVM] ") + errDesc(failure));
        if (self)
            self->handleRequestFailure(failure, source, generation);
    }
    if (self) {
        // remove() is true only if the id was present, so the signal marks a real change.
        if (self->m_preparingConnectNodeIds.remove(node.id))
            Q_EMIT self->preparingConnectNodeIdsChanged();
        self->updateLoading();
    }
}

// connectTask passes the tunnels active at the request; the refresh of saved profiles passes no
// baseline, since no user asked for a connection there.
void HostedVM::beginPeerSync(qint64 nodeId, std::optional<QSet<QUuid>> baseline) {
    const QUuid intent = syncState.beginIntent(nodeId, std::move(baseline));
    HostedNodeDefaults::shared().setPeerSyncNeeded(true, nodeId);
    reloadPeerSyncNeeded();
    // The calls above could lead to a newer intent for the node; then its state is left alone.
    // False means waiting, which is what someNodeUnsynced looks for.
    if (syncState.isCurrentIntent(intent, nodeId))
        setPeerSyncState(nodeId, false);
}

// Considers hosted profiles of other nodes. A tunnel still connecting or disconnecting counts like
// a connected one, and IPv4-only full mode counts as full; a split tunnel does not.
bool HostedVM::hasOtherHostedFullTunnel(qint64 excludingNode) const {
    for (const VPNConn &c : AppState::shared().conns()) {
        if (!c.profile.hostedNodeId || *c.profile.hostedNodeId == excludingNode)
            continue;
        using K = VPNStatus::Kind;
        if (!c.status.is(K::connected) && !c.status.is(K::connecting) && !c.status.is(K::disconnecting))
            continue;
        const TunnelMode mode = c.profile.protocolType == VPNProtocol::openVPN ? c.profile.openVPNTunnelMode()
                                                                               : c.profile.wireGuardTunnelMode();
        if (mode.kind == TunnelMode::Kind::full || mode.kind == TunnelMode::Kind::fullIPv4Only)
            return true;
    }
    return false;
}

// ---- peer-sync polling

bool HostedVM::someNodeUnsynced() const {
    // A node without an entry is not waiting, so an empty table gives false.
    return std::any_of(m_peerSyncStates.cbegin(), m_peerSyncStates.cend(), [](bool synced) { return !synced; });
}

// Cancelling does not wait for the loop, which leaves at its next token check.
void HostedVM::cancelSyncTask() {
    if (m_syncTask) {
        m_syncTask->cancel();
        m_syncTask.reset();
    }
}

// Can be called after each change that may leave a node waiting: without an active session, a
// waiting node and a granted owner id, nothing starts.
void HostedVM::startSyncPollingIfNeeded() {
    if (!isSessionActive() || !someNodeUnsynced())
        return;
    const std::optional<QUuid> owner = syncState.claimOwner();
    if (!owner)
        return;
    // An earlier handle is replaced, not cancelled: its token no longer owns
    // the polling, so it ends on its own.
    m_syncTask.emplace();
    (void)runSyncPolling(QPointer<HostedVM>(this), *owner, m_syncTask->token());
}

// Leaves the loop by break, not by returning, so that finishSyncPolling gives the ownership back
// on each way out.
QCoro::Task<void> HostedVM::runSyncPolling(QPointer<HostedVM> self, QUuid owner, CancellationToken token) {
    for (;;) {
        if (token.isCancelled())
            break;
        // The count lives in syncState rather than in the loop, so the limit can already be
        // reached before the first sleep.
        if (self && self->syncState.rounds >= syncRoundLimit) {
            if (self->someNodeUnsynced())
                syncTimeout(self, owner);
            break;
        }
        try {
            co_await Clock::shared().sleep(syncPollInterval, token);
        } catch (const CancellationError &) {
            break;
        }
        // Everything may have changed during the sleep. self is tested before its members are
        // read; a hidden window or a logout ends the loop.
        if (token.isCancelled() || !self || !self->m_windowVisible || !self->m_sessionLoggedIn ||
            !self->syncState.isOwner(owner))
            break;
        // False means an earlier request is still pending: the loop then sleeps again without
        // judging the result.
        const bool ran = co_await checkPeerSyncRound(self, owner, token);
        if (token.isCancelled() || !self || !self->syncState.isOwner(owner))
            break;
        if (ran) {
            if (!self->someNodeUnsynced())
                break;
            // Tested here as well, so the timeout is reported without one more sleep.
            if (self->syncState.rounds >= syncRoundLimit) {
                syncTimeout(self, owner);
                break;
            }
        }
    }
    if (self)
        self->finishSyncPolling(owner);
}

// Checks at most one node per round. Returns false just when another request is pending; failures,
// refusals and an unsynced reply return true, because the round is over.
QCoro::Task<bool> HostedVM::checkPeerSyncRound(QPointer<HostedVM> self, QUuid owner, CancellationToken token) {
    if (!self)
        co_return true;
    HostedVM *vm = self;
    if (vm->syncState.hasPending())
        co_return false;
    if (!vm->syncState.startRound(owner, syncRoundLimit))
        co_return true;
    QList<qint64> candidates;
    // A missing entry defaults to true, so just the nodes marked as waiting are taken. Offline
    // ones are passed over but remain waiting.
    for (const HostedNode &n : std::as_const(vm->m_nodes))
        if (n.online == QLatin1String("online") && vm->m_peerSyncStates.value(n.id, true) == false &&
            !candidates.contains(n.id))
            candidates.append(n.id);
    std::sort(candidates.begin(), candidates.end());
    if (candidates.isEmpty()) {
        vm->syncCheckCursor = 0;
        co_return true;
    }
    const int n = int(candidates.size());
    // Sorted ids and a kept cursor give the nodes turns. With ids 4, 7, 9 and cursor 2, node 9 is
    // asked and the cursor becomes 0. If one id has gone, cursor 2 % 2 gives index 0, so the index
    // stays in range.
    const int i = vm->syncCheckCursor % n;
    vm->syncCheckCursor = (i + 1) % n;
    const qint64 nodeId = candidates[i];
    const std::optional<HostedSyncState::Request> made = vm->syncState.makeRequest(nodeId, owner);
    if (!made)
        co_return true;
    const HostedSyncState::Request request = *made;
    const std::optional<qint64> session = HostedPeerRegistry::shared().sessionToken();

    std::optional<HostedPeerRegistrationResult> result;
    std::exception_ptr failure;
    // Named, not a temporary of the awaited call: it must outlive every suspension.
    std::function<bool()> wanted = [self, request, token] { return self && self->isSyncRequestWanted(request, token); };
    try {
        result = co_await registerPeer(nodeId, wanted);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return true;
    // The raw pointer is renewed only after self has been tested, since the view model may have
    // gone during the registration.
    vm = self;
    // Reads only locals of this coroutine, so it also works once the view model is gone.
    const auto current = [&] { return !token.isCancelled() && isHostedSessionCurrent(session); };

    if (failure) {
        // takePending stands first in the condition so that it runs whatever the other tests give;
        // the success path does the same.
        if (vm->syncState.takePending(request) && current() && !isCancellation(failure))
            AppLogger::error(QStringLiteral("[HostedVM] Sync status check failed for node#") + QString::number(nodeId) +
                             QStringLiteral(": ") + errDesc(failure));
        vm->syncState.finish(request);
        co_return true;
    }
    // An unsynced reply ends just this request: the intent stays, and a later round asks again.
    if (!vm->syncState.takePending(request) || !current() || !result->first.synced) {
        vm->syncState.finish(request);
        co_return true;
    }

    const ToviAPI::PeerAddResp &reply = result->first;
    std::optional<VPNProfile> profile;
    // The node may have left the list during the registration. The profile then stays empty, and
    // the sync is completed without a connection.
    const auto node = std::find_if(vm->m_nodes.cbegin(), vm->m_nodes.cend(),
                                   [nodeId](const HostedNode &x) { return x.id == nodeId; });
    if (node != vm->m_nodes.cend()) {
        try {
            const QString clientConfig = hostedClientConfig(reply.conf, nodeId, isHostedSSHOnly(nodeId));
            profile = hostedProfileFor(*node, reply.conf, clientConfig);
        } catch (const std::exception &e) {
            // The node has synced; only its configuration is unusable.
            const std::optional<QSet<QUuid>> baseline = vm->completePeerSync(request);
            const auto intent = vm->syncState.intents.constFind(nodeId);
            if (baseline && current() && vm->syncState.isValid(request) && intent != vm->syncState.intents.cend() &&
                intent->consuming) {
                AppLogger::error(nodeTag(nodeId) + QStringLiteral(" synced config rejected: ") + errDesc(e));
                vm->handleRequestFailure(e, HostedErrorSource::other(), std::nullopt);
            }
            vm->syncState.finish(request);
            co_return true;
        }
    }

    const std::optional<QSet<QUuid>> baseline = vm->completePeerSync(request);
    // After completion the intent remains, marked as consuming. If it is removed or replaced, as
    // by clearPeerSync, the automatic connection is no longer wanted.
    const auto stillWanted = [&] {
        if (!self || !current() || !self->syncState.isValid(request))
            return false;
        const auto intent = self->syncState.intents.constFind(nodeId);
        return intent != self->syncState.intents.cend() && intent->consuming;
    };
    if (!baseline || !stillWanted()) {
        vm->syncState.finish(request);
        co_return true;
    }
    const QString synced = nodeTag(nodeId) + QStringLiteral(" peer synced");
    if (!profile) {
        AppLogger::info(synced);
        vm->syncState.finish(request);
        co_return true;
    }
    WireGuardMgr::shared().preparedHostedProfiles.insert(
        profile->id, HostedKeyBoundProfile{*profile, result->second, std::nullopt, std::nullopt});
    if (!stillWanted()) {
        vm->syncState.finish(request);
        co_return true;
    }
    // Connected only when no tunnel came up since the user asked.
    const QSet<QUuid> active = AppState::shared().activeProfileIds(profile->id);
    // With baseline {A}, active sets {} and {A} connect, while {A, B} does not, because B came up
    // after the request.
    if (std::all_of(active.cbegin(), active.cend(), [&](const QUuid &id) { return baseline->contains(id); })) {
        co_await VPNMgr::shared().connect(*profile);
        AppLogger::info(synced);
    } else {
        AppLogger::info(nodeTag(nodeId) +
                        QStringLiteral(" synced, but another tunnel became active while waiting; skipping automatic connection"));
        AppLogger::info(synced);
    }
    // connect() may have outlasted the view model, so self is tested instead of using vm.
    if (self)
        self->syncState.finish(request);
    co_return true;
}

// Consumes the request's intent and clears the waiting marks. Returns the baseline if that intent
// still holds at the end, and nothing if it was already gone or was replaced on the way.
std::optional<QSet<QUuid>> HostedVM::completePeerSync(const HostedSyncState::Request &request) {
    std::optional<QSet<QUuid>> baseline = syncState.consume(request);
    if (!baseline)
        return std::nullopt;
    setPeerSyncState(request.nodeId, std::nullopt);
    const auto consumed = [&] {
        const auto it = syncState.intents.constFind(request.nodeId);
        return syncState.isValid(request) && it != syncState.intents.cend() && it->consuming;
    };
    // Tested again after each state change: if a newer intent has begun, its stored flag must not
    // be cleared.
    if (consumed()) {
        HostedNodeDefaults::shared().setPeerSyncNeeded(false, request.nodeId);
        reloadPeerSyncNeeded();
    }
    if (consumed())
        return baseline;
    return std::nullopt;
}

bool HostedVM::isSyncRequestWanted(const HostedSyncState::Request &request, const CancellationToken &token) const {
    return !token.isCancelled() && syncState.isValid(request);
}

// Works on a snapshot of the waiting intents because the loop removes them from syncState. An
// intent renewed since then has another id and is kept. The stored sync-needed flag is left as it
// is.
void HostedVM::syncTimeout(QPointer<HostedVM> self, const QUuid &owner) {
    const QHash<qint64, QUuid> waiting = self ? self->syncState.unconsumedIntentIds() : QHash<qint64, QUuid>();
    QList<qint64> ids = waiting.keys();
    std::sort(ids.begin(), ids.end());
    for (qint64 id : std::as_const(ids)) {
        if (!self || !self->syncState.isOwner(owner))
            break;
        if (self->syncState.isCurrentIntent(waiting.value(id), id)) {
            self->syncState.removeIntent(id);
            self->setPeerSyncState(id, std::nullopt);
        }
    }
    if (!self || !self->syncState.isOwner(owner))
        return;
    // With nothing waiting, the timeout is logged but no banner appears.
    if (!waiting.isEmpty()) {
        const qint64 g = self->bannerError.nextGeneration();
        self->bannerError.record(QCoreApplication::translate("tovi::HostedVM", "Sync timeout, please retry"),
                                 HostedErrorSource::other(), g);
        self->syncErrorMsg();
    }
    AppLogger::error(QStringLiteral("[HostedVM] Sync check timed out; stopping polling"));
}

// A loop that has lost ownership stops here, so it cannot reset the handle of its successor. The
// restart picks up nodes that began waiting while this loop was ending, and the reset must come
// before it because starting stores a new handle.
void HostedVM::finishSyncPolling(const QUuid &owner) {
    if (!syncState.releaseOwner(owner))
        return;
    m_syncTask.reset();
    startSyncPollingIfNeeded();
}

// With an intent id, a newer intent of the node is left alone; without one, whatever is there is
// removed.
void HostedVM::clearPeerSync(qint64 nodeId, std::optional<QUuid> intent) {
    if (intent && !syncState.isCurrentIntent(*intent, nodeId))
        return;
    syncState.removeIntent(nodeId);
    setPeerSyncState(nodeId, std::nullopt);
}

void HostedVM::stopSyncPollingIfIdle() {
    if (someNodeUnsynced())
        return;
    // Ownership goes first: even if cancelling resumes the sleeping loop at once, its
    // finishSyncPolling finds it is no longer the owner and does not touch the handle.
    syncState.owner.reset();
    cancelSyncTask();
    syncCheckCursor = 0;
}

} // namespace tovi
