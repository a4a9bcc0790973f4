// The node actions of the node card and the node page, and the per-node
// route settings.
#include "nodes/manage/HostedVM.h"

#include "nodes/HostedClientConfig.h"
#include "nodes/HostedDeviceKey.h"
#include "nodes/HostedListRefresh.h"
#include "nodes/HostedNodeDefaults.h"
#include "nodes/HostedWGConfig.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "nodes/manage/HostedStoredRegistration.h"
#include "platform/UserDefaults.h"
#include "storage/AppLogger.h"
#include "storage/ProfileStorage.h"

#include <QCoreApplication>


namespace tovi {

namespace {

// The answer of a request that answers nothing.
struct Done {};

// Gives a request without an answer a value, so that actionTask can keep it in an optional and
// pass it on like other results. The task is taken by value and so lives in this coroutine's frame
// until it is done.
QCoro::Task<Done> done(QCoro::Task<void> request) {
    co_await std::move(request);
    co_return Done{};
}

// The coroutine behind each action. runAction discards the returned task, so everything needed
// after a suspension is a by-value parameter kept in the frame, including the request's captures.
// The view model is held weakly and may be gone when the answer comes.
template <class T>
QCoro::Task<void> actionTask(QPointer<HostedVM> self, HostedErrorSource source, qint64 generation,
                             std::optional<qint64> token, std::function<QCoro::Task<T>()> request,
                             std::function<void(HostedVM *, const T &)> onSuccess) {
    if (!isHostedSessionCurrent(token))
        co_return;
    // Outlives the try block, so onSuccess runs outside it and an exception thrown there is not
    // reported as a failed request.
    std::optional<T> result;
    try {
        result.emplace(co_await request());
    } catch (const std::exception &e) {
        AppLogger::error(QStringLiteral("[HostedVM] ") + errDesc(e));
        if (self)
            self->handleRequestFailure(e, source, generation);
        co_return;
    }
    // An answer from an ended session leaves no trace.
    if (!isHostedSessionCurrent(token))
        co_return;
    // The pointer may be null here. The handler is called all the same, because deleteNode has
    // stored settings to remove even without a view model; each handler therefore tests the
    // pointer itself.
    onSuccess(self.data(), *result);
}

// Records the action's success; false when the view model is gone.
bool recordSuccess(HostedVM *vm, const HostedErrorSource &source, qint64 generation) {
    // Tells the caller whether the view model may be used further. The mirror call follows the
    // record so that an error this success clears also leaves the screen.
    if (!vm)
        return false;
    vm->bannerError.recordSuccess(source, generation);
    vm->syncErrorMsg();
    return true;
}

} // namespace

// Defined in this source file, so only the actions here can use it. Callers name T explicitly,
// since it cannot be deduced from a lambda passed as std::function.
template <class T>
void HostedVM::runAction(HostedErrorSource source, qint64 generation, std::function<QCoro::Task<T>()> request,
                         std::function<void(HostedVM *, const T &)> onSuccess) {
    // Taken when the action starts; actionTask compares it again after the answer, so a sign-out
    // in between discards the result.
    const std::optional<qint64> token = HostedPeerRegistry::shared().sessionToken();
    (void)actionTask<T>(QPointer<HostedVM>(this), std::move(source), generation, token, std::move(request),
                        std::move(onSuccess));
}

// Each action takes its banner generation when it starts; the message on
// screen stays until the outcome.
qint64 HostedVM::issueActionGeneration() {
    const qint64 generation = bannerError.nextGeneration();
    syncErrorMsg();
    return generation;
}

void HostedVM::addACLUser(const QString &uid) {
    if (!aclNodeId)
        return;
    // Copied, because aclNodeId can change while the request runs and the answer must be matched
    // with the node it was sent for.
    const qint64 node = *aclNodeId;
    const HostedErrorSource source = HostedErrorSource::aclOperation(HostedErrorSource::ACLOp::add, node, uid);
    const qint64 generation = issueActionGeneration();
    runAction<QList<ToviAPI::ACLUser>>(
        source, generation, [node, uid] { return ToviAPI::shared().addACL(node, uid); },
        [node, source, generation](HostedVM *vm, const QList<ToviAPI::ACLUser> &list) {
            // An answer for a list no longer on screen is dropped whole.
            if (!vm || vm->aclNodeId != node)
                return;
            recordSuccess(vm, source, generation);
            vm->setAclList(list);
            vm->setSuccessMsg(tr("User added"));
        });
}

void HostedVM::removeACLUser(const QString &uid) {
    if (!aclNodeId)
        return;
    const qint64 node = *aclNodeId;
    const HostedErrorSource source = HostedErrorSource::aclOperation(HostedErrorSource::ACLOp::remove, node, uid);
    const qint64 generation = issueActionGeneration();
    runAction<QList<ToviAPI::ACLUser>>(
        source, generation, [node, uid] { return ToviAPI::shared().removeACL(node, uid); },
        [node, source, generation](HostedVM *vm, const QList<ToviAPI::ACLUser> &list) {
            // With a removal sent for node 5 and the page now on node 6, or on none, the answer is
            // dropped so that node 5's users do not appear in another list.
            if (!vm || vm->aclNodeId != node)
                return;
            recordSuccess(vm, source, generation);
            // The answered list replaces the old one whole; nothing is removed locally beforehand,
            // so a failure leaves the list as it was.
            vm->setAclList(list);
        });
}

void HostedVM::respondInvite(const HostedNode &node, bool accept) {
    // Accepting and declining apply to invitations only, whereas approveNode takes only nodes that
    // are not invitations.
    if (!node.isInvite)
        return;
    const qint64 id = node.id;
    const HostedErrorSource source =
        HostedErrorSource::nodeOperation(HostedErrorSource::NodeOp::respondInvite, id);
    const qint64 generation = issueActionGeneration();
    runAction<Done>(
        source, generation,
        [id, accept] { return done(accept ? ToviAPI::shared().acceptInvite(id) : ToviAPI::shared().declineInvite(id)); },
        [source, generation, accept](HostedVM *vm, const Done &) {
            if (!recordSuccess(vm, source, generation))
                return;
            vm->setSuccessMsg(accept ? tr("Invitation accepted") : tr("Invitation declined"));
            vm->listRefresh().refresh(true);
        });
}

void HostedVM::approveNode(const HostedNode &node) {
    if (node.isInvite)
        return;
    const qint64 id = node.id;
    const HostedErrorSource source = HostedErrorSource::nodeOperation(HostedErrorSource::NodeOp::approve, id);
    const qint64 generation = issueActionGeneration();
    runAction<Done>(
        source, generation, [id] { return done(ToviAPI::shared().approveNode(id)); },
        [source, generation](HostedVM *vm, const Done &) {
            if (recordSuccess(vm, source, generation))
                vm->listRefresh().refresh(false);
        });
}

// The list is not edited here: the new name shows once the refresh after the success has loaded
// it. Until then, and after a failure, the old name stays.
void HostedVM::renameNode(qint64 id, const QString &name) {
    const HostedErrorSource source = HostedErrorSource::nodeOperation(HostedErrorSource::NodeOp::rename, id);
    const qint64 generation = issueActionGeneration();
    runAction<Done>(
        source, generation, [id, name] { return done(ToviAPI::shared().renameNode(id, name)); },
        [source, generation](HostedVM *vm, const Done &) {
            if (recordSuccess(vm, source, generation))
                vm->listRefresh().refresh(false);
        });
}

void HostedVM::deleteNode(qint64 id) {
    const HostedErrorSource source = HostedErrorSource::nodeOperation(HostedErrorSource::NodeOp::delete_, id);
    const qint64 generation = issueActionGeneration();
    runAction<Done>(
        source, generation, [id] { return done(ToviAPI::shared().deleteNode(id)); },
        [source, generation, id](HostedVM *vm, const Done &) {
            // The saved profile, its connection and the node's activity time
            // stay; the node's settings and registrations go.
            if (recordSuccess(vm, source, generation)) {
                // nodes() gives a const reference, so a copy is filtered and set, which emits
                // nodesChanged only if the node was still listed. The card goes at once, without a
                // new list request.
                QList<HostedNode> kept = vm->nodes();
                kept.removeIf([id](const HostedNode &n) { return n.id == id; });
                vm->setNodes(std::move(kept));
                vm->clearPeerSync(id);
                HostedNodeDefaults::shared().setPeerSyncNeeded(false, id);
                // The change signal of HostedNodeDefaults is connected as queued, so the set is
                // reloaded here to have it right before the polling is checked.
                vm->reloadPeerSyncNeeded();
                vm->stopSyncPollingIfIdle();
            }
            // Outside the test above, so the stored settings go even when the view model no longer
            // exists.
            UserDefaults &defaults = UserDefaults::shared();
            defaults.remove(hostedRouteModeKeyPrefix + QString::number(id));
            defaults.remove(hostedCustomPortsKeyPrefix + QString::number(id));
            removeStoredRegistration(id, defaults);
            defaults.remove(hostedRegistrationPendingKey(id));
            // Comes after the removals, so views that read again find the settings already gone.
            if (vm)
                vm->bumpRouteModeRev();
        });
}

void HostedVM::toggleLock(qint64 id) {
    const HostedErrorSource source = HostedErrorSource::nodeOperation(HostedErrorSource::NodeOp::lock, id);
    const qint64 generation = issueActionGeneration();
    runAction<bool>(
        source, generation, [id] { return ToviAPI::shared().lockNode(id); },
        [source, generation](HostedVM *vm, const bool &locked) {
            // The answer carries the state the node ended up in, and the message follows that, not
            // the state the list showed before.
            if (!recordSuccess(vm, source, generation))
                return;
            vm->setSuccessMsg(locked ? tr("Node locked") : tr("Node unlocked"));
            vm->listRefresh().refresh(false);
        });
}

// ---- route settings

void HostedVM::setRouteMode(HostedRouteMode mode, const HostedNode &node) {
    const qint64 id = node.id;
    UserDefaults &defaults = UserDefaults::shared();
    const QString key = hostedRouteModeKeyPrefix + QString::number(id);
    // Full tunnel is the default and is stored as a missing key; only the SSH-only mode has a
    // value.
    if (mode == HostedRouteMode::fullTunnel)
        defaults.remove(key);
    else
        defaults.setValue(key, hostedRouteModeSSHOnly);
    // The mode is stored and announced before the profile is touched, so it stays chosen even if
    // rebuilding the configuration below fails.
    bumpRouteModeRev();

    std::optional<VPNProfile> saved;
    // Copies the first profile of this node; a further one with the same node id would keep its
    // routes. The stored profile changes only through update().
    for (const VPNProfile &p : ProfileStorage::shared().profiles())
        if (p.hostedNodeId && *p.hostedNodeId == id) {
            saved = p;
            break;
        }
    // Without a device key the saved profile keeps its routes until the next
    // registration rebuilds it.
    if (!saved || !hostedDevicePublicKey())
        return;
    QString text;
    try {
        // May throw, in which case the saved profile is left unchanged and the reason goes to the
        // banner.
        text = hostedClientConfig(saved->rawConfig, id, mode == HostedRouteMode::sshOnly);
    } catch (const std::exception &e) {
        AppLogger::error(QStringLiteral("[HostedVM] Route mode not applied: ") + errDesc(e));
        bannerError.record(hostedErrorText(e), HostedErrorSource::other());
        syncErrorMsg();
        return;
    }
    // Private key lines are taken out before saving, so the stored profile text does not carry the
    // device key.
    saved->rawConfig = stripPrivateKeyLines(text);
    ProfileStorage &store = ProfileStorage::shared();
    // A refused update is reported with the store's own message, or the general text when it has
    // none.
    if (!store.update(*saved)) {
        bannerError.record(store.errorMsg().value_or(tr("Unable to save configuration securely. Please retry.")),
                           HostedErrorSource::other());
        syncErrorMsg();
    }
}

// Stores the parsed ports, not the typed text: 22 and 8080 become "22,8080". When parsing yields
// no port, the key is removed, which also drops an earlier setting. The saved profile is not
// rebuilt here, unlike in setRouteMode.
void HostedVM::setCustomPorts(const QString &text, const HostedNode &node) {
    const QList<int> ports = parseCustomPorts(text);
    const QString key = hostedCustomPortsKeyPrefix + QString::number(node.id);
    if (ports.isEmpty()) {
        UserDefaults::shared().remove(key);
    } else {
        QStringList parts;
        for (int p : ports)
            parts << QString::number(p);
        UserDefaults::shared().setValue(key, parts.join(QLatin1Char(',')));
    }
    bumpRouteModeRev();
}

} // namespace tovi
