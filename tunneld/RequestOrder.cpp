/*
 * Decides, by when each request was sent rather than when it is read, which of a user's starts,
 * On-Demand switch-ons, stops and saves still count. A request goes through enlist, which refuses
 * it or puts its ticket in m_waiting, and then admit, which takes it out as it is carried out; a
 * stop, a save or the deadline timer ends it through cancel instead. Runs and queued starts are
 * noted in m_entries, which stop reads to tell its caller what to end. No lock guards these two
 * containers, so calls and timer callbacks must not overlap.
 */
#include "RequestOrder.h"

#include "platform/tunnel/TunnelProtocol.h"

#include <algorithm>

namespace tovi::tunneld {

namespace {
// The prefixes keep configuration ids and profiles apart, as both are keys of the one map.
QString byConfig(const QString &id) { return QStringLiteral("c:") + id; }
QString byProfile(const QUuid &profile) { return QStringLiteral("p:") + profile.toString(QUuid::WithoutBraces); }

// Sent later, as read by a request taken up after both.
bool sentLater(const SentKey &a, const SentKey &b) {
    return a.sentMs > b.sentMs || (a.sentMs == b.sentMs && a.serial > b.serial);
}
} // namespace

// Sorts the new key with the two kept and picks again. With 100 from connection 1 and 90 from
// connection 2 kept, adding 120 from connection 2 leaves 120 as latest and 100 as latestElsewhere;
// 90 is dropped.
void RequestOrder::Keys::add(const SentKey &key) {
    std::vector<SentKey> all{key};
    for (const std::optional<SentKey> &k : {latest, latestElsewhere})
        if (k)
            all.push_back(*k);
    std::sort(all.begin(), all.end(), sentLater);
    latest = all.front();
    latestElsewhere.reset();
    // Connection 0 counts as another connection even beside a second 0, so two such keys are both
    // kept.
    for (size_t i = 1; i < all.size(); ++i)
        if (all[i].connection == 0 || all[i].connection != latest->connection) {
            latestElsewhere = all[i];
            break;
        }
}

bool RequestOrder::Keys::anyAfter(const SentKey &key) const {
    return (latest && key.before(*latest)) || (latestElsewhere && key.before(*latestElsewhere));
}

// True when no key is held, so a stop ends a run for which none was noted.
bool RequestOrder::Keys::allBefore(const SentKey &key) const {
    return (!latest || latest->before(key)) && (!latestElsewhere || latestElsewhere->before(key));
}

// Timer callbacks hold a bare pointer to this object. Tickets no longer in m_waiting had their
// timer cancelled by admit or cancel, so those left are the ones to silence.
RequestOrder::~RequestOrder() {
    // The tickets may outlive the book in a permission answer's closure.
    for (const TicketPtr &t : std::as_const(m_waiting))
        t->m_deadline.cancel();
}

QList<RequestOrder::Key> RequestOrder::keysOf(const OrderSubject &subject) {
    QList<Key> keys;
    if (!subject.configId.isEmpty())
        keys.append({subject.uid, byConfig(subject.configId)});
    if (!subject.profile.isNull())
        keys.append({subject.uid, byProfile(subject.profile)});
    return keys;
}

// Empty ids and null profiles match nothing; otherwise two requests that each lack one would pass
// for the same subject.
bool RequestOrder::sameSubject(const OrderSubject &a, const OrderSubject &b) {
    return a.uid == b.uid && ((!a.configId.isEmpty() && a.configId == b.configId) ||
                              (!a.profile.isNull() && a.profile == b.profile));
}

RequestOrder::Entry *RequestOrder::find(uid_t uid, const QString &configId) {
    const auto it = m_entries.find({uid, byConfig(configId)});
    return it == m_entries.end() ? nullptr : &it->second;
}

const RequestOrder::Entry *RequestOrder::find(uid_t uid, const QString &configId) const {
    const auto it = m_entries.find({uid, byConfig(configId)});
    return it == m_entries.end() ? nullptr : &it->second;
}

bool RequestOrder::stoppedAfter(const OrderSubject &subject, const SentKey &key, bool onDemandOff) const {
    for (const Key &k : keysOf(subject))
        if (const auto it = m_entries.find(k); it != m_entries.end())
            if ((onDemandOff ? it->second.onDemandStops : it->second.stops).anyAfter(key))
                return true;
    return false;
}

RequestOrder::TicketPtr RequestOrder::enlist(const OrderSubject &subject, Kind kind, const SentKey &key, Cancel cancel,
                                             std::optional<qint64> deadline) {
    auto ticket = std::make_shared<Ticket>();
    ticket->m_subject = subject;
    ticket->m_kind = kind;
    ticket->m_key = key;
    ticket->m_cancel = std::move(cancel);
    // A stop read while it was on a worker, or while another connection's
    // request before it was, came first: never even put to polkit.
    if (stoppedAfter(subject, key, kind == Kind::onDemandOn)) {
        // Needs m_cancel set already, since the refusal is answered through it before enlist
        // returns.
        this->cancel(ticket, Overtaken::byStop);
        return ticket;
    }
    // A save that needed no permission may have been carried out meanwhile:
    // the later one stands.
    if (kind == Kind::onDemandOn && !subject.configId.isEmpty())
        if (const Entry *e = find(subject.uid, subject.configId); e && key.before(e->savedBy)) {
            this->cancel(ticket, Overtaken::bySave);
            return ticket;
        }
    m_waiting.append(ticket);
    if (deadline) {
        // A deadline already past gives 0, not a negative delay: 5000 read at 3500 leaves 1.5 s,
        // read at 6000 leaves 0.
        const double left = std::max(0.0, double(*deadline - tunnelproto::bootClockMs()) / 1000.0);
        // Weak, so that the timer does not keep alive a ticket its holders have dropped.
        std::weak_ptr<Ticket> weak = ticket;
        ticket->m_deadline = Clock::shared().after(left, [this, weak] {
            if (const TicketPtr t = weak.lock(); t && !t->m_cancelled)
                this->cancel(t, Overtaken::late);
        });
    }
    return ticket;
}

bool RequestOrder::admit(const TicketPtr &ticket) {
    if (!ticket)
        return true;
    if (ticket->m_cancelled)
        return false;
    ticket->m_deadline.cancel();
    // Decided: nothing withdraws its question any more.
    ticket->m_withdraw = nullptr;
    // Once out of the list, the ticket is beyond the reach of later stops and saves; from here on
    // the run's own keys decide.
    m_waiting.removeOne(ticket);
    return true;
}

// The flag is set and the ticket delisted before either callback runs, and each callback is moved
// out before its call, so one that calls back in cannot trigger it twice.
void RequestOrder::cancel(const TicketPtr &ticket, Overtaken why) {
    ticket->m_cancelled = true;
    ticket->m_deadline.cancel();
    m_waiting.removeOne(ticket);
    if (auto withdraw = std::exchange(ticket->m_withdraw, nullptr))
        withdraw();
    if (auto answer = std::exchange(ticket->m_cancel, nullptr))
        answer(why);
}

RequestOrder::StopOutcome RequestOrder::stop(const OrderSubject &subject, const SentKey &stop, bool onDemandOff) {
    const double now = Clock::shared().monotonicSeconds();
    for (const Key &k : keysOf(subject)) {
        Entry &e = m_entries[k];
        e.stops.add(stop);
        if (onDemandOff)
            e.onDemandStops.add(stop);
        // Must precede the sweep below: a new entry starts at 0 and could otherwise look long
        // expired.
        e.stopReadAt = now;
    }
    forgetLooseStops(subject.uid);
    // A stop that leaves On-Demand on leaves its switch-ons be: On-Demand
    // would bring the tunnel back anyway.
    const QList<TicketPtr> waiting = m_waiting;
    // Walks a copy, because cancel removes from m_waiting and its callbacks may change the list
    // further.
    for (const TicketPtr &t : waiting)
        if (sameSubject(t->m_subject, subject) && (t->m_kind == Kind::start || onDemandOff) && t->m_key.before(stop))
            cancel(t, Overtaken::byStop);
    StopOutcome out;
    if (const Entry *e = subject.configId.isEmpty() ? nullptr : find(subject.uid, subject.configId)) {
        out.endsRun = e->runBy.allBefore(stop);
        out.endsQueued = e->queuedBy.allBefore(stop);
    }
    return out;
}

void RequestOrder::saved(const OrderSubject &subject, const SentKey &key) {
    Entry &e = m_entries[{subject.uid, byConfig(subject.configId)}];
    // Exempts the entry from forgetLooseStops; from then on only forget removes it.
    e.stored = true;
    e.savedBy = key;
    const QList<TicketPtr> waiting = m_waiting;
    for (const TicketPtr &t : waiting)
        if (t->m_kind == Kind::onDemandOn && sameSubject(t->m_subject, subject) && t->m_key.before(key))
            cancel(t, Overtaken::bySave);
}

void RequestOrder::loaded(uid_t uid, const QString &configId, const SentKey &savedBy) {
    Entry &e = m_entries[{uid, byConfig(configId)}];
    e.stored = true;
    e.savedBy = savedBy;
}

SentKey RequestOrder::savedBy(uid_t uid, const QString &configId) const {
    const Entry *e = find(uid, configId);
    return e ? e->savedBy : SentKey{};
}

void RequestOrder::runBegins(uid_t uid, const QString &configId, const std::optional<SentKey> &by) {
    Entry &e = m_entries[{uid, byConfig(configId)}];
    e.stored = true;
    if (by) {
        // Keys of the previous run must go: one of 500 left behind would make a stop of 400 spare
        // a new run begun by 300.
        e.runBy = {};
        e.runBy.add(*by);
    } else {
        // Moves the queued keys over and empties queuedBy, so they count for the run and no longer
        // for a queued start.
        e.runBy = std::exchange(e.queuedBy, {});
    }
}

void RequestOrder::runJoined(uid_t uid, const QString &configId, const SentKey &by) {
    Entry &e = m_entries[{uid, byConfig(configId)}];
    e.stored = true;
    // A run begun by 100 and joined by 300 survives a stop of 200, as allBefore then fails.
    e.runBy.add(by);
}

void RequestOrder::startQueued(uid_t uid, const QString &configId, const SentKey &by, bool more) {
    Entry &e = m_entries[{uid, byConfig(configId)}];
    e.stored = true;
    if (!more)
        e.queuedBy = {};
    e.queuedBy.add(by);
}

// The profile's entry stays; it is never marked stored, so it ages out with the loose stops.
void RequestOrder::forget(uid_t uid, const QString &configId) { m_entries.erase({uid, byConfig(configId)}); }

void RequestOrder::forgetLooseStops(uid_t uid) {
    // Those of stored configurations stay; of the others, what a request
    // could no longer meet goes, and the oldest beyond the bound.
    const double now = Clock::shared().monotonicSeconds();
    std::vector<std::pair<double, Key>> loose;
    // Keys sort by uid first and the empty string sorts lowest, so this lands on the user's first
    // entry. The loop steps by hand because erase already returns the next one.
    for (auto it = m_entries.lower_bound({uid, QString()}); it != m_entries.end() && it->first.first == uid;) {
        if (!it->second.stored && now - it->second.stopReadAt > kForgetStopsAfter) {
            it = m_entries.erase(it);
            continue;
        }
        if (!it->second.stored)
            loose.emplace_back(it->second.stopReadAt, it->first);
        ++it;
    }
    if (qsizetype(loose.size()) <= kLooseStopsPerUid)
        return;
    std::sort(loose.begin(), loose.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    // With 66 loose entries the two read longest ago go. The early return above keeps the unsigned
    // subtraction from wrapping.
    for (size_t i = 0; i < loose.size() - size_t(kLooseStopsPerUid); ++i)
        m_entries.erase(loose[i].second);
}

int RequestOrder::entriesOf(uid_t uid) const {
    int n = 0;
    for (auto it = m_entries.lower_bound({uid, QString()}); it != m_entries.end() && it->first.first == uid; ++it)
        ++n;
    return n;
}

} // namespace tovi::tunneld
