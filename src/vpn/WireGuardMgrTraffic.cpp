/*
 * Asks running WireGuard tunnels for their byte counters and turns the replies into stored traffic
 * figures and a judgement on whether the server still answers. A poll sends one request to the
 * shared hosted tunnel for all its connected members, then one to the session of each other
 * connected profile. A request is opened with trafficRequests.begin and closed with end, and a
 * reply that end does not accept as current is dropped. Both kinds of reply lead to recordTraffic
 * and then noteServerReply, which can set a timer for one more poll.
 */
#include "vpn/WireGuardMgr.h"

#include "app/AppState.h"
#include "nodes/HostedWGConfig.h"
#include "platform/tunnel/WireGuardConfig.h"
#include "platform/vpn/VpnPreferences.h"
#include "storage/Events.h"
#include "storage/ProfileSecretStore.h"
#include "traffic/TrafficCounterRequest.h"
#include "traffic/TrafficPollingMgr.h"
#include "vpn/ProviderReplyDiagnostics.h"

#include <QPointer>
#include <algorithm>
#include <cmath>

namespace tovi {

using Gate = VPNProviderRequestGate;
using Provider = TrafficPollingMgr::Provider;

QByteArray WireGuardMgr::countersMessage() { return QByteArray(1, '\x01'); }
QByteArray WireGuardMgr::hostedRuntimeMessage() { return QByteArray(1, '\x02'); }

namespace {

// The PersistentKeepalive interval of each peer of an ordinary profile.
QList<int> peerKeepalives(const VPNProfile &profile) {
    // Key lines may be markers of secrets kept elsewhere; nothing here needs them.
    QStringList lines = profile.rawConfig.split(u'\n');
    // The test is on the trimmed start of the line and ignores case, so an indented "privatekey =
    // x" is dropped as well.
    lines.removeIf([](const QString &line) {
        const QString key = line.trimmed();
        return key.startsWith(QLatin1String("PrivateKey"), Qt::CaseInsensitive) ||
               key.startsWith(QLatin1String("PresharedKey"), Qt::CaseInsensitive);
    });
    // A configuration that does not parse gives an empty list. A peer without the setting counts
    // as 0, so two peers, one with 25 and one with none, give 25 and 0.
    const WireGuardConfig::Result parsed = WireGuardConfig::parse(lines.join(u'\n'));
    QList<int> out;
    if (parsed.config)
        for (const WireGuardPeer &p : parsed.config->peers)
            out.append(p.persistentKeepalive.value_or(0));
    return out;
}

// Null when the map lookup gave an empty handle, so callers can pass managers.value(id) directly
// and test one result.
VpnConnection *connectionOf(const WireGuardMgr::Manager &manager) { return manager ? manager->connection() : nullptr; }
} // namespace

// One registered poller serves every WireGuard profile, so a further call while it is registered
// changes nothing. The first poll is queued at once instead of waiting for the timer.
void WireGuardMgr::startTrafficPolling() {
    TrafficPollingMgr &poller = TrafficPollingMgr::shared();
    if (poller.pollers.contains(Provider::wireGuard))
        return;
    // The shared poller keeps this callback beyond the call, hence a guarded pointer and not a
    // plain this.
    QPointer<WireGuardMgr> self(this);
    const auto poll = [self] {
        if (!self)
            return;
        // Queued, so pollTraffic runs from the event loop and not inside whoever triggered the
        // poll.
        QMetaObject::invokeMethod(
            self.data(),
            [self] {
                if (self)
                    self->pollTraffic();
            },
            Qt::QueuedConnection);
    };
    poller.pollers.insert(Provider::wireGuard, poll);
    poll();
    poller.restartTimer();
}

// A single connected entry keeps the poller registered. One that is merely connecting does not.
void WireGuardMgr::stopTrafficPollingIfIdle() {
    for (VPNConnStatus s : std::as_const(statuses))
        if (s == VPNConnStatus::connected)
            return;
    TrafficPollingMgr &poller = TrafficPollingMgr::shared();
    poller.pollers.remove(Provider::wireGuard);
    poller.restartTimer();
    // Open requests are reported here, not ended: their handlers still call end when a reply
    // comes.
    trafficRequests.reportStillPending(Gate::Channel::traffic, Gate::StillPendingReason::pollStopped);
}

void WireGuardMgr::pollTraffic() {
    requestHostedRuntime();
    AppState &app = AppState::shared();
    TrafficPollingMgr &poller = TrafficPollingMgr::shared();
    // A snapshot: a reply handler never runs inside this loop, but the map
    // may change between polls.
    const QHash<QUuid, Manager> entries = managers;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const QUuid id = it.key();
        // The shared tunnel is left out because its figures belong to several members;
        // requestHostedRuntime splits them by peer.
        if (id == hostedSharedProfileId() || statuses.value(id, VPNConnStatus::invalid) != VPNConnStatus::connected)
            continue;
        VpnConnection *session = connectionOf(it.value());
        const std::optional<VPNConn> record = app.conn(id);
        if (!session || !record)
            continue;
        // Without a request from the gate the profile sits out this poll, and the others are still
        // asked.
        const auto request = trafficRequests.begin(Gate::Channel::traffic, session, id);
        if (!request)
            continue;
        // Session, send time and rate epoch are fixed before sending, so the reply is judged by
        // what held when it was asked for and not by what holds when it arrives.
        const TrafficCounterRequest sent =
            TrafficCounterRequest::begin(*record, Gate::monotonicSeconds(), poller.rateEpoch);
        QPointer<WireGuardMgr> self(this);
        try {
            session->sendProviderMessage(countersMessage(), [self, request = *request, id, sent,
                                                             profile = record->profile](std::optional<QByteArray> reply) {
                if (!self)
                    return;
                // Comes before any look at the content, so an empty reply closes its request too.
                // The connection is looked up afresh, because the tunnel may have been replaced
                // since sending.
                const bool current = self->trafficRequests.end(
                    request, reply ? Gate::Outcome::reply : Gate::Outcome::nilReply,
                    connectionOf(self->managers.value(id)));
                if (!current)
                    return;
                ProviderReplyDiagnostics &diag = ProviderReplyDiagnostics::shared();
                if (!reply) {
                    diag.logMissingOrUndecodable(ProviderReplyKind::wireGuardTraffic, std::nullopt);
                    return;
                }
                const auto counters = TrafficPollingMgr::parseBinaryCounters(*reply);
                if (!counters) {
                    diag.logMissingOrUndecodable(ProviderReplyKind::wireGuardTraffic, reply);
                    return;
                }
                self->recordTraffic(counters->received, counters->sent, id, sent.sessionId, counters->epoch,
                                    sent.rateEpoch, sent.sentAt);
                // The keepalives are passed as a function because they are needed only when a new
                // watch is created; other replies then cost no parsing of the configuration.
                self->noteServerReply(id, sent.sessionId,
                                      {counters->epoch, counters->received, counters->sent, sent.sentAt},
                                      [profile] { return peerKeepalives(profile); });
            });
        } catch (const std::exception &e) {
            // A send that throws is closed here, so the request does not stay open at the gate.
            // The loop goes on with the next profile.
            trafficRequests.end(*request, Gate::Outcome::thrown, connectionOf(managers.value(id)));
            ProviderReplyDiagnostics::shared().logRequestFailed(ProviderReplyKind::wireGuardTraffic, e);
        }
    }
}

