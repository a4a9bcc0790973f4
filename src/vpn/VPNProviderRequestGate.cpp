/*
 * Allows one outstanding request per channel and transport, and decides whether a reply may still
 * be used. begin() refuses while the same transport has a request pending; otherwise it stores an
 * entry stamped with the channel's epoch. end() removes the entry and accepts the reply only if
 * transport and epoch still match. reportStillPending() renews the epoch, so earlier requests can
 * end but no longer count. Each step is told through onEvent.
 */
#include "vpn/VPNProviderRequestGate.h"

#include "base/Clock.h"
#include "platform/vpn/VpnPreferences.h"

#include <QHash>
#include <algorithm>

namespace tovi {

using Gate = VPNProviderRequestGate;

bool Gate::EventKind::operator==(const EventKind &o) const {
    if (type != o.type)
        return false;
    // Only the field that belongs to the type is compared; for the other types, outcome and reason
    // play no part.
    switch (type) {
    case Type::ended:
    case Type::lateEnd: return outcome == o.outcome;
    case Type::stillPending: return reason == o.reason;
    default: return true;
    }
}

QString rawValue(Gate::Channel c) {
    switch (c) {
    case Gate::Channel::progress: return QStringLiteral("progress");
    case Gate::Channel::internalState: return QStringLiteral("internalState");
    case Gate::Channel::route: return QStringLiteral("route");
    case Gate::Channel::traffic: return QStringLiteral("traffic");
    }
    return {};
}

QString rawValue(Gate::Outcome o) {
    switch (o) {
    case Gate::Outcome::reply: return QStringLiteral("reply");
    case Gate::Outcome::nilReply: return QStringLiteral("nilReply");
    case Gate::Outcome::thrown: return QStringLiteral("thrown");
    }
    return {};
}

QString rawValue(Gate::StillPendingReason r) {
    switch (r) {
    case Gate::StillPendingReason::pollStopped: return QStringLiteral("pollStopped");
    case Gate::StillPendingReason::scopeChanged: return QStringLiteral("scopeChanged");
    case Gate::StillPendingReason::transportReplaced: return QStringLiteral("transportReplaced");
    case Gate::StillPendingReason::longOutstanding: return QStringLiteral("longOutstanding");
    }
    return {};
}

double Gate::monotonicSeconds() { return Clock::shared().monotonicSeconds(); }

QString Gate::transportTag(const VpnConnection *transport) {
    // A short label for events. Two transports may share one, so matching is done on the pointer
    // instead.
    const quint32 low = quint32(qHash(quintptr(transport)) & 0xffffffffu);
    return QString::number(low, 16);
}

void Gate::emitFor(const Pending &p, EventKind kind, double now) const {
    if (!onEvent)
        return;
    onEvent(Event{kind, p.request.channel, p.request.id, p.transportTag, now - p.startedAt, p.transport});
}

void Gate::report(Pending &p, StillPendingReason reason, double now) const {
    // One bit per reason, so a request reports each reason once at most. A nonzero mask also makes
    // end() send lateEnd instead of ended.
    const unsigned bit = 1u << unsigned(reason);
    if (p.reported & bit)
        return;
    p.reported |= bit;
    emitFor(p, EventKind::stillPending(reason), now);
}

std::optional<Gate::Request> Gate::begin(Channel channel, VpnConnection *transport, const Slot &slot) {
    const double now = clock();
    std::vector<Pending> &list = m_pending[channel];

    // Entries whose transport is gone are reported before they are erased, since the event is
    // built from the entry.
    for (const Pending &p : list)
        if (!p.transport)
            emitFor(p, EventKind::transportDeallocated(), now);
    list.erase(std::remove_if(list.begin(), list.end(), [](const Pending &p) { return !p.transport; }), list.end());

    for (Pending &p : list) {
        if (p.transport.data() != transport)
            continue;
        // A request begun at 100 s is reported by a begin() at 160 s, not at 159 s. It is refused
        // either way: age alone never frees the place.
        if (now - p.startedAt >= 60.0)
            report(p, StillPendingReason::longOutstanding, now);
        return std::nullopt;
    }
    // Same slot, other transport: the session behind the configuration was
    // replaced. The old request stays pending until it ends or its session goes.
    for (Pending &p : list)
        if (p.slot == slot)
            report(p, StillPendingReason::transportReplaced, now);

    // The first request creates the channel's epoch; later ones share it until
    // reportStillPending() replaces it.
    auto epoch = epochs.find(channel);
    if (epoch == epochs.end())
        epoch = epochs.emplace(channel, QUuid::createUuid()).first;

    Pending entry;
    entry.transport = transport;
    entry.request = Request{QUuid::createUuid(), channel, epoch->second};
    entry.slot = slot;
    entry.startedAt = now;
    entry.transportTag = transportTag(transport);
    list.push_back(entry);
    emitFor(list.back(), EventKind::sent(), now);
    return entry.request;
}

bool Gate::end(const Request &request, Outcome outcome, VpnConnection *transport) {
    auto listIt = m_pending.find(request.channel);
    if (listIt == m_pending.end())
        return false;
    std::vector<Pending> &list = listIt->second;
    auto it = std::find_if(list.begin(), list.end(), [&](const Pending &p) { return p.request == request; });
    if (it == list.end())
        return false;
    // Copied because erasing destroys the entry. The event goes out after removal, so a handler no
    // longer finds the request in pendingCount().
    const Pending entry = *it;
    list.erase(it);

    emitFor(entry, entry.reported == 0 ? EventKind::ended(outcome) : EventKind::lateEnd(outcome), clock());
    // The entry is already removed, so even a rejected reply lets the next begin() on that
    // transport through.
    if (!entry.transport || !transport || entry.transport.data() != transport)
        return false;
    auto epoch = epochs.find(request.channel);
    return epoch != epochs.end() && epoch->second == request.epoch;
}

void Gate::reportStillPending(Channel channel, StillPendingReason reason) {
    // Renewed even with nothing pending. A request sent before this call and answered after it
    // makes end() return false.
    epochs[channel] = QUuid::createUuid();
    auto listIt = m_pending.find(channel);
    if (listIt == m_pending.end())
        return;
    const double now = clock();
    // Reported entries stay in the list and keep blocking begin() on their transport until they
    // end.
    for (Pending &p : listIt->second)
        if (p.transport)
            report(p, reason, now);
}

int Gate::pendingCount(Channel channel) const {
    // Entries whose transport is gone still count until the next begin() on the channel drops
    // them.
    auto it = m_pending.find(channel);
    return it == m_pending.end() ? 0 : int(it->second.size());
}

} // namespace tovi
