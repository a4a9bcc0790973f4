#pragma once

#include <QHash>
#include <QSet>
#include <QUuid>
#include <optional>

namespace tovi {

// Bookkeeping of the nodes that wait until they have applied this device's
// peer: one intent per node, one owner token for the polling task, at most
// one request in flight for all nodes, and one round counter they share.
// A plain value without I/O; the node view model changes it on the main thread.
struct HostedSyncState {
    struct Intent {
        QUuid id = QUuid::createUuid();
        // Profiles active when the wait began; none when begun without one.
        std::optional<QSet<QUuid>> baseline;
        // The synced answer was taken; the intent only waits to be removed.
        bool consuming = false;
    };
    struct Request {
        QUuid id;
        qint64 nodeId = 0;
        QUuid owner;
        QUuid intent;
        bool operator==(const Request &) const = default;
    };

    QHash<qint64, Intent> intents;
    std::optional<QUuid> owner;
    std::optional<Request> pending;
    int rounds = 0;

    // The node's open intent (its baseline replaced when one is given), or a
    // new one; the first intent of an empty table restarts the rounds.
    QUuid beginIntent(qint64 nodeId, std::optional<QSet<QUuid>> baseline);
    QHash<qint64, QUuid> unconsumedIntentIds() const;
    bool isCurrentIntent(const QUuid &intent, qint64 nodeId) const;

    // A new token, or none while another owner holds the polling.
    std::optional<QUuid> claimOwner();
    bool isOwner(const QUuid &token) const { return owner == token; }
    bool releaseOwner(const QUuid &token);
    // Counts a round for the owner while nothing is pending and below `limit`.
    bool startRound(const QUuid &token, int limit);

    bool hasPending() const { return pending.has_value(); }
    std::optional<Request> makeRequest(qint64 nodeId, const QUuid &token);
    // Made by the owner for the node's intent as it stands (consumed or not).
    bool isValid(const Request &request) const;
    // Clears the pending request when it is this one; then whether it is valid.
    bool takePending(const Request &request);
    // Marks the intent consumed and hands out its baseline (empty when it
    // had none); none when the answer may not be taken.
    std::optional<QSet<QUuid>> consume(const Request &request);
    // Removes the request's intent once consumed.
    void finish(const Request &request);

    // Drops one node's intent, restarting the rounds when none is left.
    void removeIntent(qint64 nodeId);
};

} // namespace tovi
