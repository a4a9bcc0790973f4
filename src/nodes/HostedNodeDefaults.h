#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

namespace tovi {

// Per-node user defaults of the hosted feature and the persistent set of node
// ids that still wait for their peer sync.
class HostedNodeDefaults : public QObject {
    Q_OBJECT
public:
    static HostedNodeDefaults &shared();

    static inline const QString peerSyncNeededKey = QStringLiteral("tovi.hostedPeerSyncNeededNodeIds");
    static const QStringList perNodePrefixes;

    static QSet<qint64> loadPeerSyncNeededNodeIds();
    // Marks or unmarks one node id (ids below 1 are ignored); writes and
    // announces only a real change.
    void setPeerSyncNeeded(bool needed, qint64 nodeId);
    void clearPeerSyncNeeded();
    void clearHostedNodeDefaults();

Q_SIGNALS:
    // The peer-sync-needed set changed.
    void hostedPeerSyncNeededDidChange();
};

// Removes every per-node hosted default and empties the peer-sync-needed set.
void clearHostedNodeDefaults();

} // namespace tovi
