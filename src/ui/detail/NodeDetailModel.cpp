/*
 * Holds the state and rules of one node's page and passes its actions to HostedVM and the VPN
 * control. Most of what the page shows is worked out on demand from AppState, HostedVM and VPNMgr,
 * so their signals are simply passed on as changed() and the page reads again. The model itself
 * keeps the editor texts and the access-list load, whose list lands in HostedVM, shared with
 * others, and is tied to a node by aclNodeId. appear(), disappear() and reappear() frame that
 * load, and close() runs the closing callback at most once.
 */
#include "ui/detail/NodeDetailModel.h"

#include "app/AppState.h"
#include "nodes/HostedClientConfig.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "nodes/manage/HostedVM.h"
#include "storage/AppLogger.h"
#include "storage/VPNProfile.h"
#include "ui/detail/NodeCardModel.h"
#include "vpn/VPNMgr.h"
#include "vpn/WireGuardMgr.h"

#include <QPointer>
#include <utility>

namespace tovi {

NodeDetailModel::Deps NodeDetailModel::Deps::live() {
    Deps d;
    d.listACL = [](qint64 nodeId, CancellationToken token) { return ToviAPI::shared().listACL(nodeId, token); };
    d.disconnect = [](const VPNProfile &p) { VPNMgr::shared().disconnect(p); };
    return d;
}

NodeDetailModel::NodeDetailModel(const HostedNode &node, std::function<void()> close, HostedVM &vm,
                                 AppState &appState, VPNMgr &vpnMgr, Deps deps, QObject *parent)
    : QObject(parent), m_node(node), m_close(std::move(close)), m_vm(vm), m_appState(appState), m_vpnMgr(vpnMgr),
      m_deps(std::move(deps)) {
    connect(&appState, &AppState::connsChanged, this, &NodeDetailModel::emitChanged);
    // isOwner() takes the user id from AppState::shared(), so the uid signal is followed on that
    // instance and not on the one passed in.
    connect(&AppState::shared(), &AppState::uidChanged, this, &NodeDetailModel::emitChanged);
    connect(&vm, &HostedVM::errorMsgChanged, this, &NodeDetailModel::emitChanged);
    connect(&vm, &HostedVM::successMsgChanged, this, &NodeDetailModel::emitChanged);
    connect(&vm, &HostedVM::preparingConnectNodeIdsChanged, this, &NodeDetailModel::emitChanged);
    connect(&vm, &HostedVM::peerSyncStatesChanged, this, &NodeDetailModel::emitChanged);
    connect(&vm, &HostedVM::peerSyncNeededNodeIdsChanged, this, &NodeDetailModel::emitChanged);
    connect(&vm, &HostedVM::routeModeRevChanged, this, &NodeDetailModel::emitChanged);
    connect(&vm, &HostedVM::profileStorageRevChanged, this, &NodeDetailModel::emitChanged);
    connect(&vm, &HostedVM::aclListChanged, this, &NodeDetailModel::aclListReplaced);
    connect(&vm, &HostedVM::nodesChanged, this, &NodeDetailModel::nodesChanged);
    connect(&vpnMgr, &VPNMgr::errorMsgChanged, this, &NodeDetailModel::emitChanged);
}

// Cancelling lets a request still running stop early. Its coroutine sees the page only through a
// QPointer, which is null from then on.
NodeDetailModel::~NodeDetailModel() {
    if (m_aclTask)
        m_aclTask->cancel();
}

void NodeDetailModel::setEditName(const QString &t) {
    // std::exchange returns the old text, so setting the same text again raises no signal.
    if (std::exchange(m_editName, t) != t)
        Q_EMIT changed();
}

void NodeDetailModel::setNewACLUid(const QString &t) {
    if (std::exchange(m_newACLUid, t) != t)
        Q_EMIT changed();
}

// ---- rules

std::optional<VPNConn> NodeDetailModel::conn() const { return m_appState.conn(m_node.id); }

bool NodeDetailModel::isOwner() const {
    const std::optional<QString> &me = AppState::shared().uid();
    // Both ids must be known: a node without an owner and a signed-out user do not match as two
    // missing values.
    return m_node.uid && me && *m_node.uid == *me;
}

NodeState NodeDetailModel::state() const { return NodeState::read(m_node.id, m_vm, m_appState); }

bool NodeDetailModel::isPeerSyncing() const { return state().isPeerSyncing(); }
bool NodeDetailModel::isPreparingSync() const { return state().isPreparingSync(); }
bool NodeDetailModel::isBusy() const { return isBusy(state()); }
bool NodeDetailModel::routingDisabled() const { return routingDisabled(state()); }
bool NodeDetailModel::isSSHOnly() const { return isHostedSSHOnly(m_node.id); }
NodeDetailModel::Control NodeDetailModel::control() const { return controlFor(m_node, state()); }

bool NodeDetailModel::isBusy(const NodeState &s) { return s.connecting() || s.preparing || s.isPeerSyncing(); }

// The first case that holds wins, in the same order as NodeCardModel::compute(), so the two should
// be changed together; invitations are not told apart here. For example, preparing with a saved
// profile and no sync needed gives preparing, while preparing without a profile gives syncing.
NodeDetailModel::Control NodeDetailModel::controlFor(const HostedNode &node, const NodeState &s) {
    if (s.connected())
        return Control::disconnect;
    if (s.isPeerSyncing() || s.isPreparingSync())
        return Control::syncing;
    if (s.connecting())
        return Control::connecting;
    if (s.disconnecting())
        return Control::disconnecting;
    if (s.preparing)
        return Control::preparing;
    if (node.online != QLatin1String("online") || node.status == QLatin1String("locked"))
        return Control::none;
    if (s.hasSavedProfile && !s.syncNeeded)
        return Control::connect;
    return Control::add;
}

bool NodeDetailModel::showsPendingApproval() const {
    return showsRouting() && m_node.status == QLatin1String("pending");
}

bool NodeDetailModel::showsLock() const {
    // A pending node shows the approval choice instead, so the lock and the approval never appear
    // together.
    return showsRouting() && isOwner() && m_node.status != QLatin1String("pending");
}

bool NodeDetailModel::showsAccessControl() const { return showsRouting() && isOwner(); }

QString NodeDetailModel::serverText() const {
    if (m_node.serverAddr && !m_node.serverAddr->isEmpty())
        return *m_node.serverAddr;
    return tr("Waiting for setup");
}

QString NodeDetailModel::locationText() const {
    // The final trim removes the blank left over when the flag or the city is empty. Without a geo
    // country the plain country code is used, and without that the node type.
    if (m_node.geoCC && !m_node.geoCC->isEmpty())
        return (m_node.flagEmoji() + QLatin1Char(' ') + m_node.geoCC->toUpper() + QLatin1Char(' ') +
                m_node.geoCity.value_or(QString()))
            .trimmed();
    if (!m_node.countryCode.isEmpty())
        return m_node.countryCode.toUpper();
    return m_node.nodeType.toUpper();
}

std::optional<QString> NodeDetailModel::hostedError() const { return m_vm.errorMsg(); }

std::optional<QString> NodeDetailModel::vpnError() const {
    // The VPN message is held back, not dropped: once the hosted error is dismissed, it shows if
    // it is still set.
    if (m_vm.errorMsg())
        return std::nullopt;
    return m_vpnMgr.errorMsg();
}

std::optional<QString> NodeDetailModel::successMsg() const { return m_vm.successMsg(); }

// Trims as addACLUser() does, so a field of blanks and tabs neither enables the button nor adds
// anyone.
bool NodeDetailModel::addEnabled() const { return !trimBlanksTabs(m_newACLUid).isEmpty(); }

QString NodeDetailModel::aclErrorText(const std::exception &error) { return hostedErrorText(error); }

// ---- lifecycle

void NodeDetailModel::appear() {
    m_customPortsDraft = HostedVM::customPortsText(m_node.id);
    Q_EMIT changed();
    if (showsAccessControl())
        loadACL();
}

void NodeDetailModel::disappear() {
    if (!m_aclTask)
        return;
    // A cancelled load does not reset m_aclTask itself, so the loading flag is ended here.
    // m_aclCutShort is set only if a load was really running, and a finished list is therefore not
    // fetched again by reappear().
    m_aclTask->cancel();
    m_aclTask.reset();
    m_aclCutShort = true;
    Q_EMIT changed();
}

void NodeDetailModel::reappear() {
    // The flag is used up by this test even when the access list is no longer shown.
    if (std::exchange(m_aclCutShort, false) && showsAccessControl())
        loadACL();
}

void NodeDetailModel::aclLoadEnded() {
    m_aclTask.reset();
    Q_EMIT changed();
}

void NodeDetailModel::loadACL() {
    m_aclCutShort = false;
    // The list in the view model is shared, so it is claimed for this node and emptied first;
    // users of a node viewed earlier would otherwise show until the answer comes.
    m_vm.aclNodeId = m_node.id;
    m_vm.setAclList({});
    m_aclErrorMsg.reset();
    if (m_aclTask)
        m_aclTask->cancel();
    // The new source must be in place before the coroutine is called. A QCoro task starts running
    // at once, and if the session is no longer current it calls aclLoadEnded() before loadACL()
    // returns.
    m_aclTask.emplace();
    Q_EMIT changed();
    const std::optional<qint64> token = HostedPeerRegistry::shared().sessionToken();
    // The page may go while the request runs: the task holds it only weakly.
    QCoro::connect(runLoadACL(QPointer(this), m_node.id, token, m_aclTask->token()), &m_vm, [] {});
}

// Static, with its arguments taken by value, because the page and the caller's locals may be gone
// when it resumes after the request.
QCoro::Task<void> NodeDetailModel::runLoadACL(QPointer<NodeDetailModel> self, qint64 nodeId,
                                              std::optional<qint64> token, CancellationToken cancel) {
    if (!self)
        co_return;
    if (!isHostedSessionCurrent(token)) {
        self->aclLoadEnded();
        co_return;
    }
    HostedVM &vm = self->m_vm;
    // The function is copied out of m_deps so that it outlives the page while the request runs.
    auto request = self->m_deps.listACL;
    // Stale once cancelled, signed out or another node's list is wanted.
    auto stale = [&] {
        // The page is tested first, so vm is read only while the page that refers to it exists.
        return !self || cancel.isCancelled() || !isHostedSessionCurrent(token) || vm.aclNodeId != nodeId;
    };
    // A load not replaced by another ends the loading flag, whatever came back.
    auto ended = [&] {
        // After a cancel, m_aclTask is already empty or belongs to a newer load, and resetting it
        // would end the wrong one. A load that is stale for another reason, such as a sign-out,
        // still ends the loading flag.
        if (self && !cancel.isCancelled())
            self->aclLoadEnded();
    };
    try {
        QList<ToviAPI::ACLUser> list = co_await request(nodeId, cancel);
        if (!stale())
            vm.setAclList(std::move(list));
        ended();
    } catch (const CancellationError &) {
    } catch (const std::exception &e) {
        if (!stale()) {
            AppLogger::error(QStringLiteral("[NodeDetailV] Failed to load ACL: ") + errDesc(e));
            // No signal is needed here: a load that is not stale is not cancelled either, so
            // ended() raises changed() with the error already set.
            self->m_aclErrorMsg = aclErrorText(e);
        }
        ended();
    }
}

void NodeDetailModel::escape() {
    if (m_isRenaming)
        cancelRename();
    else
        close();
}

void NodeDetailModel::close() {
    if (m_closed)
        return;
    // Set before the callback runs, so a second close() coming from inside it does nothing. The
    // same holds when deleting takes the node off the list and nodesChanged() closes the page
    // before deleteNode() does.
    m_closed = true;
    if (m_close)
        m_close();
}

// A node gone from the list (deleted elsewhere, signed out) has no page.
void NodeDetailModel::nodesChanged() {
    // Only the presence of the id is checked. m_node stays the copy given at construction, so
    // changed fields in the list do not reach this page.
    const QList<HostedNode> &nodes = m_vm.nodes();
    const bool present =
        std::any_of(nodes.begin(), nodes.end(), [this](const HostedNode &n) { return n.id == m_node.id; });
    if (!present)
        close();
}

// A list that replaced the one that failed to load is what the card shows
// now; the old error would stand over it.
void NodeDetailModel::aclListReplaced() {
    // An empty list does not clear the error, since it may be just the reset made at the start of
    // a load; loadACL() clears the error itself.
    if (m_vm.aclNodeId == m_node.id && !m_vm.aclList().isEmpty() && m_aclErrorMsg) {
        m_aclErrorMsg.reset();
    }
    Q_EMIT changed();
}

// ---- actions

void NodeDetailModel::startRename() {
    m_editName = m_node.name;
    m_isRenaming = true;
    Q_EMIT changed();
}

void NodeDetailModel::cancelRename() {
    if (!std::exchange(m_isRenaming, false))
        return;
    Q_EMIT changed();
}

void NodeDetailModel::commitRename() {
    const QString name = m_editName.trimmed();
    m_isRenaming = false;
    // An empty or unchanged name just leaves the editor and keeps the page open. A real change is
    // sent and closes the page, with close() last because its callback may take the page away.
    if (!name.isEmpty() && name != m_node.name) {
        m_vm.renameNode(m_node.id, name);
        Q_EMIT changed();
        return close();
    }
    Q_EMIT changed();
}

void NodeDetailModel::setRouteMode(HostedRouteMode mode) { m_vm.setRouteMode(mode, m_node); }

void NodeDetailModel::editCustomPorts(const QString &text) {
    // The draft keeps the text exactly as typed, whatever the view model makes of it, so the field
    // does not change under the user. appear() replaces it with the stored text.
    m_customPortsDraft = text;
    m_vm.setCustomPorts(text, m_node);
}

void NodeDetailModel::connectNode() { m_vm.connectNode(m_node); }

void NodeDetailModel::disconnectNode() {
    const std::optional<VPNConn> c = conn();
    if (c && m_deps.disconnect)
        m_deps.disconnect(c->profile);
}

void NodeDetailModel::cancelSync() {
    // With a connection record the tunnel is stopped; otherwise only this node's sync entry is
    // cleared.
    if (conn())
        return disconnectNode();
    m_vm.clearPeerSync(m_node.id);
    m_vm.stopSyncPollingIfIdle();
}

void NodeDetailModel::addACLUser() {
    const QString uid = trimBlanksTabs(m_newACLUid);
    if (uid.isEmpty())
        return;
    m_vm.addACLUser(uid);
    // Emptying the field also disables adding, and the setter raises changed() for both.
    setNewACLUid(QString());
}

void NodeDetailModel::removeACLUser(const QString &uid) { m_vm.removeACLUser(uid); }

void NodeDetailModel::accept() {
    // The request goes out before close(), as in the other closing actions below, because the
    // callback may end the page and m_node with it.
    m_vm.respondInvite(m_node, true);
    close();
}

void NodeDetailModel::decline() {
    m_vm.respondInvite(m_node, false);
    close();
}

void NodeDetailModel::approve() {
    m_vm.approveNode(m_node);
    close();
}

void NodeDetailModel::reject() {
    // Turning down a pending node deletes it, by the same call as deleteNode().
    m_vm.deleteNode(m_node.id);
    close();
}

void NodeDetailModel::toggleLock() {
    m_vm.toggleLock(m_node.id);
    close();
}

void NodeDetailModel::deleteNode() {
    m_vm.deleteNode(m_node.id);
    close();
}

void NodeDetailModel::dismissHostedError() {
    m_vm.bannerError.clear();
    m_vm.syncErrorMsg();
}

void NodeDetailModel::dismissVpnError() {
    // vpnError() reads only VPNMgr, but WireGuardMgr holds a message of its own, so both are
    // cleared.
    WireGuardMgr::shared().setErrorMsg(std::nullopt);
    m_vpnMgr.setErrorMsg(std::nullopt);
}

void NodeDetailModel::dismissSuccess() { m_vm.setSuccessMsg(std::nullopt); }

} // namespace tovi
