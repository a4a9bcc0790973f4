#pragma once

#include <QHashFunctions>
#include <QString>


namespace tovi {

// Who put the hosted-node view model's banner message there: the node, user
// and operation, so that a success of one node's operation clears only that
// operation's failure.
struct HostedErrorSource {
    enum class NodeOp { rename, delete_, lock, approve, respondInvite };
    enum class ACLOp { add, remove };
    enum class Kind { nodeOp, acl, connect, nodeList, other };

    Kind kind = Kind::other;
    int op = 0; // NodeOp or ACLOp
    qint64 nodeId = 0;
    QString uid;

    static HostedErrorSource nodeOperation(NodeOp o, qint64 node) { return {Kind::nodeOp, int(o), node, {}}; }
    static HostedErrorSource aclOperation(ACLOp o, qint64 node, QString user) {
        return {Kind::acl, int(o), node, std::move(user)};
    }
    static HostedErrorSource connectTo(qint64 node) { return {Kind::connect, 0, node, {}}; }
    static HostedErrorSource nodeList() { return {Kind::nodeList, 0, 0, {}}; }
    static HostedErrorSource other() { return {Kind::other, 0, 0, {}}; }

    // Only the fields the case carries count.
    bool operator==(const HostedErrorSource &o) const {
        if (kind != o.kind)
            return false;
        switch (kind) {
        case Kind::nodeOp:
            return op == o.op && nodeId == o.nodeId;
        case Kind::acl:
            return op == o.op && nodeId == o.nodeId && uid == o.uid;
        case Kind::connect:
            return nodeId == o.nodeId;
        default:
            return true;
        }
    }
};

inline size_t qHash(const HostedErrorSource &s, size_t seed = 0) noexcept {
    switch (s.kind) {
    case HostedErrorSource::Kind::nodeOp:
        return qHashMulti(seed, int(s.kind), s.op, s.nodeId);
    case HostedErrorSource::Kind::acl:
        return qHashMulti(seed, int(s.kind), s.op, s.nodeId, s.uid);
    case HostedErrorSource::Kind::connect:
        return qHashMulti(seed, int(s.kind), s.nodeId);
    default:
        return qHashMulti(seed, int(s.kind));
    }
}

} // namespace tovi
