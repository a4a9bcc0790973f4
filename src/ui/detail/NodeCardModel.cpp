/*
 * Turns a hosted node and what is known of its tunnel into one comparable value, NodeCardOutput,
 * for a list row to draw. Signals from AppState and HostedVM lead to refresh(), which gathers a
 * NodeState, runs the static compute() and hands the result to apply(), where an equal value ends
 * without a signal. The saved-profile, SSH-only and route label answers are kept between refreshes
 * and reread through storageChanged() and routeChanged(). The row's actions go to HostedVM or the
 * tunnel control and leave the output alone; it follows when those publish.
 */
#include "ui/detail/NodeCardModel.h"

#include "app/AppState.h"
#include "nodes/HostedClientConfig.h"
#include "nodes/manage/HostedVM.h"
#include "vpn/VPNMgr.h"
#include "vpn/WireGuardMgr.h"

#include <QCoreApplication>

namespace tovi {

// The match is exact and case-sensitive, and any other type, an empty one included, falls through
// to "Private". typeColor() tests the same three values, so a new type needs a case in both.
QString typeLabel(const QString &nodeType) {
    if (nodeType == QLatin1String("vip2"))
        return QStringLiteral("VIP2");
    if (nodeType == QLatin1String("vip"))
        return QStringLiteral("VIP");
    if (nodeType == QLatin1String("public"))
        return QStringLiteral("Pub");
    return QStringLiteral("Private");
}

NodeTypeColor typeColor(const QString &nodeType) {
    if (nodeType == QLatin1String("vip2"))
        return NodeTypeColor::red;
    if (nodeType == QLatin1String("vip"))
        return NodeTypeColor::orange;
    if (nodeType == QLatin1String("public"))
        return NodeTypeColor::green;
    return NodeTypeColor::purple;
}

bool NodeState::connected() const { return conn && conn->status.is(VPNStatus::Kind::connected); }
bool NodeState::connecting() const { return conn && conn->status.is(VPNStatus::Kind::connecting); }
bool NodeState::disconnecting() const { return conn && conn->status.is(VPNStatus::Kind::disconnecting); }

bool NodeState::isPeerSyncing() const {
    // peerSynced has three states. An optional equals false only when it holds false, so a node
    // with no entry does not count as syncing here.
    if (peerSynced == false)
        return true;
    return conn && conn->progressMsgs.contains(WireGuardMgr::hostedSyncingText());
}

// Asks the sources for every field on each call, while NodeCardModel::state() takes three of them
// from its members. A field added to NodeState has to be filled in both places.
NodeState NodeState::read(qint64 nodeId, const HostedVM &vm, const AppState &appState) {
    NodeState s;
    s.conn = appState.conn(nodeId);
    s.hasSavedProfile = vm.hasSavedProfile(nodeId);
    s.preparing = vm.preparingConnectNodeIds().contains(nodeId);
    const auto it = vm.peerSyncStates().constFind(nodeId);
    if (it != vm.peerSyncStates().constEnd())
        s.peerSynced = it.value();
    s.syncNeeded = vm.peerSyncNeededNodeIds().contains(nodeId);
    s.sshOnly = isHostedSSHOnly(nodeId);
    s.routeLabel = HostedVM::routeLabel(nodeId);
    return s;
}

NodeCardModel::NodeCardModel(const HostedNode &node, HostedVM &vm, AppState &appState, QObject *parent)
    : QObject(parent), m_node(node), m_vm(vm), m_appState(appState) {
    // The three kept answers must be set before compute(), because state() reads them from the
    // members. The first output is stored directly, without outputChanged().
    m_hasSavedProfile = m_vm.hasSavedProfile(m_node.id);
    m_sshOnly = isHostedSSHOnly(m_node.id);
    m_routeLabel = HostedVM::routeLabel(m_node.id);
    m_output = compute(m_node, state());
    connect(&appState, &AppState::connsChanged, this, &NodeCardModel::refresh);
    connect(&appState, &AppState::uidChanged, this, &NodeCardModel::refresh);
    connect(&vm, &HostedVM::preparingConnectNodeIdsChanged, this, &NodeCardModel::refresh);
    connect(&vm, &HostedVM::peerSyncStatesChanged, this, &NodeCardModel::refresh);
    connect(&vm, &HostedVM::peerSyncNeededNodeIdsChanged, this, &NodeCardModel::refresh);
    connect(&vm, &HostedVM::routeModeRevChanged, this, &NodeCardModel::routeChanged);
    connect(&vm, &HostedVM::profileStorageRevChanged, this, &NodeCardModel::storageChanged);
}

NodeState NodeCardModel::state() const {
    NodeState s;
    s.conn = m_appState.conn(m_node.id);
    s.hasSavedProfile = m_hasSavedProfile;
    s.preparing = m_vm.preparingConnectNodeIds().contains(m_node.id);
    const auto it = m_vm.peerSyncStates().constFind(m_node.id);
    if (it != m_vm.peerSyncStates().constEnd())
        s.peerSynced = it.value();
    s.syncNeeded = m_vm.peerSyncNeededNodeIds().contains(m_node.id);
    s.sshOnly = m_sshOnly;
    s.routeLabel = m_routeLabel;
    return s;
}

// Works from its arguments alone and reads no member, so a given node and NodeState can be checked
// without a model.
NodeCardOutput NodeCardModel::compute(const HostedNode &node, const NodeState &in) {
    NodeCardOutput o;
    const bool official = node.isOfficial();
    const std::optional<VPNConn> &conn = in.conn;
    const bool connected = conn && conn->status.is(VPNStatus::Kind::connected);
    o.typeLabel = typeLabel(node.nodeType);
    o.typeColor = typeColor(node.nodeType);
    o.idText = QString::number(node.id);
    o.flag = node.flagEmoji();
    o.name = node.name;
    o.connectedDot = connected;
    o.mark = node.isInvite           ? NodeCardOutput::Mark::invitation
             : node.isSharedByOthers() ? NodeCardOutput::Mark::shared
                                       : NodeCardOutput::Mark::none;
    o.pending = node.status == QLatin1String("pending");
    o.locked = node.status == QLatin1String("locked");
    const bool online = node.online == QLatin1String("online");
    if (!node.isInvite) {
        // A value other than "online" or "offline" is shown as it came, but only "online" turns
        // green and lets the control offer add or connect.
        o.onlineText = online                                    ? QStringLiteral("On")
                       : node.online == QLatin1String("offline") ? QStringLiteral("Off")
                                                                 : node.online;
        o.onlineGreen = online;
    }
    // An official node gets a status line only while connected, and then without route or
    // location. An invitation gets none at all.
    o.showsStatusLine = !node.isInvite && (!official || connected);
    if (o.showsStatusLine) {
        o.showsRoute = !official;
        if (o.showsRoute) {
            o.routeSSH = in.sshOnly;
            o.routeLabel = in.routeLabel;
        }
        if (!official && node.geoCC && !node.geoCC->isEmpty())
            o.location = QCoreApplication::translate("NodeCardV", "%1 %2")
                             .arg(node.geoCC->toUpper(), node.geoCity.value_or(QString()));
        if (connected) {
            o.noReply = conn->noReply;
            if (!o.noReply)
                o.trafficParts = TrafficDisplay::byteParts(conn->traffic.bytesIn, conn->traffic.bytesOut);
            // The no-reply text takes the traffic's place, so it counts as traffic for the
            // separators even at zero bytes.
            const bool hasTraffic = o.noReply || conn->traffic.bytesIn != 0 || conn->traffic.bytesOut != 0;
            o.trafficSeparator = !official && hasTraffic;
            o.connectedAt = conn->connectedAt;
            // The duration needs a separator only if something stands before it. On an official
            // node with 0 bytes in and out it comes first and gets none; with 10 bytes in, the
            // traffic precedes it and it gets one.
            o.durationSeparator = o.connectedAt && (!official || hasTraffic);
        }
    }
    using C = NodeCardOutput::Control;
    const bool peerSyncing = in.isPeerSyncing();
    // The order decides. A connected node offers disconnect even if its peer still syncs, and
    // steps under way come before the online check, so a node that goes offline while connecting
    // keeps its connecting control.
    if (node.isInvite)
        o.control = C::invite;
    else if (connected)
        o.control = C::disconnect;
    else if (peerSyncing || in.isPreparingSync()) {
        o.control = C::syncing;
        // Cancel is offered only for a sync already waiting on the peer. A connect still being
        // prepared without a saved profile shows syncing too, but with syncCancel false.
        o.syncCancel = peerSyncing;
    } else if (conn && conn->status.is(VPNStatus::Kind::connecting))
        o.control = C::connecting;
    else if (in.disconnecting())
        o.control = C::disconnecting;
    else if (in.preparing)
        o.control = C::preparing;
    else if (!online || o.locked)
        o.control = C::none;
    else if (!in.hasSavedProfile || in.syncNeeded)
        o.control = C::add;
    else
        o.control = C::connect;
    return o;
}

void NodeCardModel::setNode(const HostedNode &node) {
    if (node == m_node)
        return;
    // The kept profile and route answers belong to the node's id and are not reread here, so the
    // new copy must have the same id.
    m_node = node;
    refresh();
}

void NodeCardModel::refresh() { apply(compute(m_node, state())); }

void NodeCardModel::routeChanged() {
    m_sshOnly = isHostedSSHOnly(m_node.id);
    m_routeLabel = HostedVM::routeLabel(m_node.id);
    refresh();
}

void NodeCardModel::storageChanged() {
    m_hasSavedProfile = m_vm.hasSavedProfile(m_node.id);
    refresh();
}

void NodeCardModel::apply(NodeCardOutput next) {
    if (next == m_output)
        return;
    // m_output is replaced before the signal, so a slot sees the new value in output() and the old
    // one in its argument.
    NodeCardOutput previous = std::exchange(m_output, std::move(next));
    Q_EMIT outputChanged(previous);
}

void NodeCardModel::connectNode() { m_vm.connectNode(m_node); }
void NodeCardModel::accept() { m_vm.respondInvite(m_node, true); }
void NodeCardModel::decline() { m_vm.respondInvite(m_node, false); }

void NodeCardModel::disconnectNode() {
    // The connection is held as a local copy, so the profile stays valid while the stop changes
    // the connection records.
    const std::optional<VPNConn> conn = m_appState.conn(m_node.id);
    if (!conn)
        return;
    if (disconnectHook)
        disconnectHook(conn->profile);
    else
        VPNMgr::shared().disconnect(conn->profile);
}

void NodeCardModel::cancelSync() {
    // Once a connection record exists, cancelling means stopping that tunnel. Without one there is
    // only the sync entry to clear, and polling is then asked to stop if nothing else needs it.
    if (m_appState.conn(m_node.id))
        return disconnectNode();
    m_vm.clearPeerSync(m_node.id);
    m_vm.stopSyncPollingIfIdle();
}

} // namespace tovi
