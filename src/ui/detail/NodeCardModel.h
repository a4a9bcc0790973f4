#pragma once

#include "nodes/HostedNode.h"
#include "traffic/TrafficDisplay.h"
#include "vpn/VPNConn.h"

#include <QDateTime>
#include <QObject>
#include <functional>
#include <optional>

namespace tovi {

class AppState;
class HostedVM;

// The badge text and colour of a node's type.
enum class NodeTypeColor { red, orange, green, purple };
QString typeLabel(const QString &nodeType);
NodeTypeColor typeColor(const QString &nodeType);
// What the node views read about one node besides the node itself.
struct NodeState {
    std::optional<VPNConn> conn;
    bool hasSavedProfile = false;
    bool preparing = false;            // in preparingConnectNodeIds
    std::optional<bool> peerSynced;    // peerSyncStates' entry
    bool syncNeeded = false;           // in peerSyncNeededNodeIds
    bool sshOnly = false;
    QString routeLabel;

    bool connected() const;
    bool connecting() const;
    // A stop the tunnel service has not confirmed yet.
    bool disconnecting() const;
    // The node's peer waits for the node to apply it: the view model says
    // so, or the connection shows the shared tunnel's syncing step.
    bool isPeerSyncing() const;
    // A connect being prepared that will have to register or sync the peer.
    bool isPreparingSync() const { return preparing && (!hasSavedProfile || syncNeeded); }
    static NodeState read(qint64 nodeId, const HostedVM &vm, const AppState &appState);
};

// What one node row shows. Compared as a whole so a view can tell which
// parts changed.
struct NodeCardOutput {
    enum class Mark { none, invitation, shared };
    // The trailing control, first case that holds.
    enum class Control { invite, disconnect, syncing, connecting, disconnecting, preparing, none, add, connect };
    QString typeLabel;
    NodeTypeColor typeColor = NodeTypeColor::purple;
    QString idText;
    QString flag;
    QString name;
    bool connectedDot = false;
    Mark mark = Mark::none;
    bool pending = false;
    bool locked = false;
    std::optional<QString> onlineText; // none for an invitation
    bool onlineGreen = false;
    // status line
    bool showsStatusLine = false;
    bool showsRoute = false;
    bool routeSSH = false;
    QString routeLabel;
    std::optional<QString> location;
    bool trafficSeparator = false;
    QList<TrafficDisplay::Part> trafficParts;
    bool noReply = false; // the no-reply text stands in for the traffic
    bool durationSeparator = false;
    std::optional<QDateTime> connectedAt;
    Control control = Control::none;
    bool syncCancel = false; // the syncing control's Cancel

    bool operator==(const NodeCardOutput &) const = default;
};

// The logic of a node row: its output from the node, the hosted view model
// and the connection record, and its controls' actions. Follows both as
// they publish; signals only real changes.
class NodeCardModel : public QObject {
    Q_OBJECT
public:
    NodeCardModel(const HostedNode &node, HostedVM &vm, AppState &appState, QObject *parent = nullptr);

    const HostedNode &node() const { return m_node; }
    // A changed copy of the same node (a reloaded list): updates in place.
    void setNode(const HostedNode &node);
    const NodeCardOutput &output() const { return m_output; }
    void refresh();

    static NodeCardOutput compute(const HostedNode &node, const NodeState &in);

    void connectNode();
    void accept();
    void decline();
    void disconnectNode();
    void cancelSync();

    // Stops a node's tunnel: the shared connection control unless a test
    // puts a recorder here.
    std::function<void(const VPNProfile &)> disconnectHook;

Q_SIGNALS:
    void outputChanged(const tovi::NodeCardOutput &previous);

private:
    void routeChanged();
    void storageChanged();
    NodeState state() const;
    void apply(NodeCardOutput next);
    HostedNode m_node;
    HostedVM &m_vm;
    AppState &m_appState;
    // Read again only when their source publishes: the store and the route
    // settings are costly to consult for every traffic tick of every row.
    bool m_hasSavedProfile = false;
    bool m_sshOnly = false;
    QString m_routeLabel;
    NodeCardOutput m_output;
};

} // namespace tovi

Q_DECLARE_METATYPE(tovi::NodeCardOutput)
