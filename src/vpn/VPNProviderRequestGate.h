#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace tovi {

class VpnConnection;

// Bookkeeping of polled provider messages (progress, state, routes, counters):
// - at most one request per transport and channel is outstanding; a poll tick
//   that finds its previous request unanswered sends nothing;
// - each request carries its channel's epoch; stopping a poller or changing
//   the scope starts a new epoch, and a reply under an old epoch, or through
//   another transport than the one now in use, is not current;
// - requests that stay unanswered are reported once per reason, and a reply
//   that finally comes for one of them is a late end. Events go to onEvent.
// The transport is the tunnel's VpnConnection, held weakly. A value type,
// kept inside its (main-thread) owner.
class VPNProviderRequestGate {
public:
    enum class Channel { progress, internalState, route, traffic };
    static constexpr std::array<Channel, 4> allChannels{Channel::progress, Channel::internalState, Channel::route,
                                                        Channel::traffic};
    enum class Outcome { reply, nilReply, thrown };
    enum class StillPendingReason { pollStopped, scopeChanged, transportReplaced, longOutstanding };

    // Who a request is for: "openVPN", a WireGuard profile id, or the hosted
    // shared configuration's id.
    using Slot = std::variant<QString, QUuid>;

    struct EventKind {
        enum class Type { ended, stillPending, lateEnd, sent, transportDeallocated };
        Type type = Type::sent;
        Outcome outcome = Outcome::reply;                               // ended, lateEnd
        StillPendingReason reason = StillPendingReason::pollStopped;    // stillPending

        static EventKind ended(Outcome o) { return {Type::ended, o, {}}; }
        static EventKind stillPending(StillPendingReason r) { return {Type::stillPending, {}, r}; }
        static EventKind lateEnd(Outcome o) { return {Type::lateEnd, o, {}}; }
        static EventKind sent() { return {Type::sent, {}, {}}; }
        static EventKind transportDeallocated() { return {Type::transportDeallocated, {}, {}}; }
        bool operator==(const EventKind &o) const;
    };

    struct Request {
        QUuid id;
        Channel channel = Channel::traffic;
        QUuid epoch;
        bool operator==(const Request &) const = default;
    };

    struct Event {
        EventKind kind;
        Channel channel = Channel::traffic;
        QUuid requestID;
        QString transportTag;
        double age = 0; // seconds since the request began
        QPointer<VpnConnection> transport;
    };

    // Seconds on the process's monotonic clock (Clock::monotonicSeconds()),
    // shared with the diagnostics and the traffic records.
    static double monotonicSeconds();
    // The transport's name in logs: low 32 bits of the hash of its address,
    // lower-case hexadecimal.
    static QString transportTag(const VpnConnection *transport);

    // A new request, or nullopt when `transport` already has one outstanding
    // on `channel` (then send nothing this tick).
    std::optional<Request> begin(Channel channel, VpnConnection *transport, const Slot &slot);
    // Ends a request. True only when the reply may be used: the request was
    // pending, `transport` (the one now in use; null when gone) is the one it
    // was sent through, and its epoch is still the channel's.
    bool end(const Request &request, Outcome outcome, VpnConnection *transport);
    // New epoch for the channel; its live requests are reported once per reason.
    void reportStillPending(Channel channel, StillPendingReason reason);

    std::map<Channel, QUuid> epochs;
    std::function<double()> clock = &VPNProviderRequestGate::monotonicSeconds;
    std::function<void(const Event &)> onEvent;

    // Outstanding requests of a channel, oldest first (for tests and logs).
    int pendingCount(Channel channel) const;

private:
    struct Pending {
        QPointer<VpnConnection> transport;
        Request request;
        Slot slot;
        double startedAt = 0;
        QString transportTag;
        unsigned reported = 0; // bit per StillPendingReason already reported
    };
    void emitFor(const Pending &p, EventKind kind, double now) const;
    void report(Pending &p, StillPendingReason reason, double now) const;

    std::map<Channel, std::vector<Pending>> m_pending;
};

QString rawValue(VPNProviderRequestGate::Channel c);
QString rawValue(VPNProviderRequestGate::Outcome o);
QString rawValue(VPNProviderRequestGate::StillPendingReason r);

// A request gate bound to one tunnel configuration (the OpenVPN manager's).
// Binding it to another profile or another manager object makes every
// outstanding request stale, reported as scopeChanged on all four channels.
template <class Manager>
class VPNProviderRequestScope {
public:
    VPNProviderRequestGate gate;

    const std::optional<QUuid> &profileID() const { return m_profileID; }
    void setProfileID(const std::optional<QUuid> &id) {
        if (id == m_profileID)
            return;
        m_profileID = id;
        scopeChanged();
    }
    const std::shared_ptr<Manager> &manager() const { return m_manager; }
    // Compared by identity.
    void setManager(std::shared_ptr<Manager> m) {
        if (m.get() == m_manager.get())
            return;
        m_manager = std::move(m);
        scopeChanged();
    }

private:
    void scopeChanged() {
        for (VPNProviderRequestGate::Channel c : VPNProviderRequestGate::allChannels)
            gate.reportStillPending(c, VPNProviderRequestGate::StillPendingReason::scopeChanged);
    }
    std::optional<QUuid> m_profileID;
    std::shared_ptr<Manager> m_manager;
};

} // namespace tovi
