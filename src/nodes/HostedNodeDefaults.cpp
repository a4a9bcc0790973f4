/*
 * Keeps the set of node ids flagged for a peer sync in the user defaults, and wipes the per-node
 * hosted settings. The set has no copy in memory: each change reads the stored list, writes the
 * new one and then emits the change signal.
 */
#include "nodes/HostedNodeDefaults.h"

#include <algorithm>

#include "base/Shared.h"
#include "nodes/manage/HostedStoredRegistration.h"
#include "platform/UserDefaults.h"

namespace tovi {

// The closing dot ends the name: "tovi.hostedRegistration." does not match
// "tovi.hostedRegistrationPending." keys, so both are listed. A per-node key whose prefix is not
// here survives clearHostedNodeDefaults().
const QStringList HostedNodeDefaults::perNodePrefixes = {
    QStringLiteral("tovi.hostedRouteMode."),   QStringLiteral("tovi.hostedCustomPorts."),
    QStringLiteral("tovi.nodeActivity."),      QStringLiteral("tovi.hostedClientPk."),
    QStringLiteral("tovi.hostedRegistration."), QStringLiteral("tovi.hostedRegistrationPending."),
};

HostedNodeDefaults &HostedNodeDefaults::shared() {
    return SharedInstances::get<HostedNodeDefaults>([] { return std::make_unique<HostedNodeDefaults>(); });
}

QSet<qint64> HostedNodeDefaults::loadPeerSyncNeededNodeIds() {
    const auto list = UserDefaults::shared().list(peerSyncNeededKey);
    if (!list)
        return {};
    QSet<qint64> ids;
    for (const QVariant &v : *list) {
        // One entry of another type voids the whole list; no partial set is returned.
        if (v.typeId() != QMetaType::LongLong && v.typeId() != QMetaType::Int)
            return {};
        ids.insert(v.toLongLong());
    }
    return ids;
}

void HostedNodeDefaults::setPeerSyncNeeded(bool needed, qint64 nodeId) {
    if (nodeId < 1)
        return;
    QSet<qint64> ids = loadPeerSyncNeededNodeIds();
    // Already in the wanted state: nothing is written and no signal goes out.
    if (ids.contains(nodeId) == needed)
        return;
    if (needed)
        ids.insert(nodeId);
    else
        ids.remove(nodeId);
    if (ids.isEmpty()) {
        UserDefaults::shared().remove(peerSyncNeededKey);
    } else {
        // QSet has no fixed order; sorting makes equal sets store equal lists.
        QList<qint64> sorted(ids.cbegin(), ids.cend());
        std::sort(sorted.begin(), sorted.end());
        QVariantList list;
        for (qint64 id : sorted)
            list << QVariant(id);
        UserDefaults::shared().setValue(peerSyncNeededKey, list);
    }
    Q_EMIT hostedPeerSyncNeededDidChange();
}

void HostedNodeDefaults::clearPeerSyncNeeded() {
    if (loadPeerSyncNeededNodeIds().isEmpty())
        return;
    UserDefaults::shared().remove(peerSyncNeededKey);
    Q_EMIT hostedPeerSyncNeededDidChange();
}

void HostedNodeDefaults::clearHostedNodeDefaults() {
    UserDefaults &d = UserDefaults::shared();
    // The stored registrations' preshared keys live in the keychain blob.
    removeStoredRegistrationSecrets(d);
    // Runs after the secrets step, because this loop deletes the registration entries from the
    // same defaults.
    for (const QString &key : d.keys()) {
        for (const QString &prefix : perNodePrefixes) {
            if (key.startsWith(prefix)) {
                d.remove(key);
                break;
            }
        }
    }
    clearPeerSyncNeeded();
}

void clearHostedNodeDefaults() {
    HostedNodeDefaults::shared().clearHostedNodeDefaults();
}

} // namespace tovi
