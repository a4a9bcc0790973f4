/*
 * Keeps a rate history per connection and for their total, fed by polled statistics while running
 * and by sparse counter checkpoints in any state. ingest() first settles which sessions count,
 * then refresh() adds live points to copies of the series and publishes them. start() rebuilds the
 * unwatched time from checkpoints and leaves bridges, which resolveBridges() closes with a newer
 * sample before live points resume. Identities and segment numbers decide which points may join
 * into one line.
 */
#include "traffic/TrafficHistory.h"

#include "app/AppState.h"
#include "base/Clock.h"
#include "traffic/TrafficPollingMgr.h"
#include "vpn/VPNConn.h"

#include <QCollator>
#include <algorithm>
#include <cmath>
#include <limits>

namespace tovi {

namespace {
constexpr double kKeep = 450;       // seconds and points per series
constexpr double kFresh = 5;        // a rate older than this is gone
// Ten checkpoints 48 seconds apart span 432 seconds, just within the 450 that are kept.
constexpr double kCheckpointGap = 48;
constexpr int kRingSize = 10;
constexpr double kMinInterval = 5;
constexpr double kMaxInterval = 150;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

bool isConnected(const VPNConn &c) {
    return c.status.is(VPNStatus::Kind::connected);
}
} // namespace

// Reports only the change from logged in to logged out. m_last is replaced before the signal goes
// out, so a repeated false stays silent.
void LoggedOutSignal::feed(bool loggedIn) {
    const bool was = std::exchange(m_last, loggedIn);
    if (was && !loggedIn)
        Q_EMIT loggedOut();
}

TrafficHistory::TrafficHistory(std::function<Conns()> current, std::function<double()> clock, QObject *parent)
    : QObject(parent), m_current(std::move(current)), m_clock(std::move(clock)) {
    if (!m_clock)
        m_clock = [] { return Clock::shared().monotonicSeconds(); };
    m_now = m_clock();
    // The wall-clock time of traffic-clock zero: at m_now 100 this is 100 seconds ago. Adding a
    // point's time to it gives the point's wall-clock time.
    m_epoch = Clock::shared().now().addMSecs(-qint64(std::llround(m_now * 1000)));
}

TrafficHistory::~TrafficHistory() = default;

void TrafficHistory::follow(AppState &state, TrafficPollingMgr &poller) {
    // `this` is the context of every connection: nothing reaches a deleted history.
    connect(&state, &AppState::connsChanged, this, [this] { ingest(m_current()); });
    connect(&poller, &TrafficPollingMgr::refresh, this, &TrafficHistory::refresh);
    connect(&poller, &TrafficPollingMgr::ticked, this, &TrafficHistory::checkpoint);
    // Seeded with the present login state, so following while logged out doesn't count as a
    // logout.
    auto *logout = new LoggedOutSignal(state.isLoggedIn(), this);
    connect(&state, &AppState::isLoggedInChanged, logout, &LoggedOutSignal::feed);
    connect(logout, &LoggedOutSignal::loggedOut, this, &TrafficHistory::handleLogout);
}

void TrafficHistory::setSelection(const SeriesKey &key) {
    if (m_selection == key)
        return;
    m_selection = key;
    Q_EMIT selectionChanged();
}

void TrafficHistory::setSeries(const Series &s) {
    if (m_series == s)
        return;
    m_series = s;
    Q_EMIT seriesChanged();
}

void TrafficHistory::setLatest(const Latest &l) {
    if (m_latest == l)
        return;
    m_latest = l;
    Q_EMIT latestChanged();
}

void TrafficHistory::setNow(double now) {
    if (m_now == now)
        return;
    m_now = now;
    Q_EMIT nowChanged();
}

// The sessions that count: connected, with a record, and not retired by a logout. The pointers
// lead into `conns`, which must outlive the list.
QList<const VPNConn *> TrafficHistory::members(const Conns &conns) const {
    QList<const VPNConn *> out;
    for (const VPNConn &c : conns)
        if (isConnected(c) && c.trafficRecord && !m_retired.contains(c.trafficRecord->id))
            out << &c;
    return out;
}

// ---------------------------------------------------------------- membership

void TrafficHistory::ingest(const Conns &conns) {
    const QList<const VPNConn *> mem = members(conns);
    QHash<QUuid, QUuid> sessions;
    for (const VPNConn *c : mem)
        sessions.insert(c->id, c->trafficRecord->id);

    // A session that joins, leaves or is replaced raises the serial. It is the identity of the
    // total series, so sums over different members are not joined into one line.
    if (sessions != m_sessions) {
        ++m_membershipSerial;
        for (auto it = m_sessions.cbegin(); it != m_sessions.cend(); ++it) {
            const auto now = sessions.constFind(it.key());
            // A reconnect under a new session id drops the old history too. This has to happen
            // before the new session is registered below, because forget() also clears m_active
            // and m_joinFloor.
            if (now == sessions.cend() || *now != it.value())
                forget(it.key());
        }
        // Floors for the total: the sample times the members already had at the change. The total
        // takes live points again only when every member has a newer sample.
        m_generationFloor.clear();
        for (const VPNConn *c : mem)
            if (c->trafficRecord->stats.sampledAt)
                m_generationFloor.insert(c->id, *c->trafficRecord->stats.sampledAt);
        for (auto it = sessions.cbegin(); it != sessions.cend(); ++it) {
            const auto old = m_sessions.constFind(it.key());
            if (old != m_sessions.cend() && *old == it.value())
                continue;
            m_active.insert(it.key(), m_membershipSerial);
            // Only a new session gets a join floor here; members that stayed keep theirs, and
            // their lines go on unbroken.
            const auto floor = m_generationFloor.constFind(it.key());
            if (floor != m_generationFloor.cend())
                m_joinFloor.insert(it.key(), *floor);
            else
                m_joinFloor.remove(it.key());
        }
        m_sessions = sessions;
    }
    // With nobody left the total series has to go too, which forget() doesn't touch.
    if (sessions.isEmpty())
        reset();

    QHash<QUuid, QString> displayed;
    QList<Connection> list;
    for (const VPNConn *c : mem) {
        if (c->trafficRecord->stats.total.isZero())
            continue;
        displayed.insert(c->id, c->profile.name);
        list.append({c->id, c->profile.name});
    }
    if (displayed != m_displayed) {
        m_displayed = displayed;
        QCollator collator;
        std::stable_sort(list.begin(), list.end(),
                         [&](const Connection &a, const Connection &b) { return collator.compare(a.name, b.name) < 0; });
        if (list != m_connections) {
            m_connections = list;
            Q_EMIT connectionsChanged();
        }
    }
    const bool hasData = !m_displayed.isEmpty();
    if (hasData != m_hasData) {
        m_hasData = hasData;
        Q_EMIT hasDataChanged();
    }
    if (m_selection.id && !m_displayed.contains(*m_selection.id))
        setSelection(SeriesKey::all());
}

// Also strips the connection from stored checkpoints, so counters of its former session aren't
// compared with a later one. The total entries in them stay and are told apart by identity.
void TrafficHistory::forget(const QUuid &id) {
    const SeriesKey key = SeriesKey::conn(id);
    if (m_series.remove(key))
        Q_EMIT seriesChanged();
    if (m_latest.remove(key))
        Q_EMIT latestChanged();
    m_segments.remove(key);
    m_pending.remove(key);
    m_coarseEnd.remove(key);
    m_active.remove(id);
    m_joinFloor.remove(id);
    for (Checkpoint &cp : m_ring)
        cp.conns.remove(id);
    if (m_snapshot)
        m_snapshot->conns.remove(id);
}

// The membership serial and the segment counter run on, so nothing recorded later matches an
// identity or segment from before. Retired sessions are kept as well.
void TrafficHistory::reset() {
    setSeries({});
    setLatest({});
    m_segments.clear();
    m_sessions.clear();
    m_active.clear();
    m_generationFloor.clear();
    m_joinFloor.clear();
    m_pending.clear();
    m_coarseEnd.clear();
    m_ring.clear();
    m_snapshot.reset();
}

void TrafficHistory::handleLogout() {
    // Retiring the ids first leaves ingest() without members, so the history empties even while
    // tunnels stay connected. A later session with a new id counts again.
    const Conns conns = m_current();
    for (const VPNConn &c : conns)
        if (c.trafficRecord)
            m_retired.insert(c.trafficRecord->id);
    ingest(conns);
    reset();
}

// ---------------------------------------------------------------- live samples

bool TrafficHistory::allFresh(const QList<const VPNConn *> &mem) const {
    for (const VPNConn *c : mem) {
        const auto &at = c->trafficRecord->stats.sampledAt;
        if (!at)
            return false;
        const auto floor = m_generationFloor.constFind(c->id);
        if (floor != m_generationFloor.cend() && !(*at > *floor))
            return false;
    }
    return true;
}

void TrafficHistory::refresh() {
    if (m_state != State::running)
        return;
    setNow(m_clock());
    const Conns conns = m_current();
    ingest(conns);
    // Copied only after ingest(), which may drop series; older copies would bring them back when
    // published below.
    Series series = m_series;
    Latest latest = m_latest;
    const QList<const VPNConn *> mem = members(conns);

    // Comes before the live samples, since record() adds no points to a series whose bridge is
    // pending.
    resolveBridges(conns, mem, series);

    QList<VPNTrafficStats> stats;
    std::optional<double> newest;
    for (const VPNConn *c : mem) {
        stats << c->trafficRecord->stats;
        if (const auto &at = c->trafficRecord->stats.sampledAt)
            newest = newest ? std::max(*newest, *at) : *at;
    }
    const auto summary = VPNTrafficStats::aggregate(stats, m_now);
    record(SeriesKey::all(), summary.isEmpty ? std::nullopt : summary.rate, newest, m_membershipSerial, allFresh(mem),
           series, latest);

    for (const VPNConn *c : mem) {
        const VPNTrafficStats &st = c->trafficRecord->stats;
        std::optional<VPNTrafficStats::Rate> rate;
        // A rate lasts 5 seconds after its sample. Once it is older, or the sample lies ahead of
        // m_now, record() gets none and breaks the line.
        if (st.sampledAt && m_now - *st.sampledAt >= 0 && m_now - *st.sampledAt <= kFresh)
            rate = st.sampledRate;
        const auto floor = m_joinFloor.constFind(c->id);
        const bool accept = st.sampledAt && (floor == m_joinFloor.cend() || *st.sampledAt > *floor);
        record(SeriesKey::conn(c->id), rate, st.sampledAt, m_active.value(c->id, 0), accept, series, latest);
    }
    prune(series);
    setSeries(series);
    setLatest(latest);
}

void TrafficHistory::record(const SeriesKey &key, const std::optional<VPNTrafficStats::Rate> &rate,
                            const std::optional<double> &time, quint64 identity, bool accept, Series &series,
                            Latest &latest) {
    if (!time || !rate) {
        // The line breaks here; the next usable sample starts a new segment.
        m_segments.remove(key);
        latest.remove(key);
        return;
    }
    // The current rate is updated even when the point below is refused, for example while a bridge
    // is pending.
    latest.insert(key, *rate);
    if (!accept || m_pending.contains(key) || !(*time > m_coarseEnd.value(key, kNegInf)))
        return;
    QList<Point> points = series.value(key);
    const auto seg = m_segments.constFind(key);
    // The last point may stem from a checkpoint interval, whose segment isn't the one noted for
    // live samples; the live line then starts a segment of its own.
    const bool needNew = seg == m_segments.cend() || points.isEmpty() || *seg != points.last().segment;
    if (!points.isEmpty() && points.last().t > *time)
        return;
    const int segment = (!needNew && identity == points.last().identity) ? points.last().segment : ++m_nextSegment;
    const bool added = appendPoint({*time, segment, *rate, identity}, points, kNegInf);
    trim(points);
    if (added)
        m_segments.insert(key, segment);
    if (points.isEmpty())
        series.remove(key);
    else
        series.insert(key, points);
}

bool TrafficHistory::appendPoint(const Point &p, QList<Point> &points, double cutoff) {
    if (!points.isEmpty()) {
        const Point &last = points.last();
        if (last.t > p.t)
            return false;
        if (p.segment == last.segment) {
            if (last.t == p.t)
                return false;
            // Times 10.2 and 10.9 share second 10, so the later takes the place of the earlier;
            // with a cutoff of 10.2 the later is refused instead.
            if (std::floor(last.t) == std::floor(p.t)) {
                // One point per second and segment: a newer one replaces it,
                // unless the older one is at or before the cutoff.
                if (!(cutoff < last.t))
                    return false;
                points.removeLast();
            }
        }
    }
    points.append(p);
    return true;
}

// Points are in time order, so both limits cut from the front: first those more than 450 seconds
// old, then the oldest beyond 450 points.
void TrafficHistory::trim(QList<Point> &points) const {
    const double cutoff = m_now - kKeep;
    qsizetype drop = 0;
    while (drop < points.size() && points[drop].t < cutoff)
        ++drop;
    points.remove(0, drop);
    if (points.size() > qsizetype(kKeep))
        points.remove(0, points.size() - qsizetype(kKeep));
}

// Reaches series that got no sample this round too, while record() trims only those it adds to. A
// series left empty is removed, and checkpoints from before the same cutoff go with it.
void TrafficHistory::prune(Series &series) {
    const double cutoff = m_now - kKeep;
    for (auto it = series.begin(); it != series.end();) {
        QList<Point> &pts = it.value();
        qsizetype drop = 0;
        while (drop < pts.size() && pts[drop].t < cutoff)
            ++drop;
        if (drop)
            pts.remove(0, drop);
        it = pts.isEmpty() ? series.erase(it) : std::next(it);
    }
    dropCheckpoints(cutoff);
}

QList<TrafficHistory::Point> TrafficHistory::chartPoints(double range) const {
    const double w = std::min(300.0, range);
    const QList<Point> pts = m_series.value(m_selection);
    qsizetype i = 0;
    while (i < pts.size() && !(m_now - pts[i].t <= w))
        ++i;
    if (i == pts.size())
        return {};
    QList<Point> out = pts.mid(i);
    const Point &first = out.first();
    if (first.t > m_now - w && i > 0 && pts[i - 1].segment == first.segment) {
        const Point &prev = pts[i - 1];
        const double edge = m_now - w;
        // The line enters the window between two points, so its value at the left edge is
        // interpolated. With now 100, range 60, a rate of 10 at time 30 and of 30 at time 50, the
        // edge is 40, f is 0.5 and the rate 20.
        const double f = (edge - prev.t) / (first.t - prev.t);
        const VPNTrafficStats::Rate r{prev.rate.down + f * (first.rate.down - prev.rate.down),
                                      prev.rate.up + f * (first.rate.up - prev.rate.up)};
        out.prepend({edge, first.segment, r, first.identity});
    }
    return out;
}

QString TrafficHistory::diagnostics(bool collapsed) const {
    const QString chart = !(m_hasData && chartMounted) ? QStringLiteral("hidden")
                          : collapsed                  ? QStringLiteral("collapsed")
                                                       : QStringLiteral("expanded");
    const qsizetype drawn = chart == QLatin1String("expanded") && chartRange ? chartPoints(*chartRange).size() : 0;
    const QString range = chartRange ? QString::number(qint64(*chartRange)) + QLatin1Char('s') : QStringLiteral("unknown");
    qsizetype retained = 0;
    for (const QList<Point> &pts : m_series)
        retained += pts.size();
    return QStringLiteral("chart=%1 range=%2 series=%3 drawnPoints=%4 retainedPoints=%5")
        .arg(chart, range, m_selection.isAll() ? QStringLiteral("all") : QStringLiteral("single"))
        .arg(drawn)
        .arg(retained);
}

// ---------------------------------------------------------------- state

void TrafficHistory::start() {
    if (m_state == State::running)
        return;
    // Set first, because the refresh() at the end does nothing unless running.
    m_state = State::running;
    setNow(m_clock());
    ingest(m_current());
    Series series = m_series;
    prune(series);
    // The last kept point of a series marks where its watched time ended. fillGap() uses the marks
    // as cutoffs, so that coarse intervals don't cover live points.
    m_coarseEnd.clear();
    for (auto it = series.cbegin(); it != series.cend(); ++it)
        if (!it.value().isEmpty())
            m_coarseEnd.insert(it.key(), it.value().last().t);
    fillGap(series);
    // Live samples begin a new segment after the gap. The series must be published before
    // refresh(), which starts from m_series.
    m_segments.clear();
    setSeries(series);
    refresh();
}

void TrafficHistory::pause() {
    if (m_state != State::running)
        return;
    // Series, checkpoints and selection stay. checkpoint() doesn't look at the state, so a later
    // start() can have readings to fill the gap with.
    m_state = State::paused;
    m_pending.clear();
    m_snapshot.reset();
}

// Unlike pause() this works from any state and also gives up the chart's selection and range;
// recorded series and checkpoints remain.
void TrafficHistory::stop() {
    m_state = State::stopped;
    m_segments.clear();
    m_pending.clear();
    m_snapshot.reset();
    m_coarseEnd.clear();
    setSelection(SeriesKey::all());
    chartRange.reset();
    chartMounted = false;
}

QList<double> TrafficHistory::checkpointTimes() const {
    QList<double> out;
    for (const Checkpoint &c : m_ring)
        out << c.at;
    return out;
}

std::optional<double> TrafficHistory::coarseEnd(const SeriesKey &key) const {
    const auto it = m_coarseEnd.constFind(key);
    return it == m_coarseEnd.cend() ? std::nullopt : std::optional<double>(*it);
}

// ---------------------------------------------------------------- checkpoints

void TrafficHistory::checkpoint() {
    const double t = m_clock();
    // Measured from the last stored checkpoint, so ticks that stored none don't delay the next
    // one.
    if (!m_ring.isEmpty() && t - m_ring.last().at < kCheckpointGap)
        return;
    const Conns conns = m_current();
    QSet<QUuid> carried;
    for (const VPNConn &c : conns)
        if (c.trafficRecord)
            carried.insert(c.trafficRecord->id);
    // A retired id is kept only while some record still carries it, so the set doesn't grow with
    // past sessions.
    m_retired.intersect(carried);
    ingest(conns);
    if (m_sessions.isEmpty())
        return;
    m_ring.append(makeCheckpoint(t));
    dropCheckpoints(t - kKeep);
    while (m_ring.size() > kRingSize)
        m_ring.removeFirst();
}

QHash<QUuid, TrafficHistory::Sample> TrafficHistory::samples(const QList<const VPNConn *> &mem) const {
    QHash<QUuid, Sample> out;
    for (const VPNConn *c : mem)
        out.insert(c->id, {c->trafficRecord->stats.sampledAt, c->trafficRecord->stats.total});
    return out;
}

// Reads the connections itself but takes identities and floors from the last ingest(), which must
// have run just before on the same connections.
TrafficHistory::Checkpoint TrafficHistory::makeCheckpoint(double t) const {
    const Conns conns = m_current();
    const QList<const VPNConn *> mem = members(conns);
    Checkpoint cp;
    cp.at = t;
    for (const VPNConn *c : mem)
        if (auto e = entry(*c))
            cp.conns.insert(c->id, *e);
    cp.all = aggregateEntry(m_membershipSerial, samples(mem), m_generationFloor);
    return cp;
}

std::optional<TrafficHistory::Entry> TrafficHistory::entry(const VPNConn &c) const {
    if (!c.trafficRecord)
        return std::nullopt;
    const VPNTrafficStats &st = c.trafficRecord->stats;
    const auto active = m_active.constFind(c.id);
    if (!st.sampledAt || active == m_active.cend())
        return std::nullopt;
    // A sample the session already had when it joined is not used; until one newer than the join
    // floor arrives there is no entry.
    const auto floor = m_joinFloor.constFind(c.id);
    if (floor != m_joinFloor.cend() && !(*floor < *st.sampledAt))
        return std::nullopt;
    Entry e;
    e.identity = *active;
    e.session = c.trafficRecord->id;
    e.time = *st.sampledAt;
    // The parts stay empty, which makes rate() compare these totals directly.
    e.total = st.total;
    e.valid = true;
    return e;
}

std::optional<TrafficHistory::Entry> TrafficHistory::aggregateEntry(quint64 identity, const QHash<QUuid, Sample> &samples,
                                                                    const QHash<QUuid, double> &floors) {
    if (samples.isEmpty())
        return std::nullopt;
    Entry e;
    e.identity = identity;
    for (auto it = samples.cbegin(); it != samples.cend(); ++it) {
        if (it->first)
            e.members.insert(it.key(), *it->first);
        e.parts.insert(it.key(), it->second);
        e.total = saturatingAdd(e.total, it->second);
    }
    // An invalid entry is returned rather than none, so that intervals() breaks the chain here
    // instead of spanning it.
    if (e.members.isEmpty()) {
        e.time = kNegInf;
        e.valid = false;
        return e;
    }
    double newest = kNegInf, oldest = std::numeric_limits<double>::infinity();
    bool aboveFloors = true;
    for (auto it = e.members.cbegin(); it != e.members.cend(); ++it) {
        newest = std::max(newest, *it);
        oldest = std::min(oldest, *it);
        const auto floor = floors.constFind(it.key());
        if (floor != floors.cend() && !(*it > *floor))
            aboveFloors = false;
    }
    e.time = newest;
    // The sum stands for one moment only if all members were sampled, above their floors and
    // within one second: times 100.0 and 100.8 pass, 100.0 and 101.5 don't.
    e.valid = e.members.size() == samples.size() && aboveFloors && newest - oldest <= 1;
    return e;
}

void TrafficHistory::dropCheckpoints(double before) {
    m_ring.removeIf([before](const Checkpoint &c) { return c.at < before; });
}

QList<TrafficHistory::Interval> TrafficHistory::intervals(const QList<Entry> &entries) {
    QList<Interval> out;
    std::optional<Entry> prev;
    for (const Entry &e : entries) {
        if (!e.valid) {
            prev.reset();
            continue;
        }
        if (!prev || e.identity != prev->identity || e.session != prev->session) {
            prev = e;
            continue;
        }
        const double dt = e.time - prev->time;
        // Too short a step keeps the earlier start: readings at 0, 3 and 48 give one interval from
        // 0 to 48. A step back in time ends here too.
        if (dt < kMinInterval)
            continue;
        // A step over 150 seconds or a counter that fell yields no interval, but the next one
        // still starts from this reading.
        if (dt <= kMaxInterval)
            if (auto r = rate(*prev, e, dt))
                out.append({prev->time, e.time, *r, prev->identity});
        prev = e;
    }
    return out;
}

// The average over dt, which intervals() keeps at 5 or more: 9600 bytes in 48 seconds are 200 per
// second. A counter that fell gives nothing.
std::optional<VPNTrafficStats::Rate> TrafficHistory::rate(const Entry &p, const Entry &e, double dt) {
    if (p.parts.isEmpty() && e.parts.isEmpty()) {
        if (e.total.bytesIn < p.total.bytesIn || e.total.bytesOut < p.total.bytesOut)
            return std::nullopt;
        return VPNTrafficStats::Rate{double(e.total.bytesIn - p.total.bytesIn) / dt,
                                     double(e.total.bytesOut - p.total.bytesOut) / dt};
    }
    // The total is compared member by member, because a sum can hide a restart: 100 to 0 on one
    // and 0 to 200 on another still adds up to growth.
    if (p.parts.size() != e.parts.size())
        return std::nullopt;
    double down = 0, up = 0;
    for (auto it = e.parts.cbegin(); it != e.parts.cend(); ++it) {
        const auto before = p.parts.constFind(it.key());
        if (before == p.parts.cend() || it->bytesIn < before->bytesIn || it->bytesOut < before->bytesOut)
            return std::nullopt;
        down += double(it->bytesIn - before->bytesIn);
        up += double(it->bytesOut - before->bytesOut);
    }
    return VPNTrafficStats::Rate{down / dt, up / dt};
}

QList<TrafficHistory::Interval> TrafficHistory::clip(const QList<Interval> &ivs, double c) {
    QList<Interval> out;
    for (Interval iv : ivs) {
        if (!(iv.b > c))
            continue;
        // Cut at 120, an interval from 100 to 148 becomes 120 to 148 and keeps its average rate.
        iv.a = std::max(iv.a, c);
        out << iv;
    }
    return out;
}

void TrafficHistory::appendInterval(const Interval &iv, const SeriesKey &key, Series &series, double cutoff) {
    QList<Point> points = series.value(key);
    if (points.isEmpty() || !(points.last().t > iv.b)) {
        // With the last point at 99.5 and a start at 100, one end point extends the line. After
        // more than a second, or under another identity, both ends go into a new segment at the
        // same rate.
        const bool gap = points.isEmpty() || points.last().t + 1 < iv.a;
        if (!gap && points.last().identity == iv.identity) {
            appendPoint({iv.b, points.last().segment, iv.rate, iv.identity}, points, cutoff);
        } else {
            const int segment = ++m_nextSegment;
            appendPoint({iv.a, segment, iv.rate, iv.identity}, points, cutoff);
            appendPoint({iv.b, segment, iv.rate, iv.identity}, points, cutoff);
        }
        trim(points);
        if (points.isEmpty())
            series.remove(key);
        else
            series.insert(key, points);
    }
    // Moves on even when no point was added, so record() refuses live samples up to iv.b.
    m_coarseEnd.insert(key, std::max(m_coarseEnd.value(key, kNegInf), iv.b));
}

void TrafficHistory::fillGap(Series &series) {
    // A reading of the present closes the list but isn't put in the ring, so the spacing of
    // checkpoints is unaffected.
    m_snapshot = makeCheckpoint(m_now);
    QList<Checkpoint> list = m_ring;
    list << *m_snapshot;
    QList<SeriesKey> keys;
    bool anyAll = false;
    for (const Checkpoint &cp : list) {
        for (auto it = cp.conns.cbegin(); it != cp.conns.cend(); ++it)
            if (!keys.contains(SeriesKey::conn(it.key())))
                keys << SeriesKey::conn(it.key());
        anyAll = anyAll || cp.all.has_value();
    }
    if (anyAll)
        keys << SeriesKey::all();

    auto entryOf = [](const Checkpoint &cp, const SeriesKey &key) -> std::optional<Entry> {
        if (key.isAll())
            return cp.all;
        const auto it = cp.conns.constFind(*key.id);
        return it == cp.conns.cend() ? std::nullopt : std::optional<Entry>(*it);
    };
    QHash<SeriesKey, Bridge> bridges;
    for (const SeriesKey &key : keys) {
        // appendInterval() moves this mark, so the cutoff is read first and handed to the bridge
        // unchanged.
        const double c = m_coarseEnd.value(key, kNegInf);
        QList<Entry> entries;
        for (const Checkpoint &cp : list)
            if (auto e = entryOf(cp, key))
                entries << *e;
        for (const Interval &iv : clip(intervals(entries), c))
            appendInterval(iv, key, series, c);
        // The stretch from the snapshot's sample to the next one can't be drawn yet; the bridge
        // holds live points back until it is closed or given up.
        if (auto start = entryOf(*m_snapshot, key); start && start->valid)
            bridges.insert(key, Bridge{*start, c});
    }
    m_pending = bridges;
}

void TrafficHistory::resolveBridges(const Conns &conns, const QList<const VPNConn *> &mem, Series &series) {
    // Loops over a copy, as entries are removed from m_pending on the way.
    const auto pending = m_pending;
    for (auto it = pending.cbegin(); it != pending.cend(); ++it) {
        const SeriesKey &key = it.key();
        const Bridge &bridge = it.value();
        // intervals() would refuse so long a stretch; dropping the bridge lets live points in
        // again.
        if (m_now - bridge.start.time > kMaxInterval) {
            m_pending.remove(key);
            continue;
        }
        std::optional<Entry> cur;
        if (key.isAll()) {
            cur = aggregateEntry(m_membershipSerial, samples(mem), m_generationFloor);
        } else {
            const auto rec = conns.constFind(*key.id);
            if (rec != conns.cend() && isConnected(*rec) && rec->trafficRecord &&
                !m_retired.contains(rec->trafficRecord->id))
                cur = entry(*rec);
        }
        if (!cur || cur->identity != bridge.start.identity || cur->session != bridge.start.session) {
            m_pending.remove(key);
            continue;
        }
        bool ready = true;
        if (key.isAll()) {
            // The total waits for a newer sample from every member of the start; one that lags
            // would count as having moved nothing.
            for (auto m = bridge.start.members.cbegin(); m != bridge.start.members.cend(); ++m)
                if (!(cur->members.value(m.key(), kNegInf) > *m))
                    ready = false;
        } else {
            ready = cur->time > bridge.start.time;
        }
        if (!ready)
            continue;
        // Removed even if no interval results, as when the samples lie under 5 seconds apart.
        // Otherwise the interval's end becomes the coarse end, and live points start with the next
        // sample.
        m_pending.remove(key);
        for (const Interval &iv : clip(intervals({bridge.start, *cur}), bridge.cutoff))
            appendInterval(iv, key, series, bridge.cutoff);
    }
}

} // namespace tovi
