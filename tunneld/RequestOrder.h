#pragma once

#include "SentOrder.h"
#include "base/Clock.h"

#include <QList>
#include <QString>
#include <QUuid>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace tovi::tunneld {

// What a request is about: a user's configuration, by its id, and by the
// profile of the app's it belongs to, which is all an app that has not read
// the configurations yet, or a first save, can name.
struct OrderSubject {
    uid_t uid = 0;
    QString configId;
    QUuid profile;
};

// The order of a user's requests for each configuration, decided in one
// place. A user's stop ends every start, and every save that switched
// On-Demand on, that was sent before it (SentKey::before), and leaves those
// sent after it, wherever each is when the stop is read:
//
// - still to be carried out (on a worker, waiting for permission, held):
//   enlisted here when the daemon takes it up, cancelled at once by a stop
//   read later, and refused when it is enlisted after such a stop was read;
// - carried out: the run it began, or joined (a start or switch-on that
//   found its tunnel up), counts from the latest of them, and a start queued
//   behind a stop from itself; the stop ends what counts from before it.
//
// Every stop is told, whether or not its configuration or tunnel exists
// yet, and remembered by configuration and by profile: a first save still on
// a worker meets it by profile. What a stored configuration's requests are
// compared with lives as long as the configuration; stops that name nothing
// stored are forgotten once no request they could still meet can come.
class RequestOrder {
public:
    // Several keys of one kind (stops read, or requests a run counts from),
    // as far as they matter to what is read after them: on one connection
    // what is read later was sent later, so the latest sent decides, and
    // the latest sent on another connection than that one's.
    struct Keys {
        std::optional<SentKey> latest;
        std::optional<SentKey> latestElsewhere;
        void add(const SentKey &key);
        // Whether `key` was sent before one of them.
        bool anyAfter(const SentKey &key) const;
        // Whether each of them was sent before `key`.
        bool allBefore(const SentKey &key) const;
    };
    enum class Kind { start, onDemandOn };
    enum class Overtaken {
        byStop,  // a stop sent after it came first
        bySave,  // a save sent after it was carried out first (On-Demand switch-on)
        late,    // its deadline passed while it waited for permission
    };
    // Answers a request that is not to be carried out; called at most once.
    using Cancel = std::function<void(Overtaken why)>;

    // A start or switch-on on its way to being carried out.
    class Ticket {
    public:
        bool cancelled() const { return m_cancelled; }
        // The permission question asked for it, withdrawn when it is cancelled.
        void setWithdraw(std::function<void()> withdraw) { m_withdraw = std::move(withdraw); }

    private:
        friend class RequestOrder;
        OrderSubject m_subject;
        Kind m_kind = Kind::start;
        SentKey m_key;
        Cancel m_cancel;
        std::function<void()> m_withdraw;
        TimerHandle m_deadline;
        bool m_cancelled = false;
    };
    using TicketPtr = std::shared_ptr<Ticket>;

    // Stops that name nothing stored are kept this long after they are read
    // (longer than any request the app sends waits), and at most this many
    // per user.
    static constexpr double kForgetStopsAfter = 600.0;
    static constexpr int kLooseStopsPerUid = 64;

    RequestOrder() = default;
    RequestOrder(const RequestOrder &) = delete;
    RequestOrder &operator=(const RequestOrder &) = delete;
    ~RequestOrder();

    // Takes up a request that will start a tunnel or switch On-Demand on.
    // When a stop (or, for a switch-on, a save) sent after it was read
    // already, it is answered through `cancel` at once and the ticket comes
    // back cancelled. `deadline` (ms on tunnelproto::bootClockMs()): when it
    // passes while the request still waits, it is answered late.
    TicketPtr enlist(const OrderSubject &subject, Kind kind, const SentKey &key, Cancel cancel,
                     std::optional<qint64> deadline = std::nullopt);
    // The request is carried out now: false when it was cancelled meanwhile.
    bool admit(const TicketPtr &ticket);

    // What a user's stop ends of the configuration's tunnel: the run, when
    // what it counts from was sent before the stop, and the start queued
    // behind a stop likewise.
    struct StopOutcome {
        bool endsRun = true;
        bool endsQueued = true;
    };
    // A user's stop read: remembered, and every waiting start (with
    // `onDemandOff`, every waiting switch-on too) sent before it cancelled.
    StopOutcome stop(const OrderSubject &subject, const SentKey &stop, bool onDemandOff);

    // A save of `subject` carried out, sent as `key`: On-Demand counts from
    // it, and the switch-ons still waiting that were sent before it are
    // replaced by it.
    void saved(const OrderSubject &subject, const SentKey &key);
    // The user's save a stored configuration was last changed by (for one
    // loaded at daemon start: its stored save time).
    void loaded(uid_t uid, const QString &configId, const SentKey &savedBy);
    SentKey savedBy(uid_t uid, const QString &configId) const;

    // The configuration's tunnel begins a run counting from `by`, or (none)
    // from the starts that were queued.
    void runBegins(uid_t uid, const QString &configId, const std::optional<SentKey> &by);
    // A start or switch-on sent as `by` found the run under way: it counts
    // from the later of the two.
    void runJoined(uid_t uid, const QString &configId, const SentKey &by);
    // A start sent as `by` waits for the tunnel's stop to end; `more`: one
    // waits already, and the later of the two is the one it counts from.
    void startQueued(uid_t uid, const QString &configId, const SentKey &by, bool more);
    // The configuration is gone: its book goes with it.
    void forget(uid_t uid, const QString &configId);

    // For tests: how many entries the book holds for `uid`.
    int entriesOf(uid_t uid) const;

private:
    struct Entry {
        // The user's stops read, of any kind and those that switch On-Demand off.
        Keys stops;
        Keys onDemandStops;
        double stopReadAt = 0; // monotonic seconds
        // Set for a stored configuration's entry, which lives as long as it.
        bool stored = false;
        Keys runBy;
        Keys queuedBy;
        SentKey savedBy;
    };
    using Key = std::pair<uid_t, QString>;
    static QList<Key> keysOf(const OrderSubject &subject);
    static bool sameSubject(const OrderSubject &a, const OrderSubject &b);
    Entry *find(uid_t uid, const QString &configId);
    const Entry *find(uid_t uid, const QString &configId) const;
    // Whether a stop read for `subject` (with `onDemandOff`, one that
    // switches On-Demand off) was sent after `key`.
    bool stoppedAfter(const OrderSubject &subject, const SentKey &key, bool onDemandOff) const;
    void cancel(const TicketPtr &ticket, Overtaken why);
    void forgetLooseStops(uid_t uid);

    std::map<Key, Entry> m_entries;
    QList<TicketPtr> m_waiting;
};

} // namespace tovi::tunneld