// Members have no session of their own, so one request under the shared id stands for all that are
// connected.
void WireGuardMgr::requestHostedRuntime() {
    QList<VPNProfile> members;
    for (const VPNProfile &p : std::as_const(profiles))
        if (p.hostedNodeId && statuses.value(p.id, VPNConnStatus::invalid) == VPNConnStatus::connected)
            members.append(p);
    if (members.isEmpty())
        return;
    const QUuid sharedId = hostedSharedProfileId();
    VpnConnection *session = connectionOf(managers.value(sharedId));
    if (!session)
        return;
    AppState &app = AppState::shared();
    // The traffic record of each member as it is at sending. A member without one is missing from
    // the map, and parseHostedRuntime skips it.
    QHash<QUuid, QUuid> sessions;
    for (const VPNProfile &m : std::as_const(members))
        if (const auto record = app.conn(m.id); record && record->trafficRecord)
            sessions.insert(m.id, record->trafficRecord->id);
    const auto request = trafficRequests.begin(Gate::Channel::traffic, session, sharedId);
    if (!request)
        return;
    const std::optional<QUuid> rateEpoch = TrafficPollingMgr::shared().rateEpoch;
    const double sentAt = Gate::monotonicSeconds();
    QPointer<WireGuardMgr> self(this);
    try {
        session->sendProviderMessage(
            hostedRuntimeMessage(),
            [self, request = *request, members, sessions, rateEpoch, sentAt](std::optional<QByteArray> reply) {
                if (!self)
                    return;
                const bool current =
                    self->trafficRequests.end(request, reply ? Gate::Outcome::reply : Gate::Outcome::nilReply,
                                              connectionOf(self->managers.value(hostedSharedProfileId())));
                if (!current)
                    return;
                ProviderReplyDiagnostics &diag = ProviderReplyDiagnostics::shared();
                if (!reply) {
                    diag.logMissingOrUndecodable(ProviderReplyKind::hostedRuntime, std::nullopt);
                    return;
                }
                const auto text = TrafficPollingMgr::parseTextCounters(*reply);
                if (!text) {
                    diag.logMissingOrUndecodable(ProviderReplyKind::hostedRuntime, reply);
                    return;
                }
                self->parseHostedRuntime(text->text, members, sessions, text->epoch, rateEpoch, sentAt);
            });
    } catch (const std::exception &e) {
        trafficRequests.end(*request, Gate::Outcome::thrown, connectionOf(managers.value(sharedId)));
        ProviderReplyDiagnostics::shared().logRequestFailed(ProviderReplyKind::hostedRuntime, e);
    }
}

