/*
 * Tracks which nodes still need a sync and lets one owner at a time work through them. An intent
 * is opened per node, an owner claims the state and starts a round, and makeRequest() ties a
 * request to both owner and intent. When the answer arrives, takePending() must come before
 * consume(), and finish() then drops the intent. Ids are compared at each step, so an answer that
 * outlived its owner or intent is turned away.
 */
#include "nodes/manage/HostedSyncState.h"

namespace tovi {

QUuid HostedSyncState::beginIntent(qint64 nodeId, std::optional<QSet<QUuid>> baseline) {
    if (intents.isEmpty()) {
        // The round count covers a continuous stretch of open intents; with none open, counting
        // starts afresh.
        rounds = 0;
    } else if (auto it = intents.find(nodeId); it != intents.end() && !it->consuming) {
        // Joining an open intent without a baseline keeps the one it already has.
        if (baseline)
            it->baseline = std::move(baseline);
        return it->id;
    }
    // An intent already being consumed is replaced, not joined.
    Intent intent;
    intent.baseline = std::move(baseline);
    intents.insert(nodeId, intent);
    return intent.id;
}

QHash<qint64, QUuid> HostedSyncState::unconsumedIntentIds() const {
    QHash<qint64, QUuid> out;
    for (auto it = intents.cbegin(); it != intents.cend(); ++it)
        if (!it->consuming)
            out.insert(it.key(), it->id);
    return out;
}

bool HostedSyncState::isCurrentIntent(const QUuid &intent, qint64 nodeId) const {
    const auto it = intents.constFind(nodeId);
    return it != intents.cend() && it->id == intent && !it->consuming;
}

std::optional<QUuid> HostedSyncState::claimOwner() {
    if (owner)
        return std::nullopt;
    owner = QUuid::createUuid();
    return owner;
}

bool HostedSyncState::releaseOwner(const QUuid &token) {
    // With no owner set, the comparison fails for every token.
    if (owner != token)
        return false;
    owner.reset();
    return true;
}

// With a limit of 3, three rounds start and the fourth is refused, until the intents run out and
// reset the count.
bool HostedSyncState::startRound(const QUuid &token, int limit) {
    if (owner != token || pending || rounds >= limit)
        return false;
    ++rounds;
    return true;
}

std::optional<HostedSyncState::Request> HostedSyncState::makeRequest(qint64 nodeId, const QUuid &token) {
    // One request may be outstanding at a time, even across different nodes.
    if (owner != token || pending)
        return std::nullopt;
    const auto it = intents.constFind(nodeId);
    if (it == intents.cend() || it->consuming)
        return std::nullopt;
    pending = Request{QUuid::createUuid(), nodeId, token, it->id};
    return pending;
}

bool HostedSyncState::isValid(const Request &request) const {
    if (owner != request.owner)
        return false;
    const auto it = intents.constFind(request.nodeId);
    return it != intents.cend() && it->id == request.intent;
}

bool HostedSyncState::takePending(const Request &request) {
    if (pending != request)
        return false;
    // Cleared before the validity check, so a stale answer still frees the slot for the next
    // request.
    pending.reset();
    return isValid(request);
}

std::optional<QSet<QUuid>> HostedSyncState::consume(const Request &request) {
    if (pending || !isValid(request))
        return std::nullopt;
    auto it = intents.find(request.nodeId);
    if (it == intents.end() || it->consuming)
        return std::nullopt;
    it->consuming = true;
    // A missing baseline becomes an empty set, so an empty optional from this method always means
    // refusal.
    QSet<QUuid> baseline = it->baseline.value_or(QSet<QUuid>());
    it->baseline.reset();
    return baseline;
}

void HostedSyncState::finish(const Request &request) {
    const auto it = intents.constFind(request.nodeId);
    // Only the consumed intent this request was made for is removed; one opened for the node since
    // then stays.
    if (it == intents.cend() || it->id != request.intent || !it->consuming)
        return;
    removeIntent(request.nodeId);
}

void HostedSyncState::removeIntent(qint64 nodeId) {
    intents.remove(nodeId);
    if (intents.isEmpty())
        rounds = 0;
}

} // namespace tovi