// Assigns the peers of one reply to members by public key. The configuration holds the key in
// base64 and the lookup uses hex, so "AQID" would be looked up as "010203".
void WireGuardMgr::parseHostedRuntime(const QString &runtime, const QList<VPNProfile> &members,
                                      const QHash<QUuid, QUuid> &sessions, const QUuid &counterEpoch,
                                      const std::optional<QUuid> &rateEpoch, double sentAt) {
    const auto peers = parseWireGuardPeers(runtime);
    for (const VPNProfile &m : members) {
        std::optional<QString> config = m.protocolType == VPNProtocol::openVPN
                                            ? ProfileSecretStore::resolveOpenVPNConfig(m)
                                            : ProfileSecretStore::resolveWireGuardConfig(m);
        // When no configuration can be resolved from the secret store, the text in the profile
        // itself is used.
        const auto parsed = parseHostedWGConfig(config.value_or(m.rawConfig));
        if (!parsed)
            continue;
        // A malformed key skips the member; a lenient decode could yield other bytes and look up
        // the wrong peer.
        const auto key = QByteArray::fromBase64Encoding(parsed->publicKey.toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
        if (!key)
            continue;
        const auto peer = peers.constFind(QString::fromLatin1(key.decoded.toHex()));
        const auto session = sessions.constFind(m.id);
        if (peer == peers.constEnd() || session == sessions.constEnd())
            continue;
        // All members share the epoch and send time of the single reply they were read from.
        recordTraffic(peer->received, peer->sent, m.id, *session, counterEpoch, rateEpoch, sentAt);
        noteServerReply(m.id, *session, {counterEpoch, peer->received, peer->sent, sentAt},
                        [keepalive = peer->keepalive] { return QList<int>{keepalive}; });
    }
}

void WireGuardMgr::noteServerReply(const QUuid &profileId, const QUuid &sessionId,
                                   const ServerReplyWatch::Sample &sample,
                                   const std::function<QList<int>()> &keepalives) {
    AppState &app = AppState::shared();
    // A reply for an earlier session says nothing about this one.
    const std::optional<VPNConn> record = app.conn(profileId);
    if (!record || !record->trafficRecord || record->trafficRecord->id != sessionId)
        return;
    // A watch holds for one session. When the session id differs, the old watch goes together with
    // its timer, and the new one reads the keepalives again.
    auto w = replyWatches.find(profileId);
    if (w == replyWatches.end() || w->session != sessionId) {
        dropReplyWatch(profileId);
        w = replyWatches.insert(profileId, ReplyWatch{sessionId, ServerReplyWatch(keepalives()), {}});
    }
    const ServerReplyWatch::Result result = w->rule.note(sample);
    if (result.lookAt) {
        // The look time is on the monotonic clock: due at 105, it waits 3 seconds when now is 102
        // and 0 when now is 107. Cancelling first keeps one timer per profile.
        Clock &clock = Clock::shared();
        w->due.cancel();
        // Looked at again when the wait is over, whatever the poll interval.
        w->due = clock.after(std::max(0.0, *result.lookAt - clock.monotonicSeconds()), [this] { pollTraffic(); },
                             this);
    } else if (!w->rule.waitingSince()) {
        // Nothing is being waited for, so the extra poll is not needed. While a wait goes on
        // without a new look time, the timer already set stays.
        w->due.cancel();
    }
    app.setConnNoReply(profileId, result.noReply);
}

// The entry holds the timer handle, so the timer is cancelled before the entry is erased.
void WireGuardMgr::dropReplyWatch(const QUuid &profileId) {
    if (auto it = replyWatches.find(profileId); it != replyWatches.end()) {
        it->due.cancel();
        replyWatches.erase(it);
    }
}

void WireGuardMgr::recordTraffic(quint64 received, quint64 sent, const QUuid &profileId, const QUuid &sessionId,
                                 const QUuid &counterEpoch, const std::optional<QUuid> &rateEpoch, double sentAt) {
    AppState &app = AppState::shared();
    std::optional<VPNConn> record = app.conn(profileId);
    if (!record)
        return;
    const double now = Gate::monotonicSeconds();
    // Without finite times no interval between request and reply can be worked out.
    if (!std::isfinite(now) || !std::isfinite(sentAt))
        return;
    TrafficPollingMgr &poller = TrafficPollingMgr::shared();
    const TrafficCounterRequest request{sessionId, sentAt, rateEpoch};
    const VPNTraffic before = record->traffic;
    // Works on the local copy of the connection; app state changes only through setConnTraffic
    // below. A refused sample ends here without a refresh.
    if (!request.record(*record, VPNTraffic{received, sent}, counterEpoch, now, poller.rateEpoch))
        return;
    const bool committed = record->traffic != before;
    if (committed)
        app.setConnTraffic(profileId, record->traffic);
    Events::trafficWriteBack(committed, poller.rateEpoch.has_value());
    poller.publishRefresh();
    // Read back after the write, so the map and the published value follow app state. A connection
    // that has gone meanwhile counts as zero traffic.
    const std::optional<VPNConn> now_ = app.conn(profileId);
    const VPNTraffic stored = now_ ? now_->traffic : VPNTraffic{};
    trafficByProfile.insert(profileId, stored);
    if (currProfile() && currProfile()->id == profileId && traffic() != stored)
        setTraffic(stored);
}

} // namespace tovi
