#pragma once

#include "traffic/VPNTraffic.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QUuid>
#include <functional>
#include <optional>

namespace tovi {

class AppState;
class TrafficPollingMgr;
struct VPNConn;

// Turns AppState's isLoggedIn changes into one loggedOut() per change from
// true to false. The first value is paired with false, so starting signed in
// or signed out sends nothing.
class LoggedOutSignal : public QObject {
    Q_OBJECT
public:
    explicit LoggedOutSignal(bool initial, QObject *parent = nullptr) : QObject(parent), m_last(initial) {}
    void feed(bool loggedIn);

Q_SIGNALS:
    void loggedOut();

private:
    bool m_last = false;
};

// The short in-memory rate history behind the live chart: one series per
// connected connection and one for the total, at most 450 points and 450 s
// each. While the window is hidden it keeps checkpoints of the cumulative
// counters and, when it starts again, draws the hidden stretch as average
// rates joined to the live samples. Main thread only.
//
// Published values change (and their signal is sent) only when the new value
// differs, so an unchanged refresh makes no observer redraw.
class TrafficHistory : public QObject {
    Q_OBJECT
public:
    struct SeriesKey {
        std::optional<QUuid> id; // absent: the total over all connections
        static SeriesKey all() { return {}; }
        static SeriesKey conn(const QUuid &id) { return {id}; }
        bool isAll() const { return !id; }
        bool operator==(const SeriesKey &) const = default;
    };
    struct Point {
        double t = 0;
        int segment = 0; // points of one segment are joined into one line
        VPNTrafficStats::Rate rate;
        quint64 identity = 0; // the membership the data came from
        bool operator==(const Point &) const = default;
    };
    struct Connection {
        QUuid id;
        QString name;
        bool operator==(const Connection &) const = default;
    };
    enum class State { stopped, paused, running };

    using Conns = QHash<QUuid, VPNConn>;
    using Series = QHash<SeriesKey, QList<Point>>;
    using Latest = QHash<SeriesKey, VPNTrafficStats::Rate>;

    // `current` returns AppState's connection records; `clock` reads the
    // traffic clock (Clock::monotonicSeconds() when not given).
    explicit TrafficHistory(std::function<Conns()> current, std::function<double()> clock = {},
                            QObject *parent = nullptr);
    ~TrafficHistory() override;

    // Subscribes to the connection records and sign-in state of `state` and
    // to the poller's refresh and ticked. Subscriptions end with this object.
    void follow(AppState &state, TrafficPollingMgr &poller);

    const Series &series() const { return m_series; }
    const Latest &latest() const { return m_latest; }
    const QList<Connection> &connections() const { return m_connections; }
    bool hasData() const { return m_hasData; }
    double now() const { return m_now; }
    const SeriesKey &selection() const { return m_selection; }
    void setSelection(const SeriesKey &key);
    // The wall-clock date of time 0 of the traffic clock.
    QDateTime epoch() const { return m_epoch; }
    State state() const { return m_state; }

    // Written by the chart panel; read only by diagnostics().
    std::optional<double> chartRange;
    bool chartMounted = false;

    void start();
    void pause();
    void stop();

    // The points of the selected series inside the last min(range, 300) s,
    // starting with an interpolated point at the window's edge when a line
    // crosses it.
    QList<Point> chartPoints(double range) const;
    // "chart=expanded range=300s series=all drawnPoints=41 retainedPoints=97"
    QString diagnostics(bool collapsed) const;

    // The handlers of the subscriptions (public so that hosts and tests can
    // drive them directly).
    void ingest(const Conns &conns);
    void refresh();
    void checkpoint();
    void handleLogout();

    // Read-outs for diagnostics and tests.
    QList<double> checkpointTimes() const;
    QList<SeriesKey> pendingBridges() const { return m_pending.keys(); }
    std::optional<double> coarseEnd(const SeriesKey &key) const;
    quint64 membershipSerial() const { return m_membershipSerial; }

Q_SIGNALS:
    void seriesChanged();
    void latestChanged();
    void connectionsChanged();
    void hasDataChanged();
    void nowChanged();
    void selectionChanged();

private:
    struct Entry {
        quint64 identity = 0;
        std::optional<QUuid> session;
        double time = 0;
        VPNTraffic total;
        bool valid = false;
        QHash<QUuid, double> members;
        QHash<QUuid, VPNTraffic> parts;
        bool operator==(const Entry &) const = default;
    };
    struct Checkpoint {
        double at = 0;
        QHash<QUuid, Entry> conns;
        std::optional<Entry> all;
    };
    struct Interval {
        double a = 0, b = 0;
        VPNTrafficStats::Rate rate;
        quint64 identity = 0;
    };
    struct Bridge {
        Entry start;
        double cutoff = 0;
    };
    using Sample = std::pair<std::optional<double>, VPNTraffic>;

    QList<const VPNConn *> members(const Conns &conns) const;
    void forget(const QUuid &id);
    void reset();
    bool allFresh(const QList<const VPNConn *> &members) const;
    void record(const SeriesKey &key, const std::optional<VPNTrafficStats::Rate> &rate,
                const std::optional<double> &time, quint64 identity, bool accept, Series &series, Latest &latest);
    static bool appendPoint(const Point &p, QList<Point> &points, double cutoff);
    void trim(QList<Point> &points) const;
    void prune(Series &series);
    void setSeries(const Series &s);
    void setLatest(const Latest &l);
    void setNow(double now);

    Checkpoint makeCheckpoint(double t) const;
    std::optional<Entry> entry(const VPNConn &conn) const;
    QHash<QUuid, Sample> samples(const QList<const VPNConn *> &members) const;
    static std::optional<Entry> aggregateEntry(quint64 identity, const QHash<QUuid, Sample> &samples,
                                               const QHash<QUuid, double> &floors);
    void dropCheckpoints(double before);
    static QList<Interval> intervals(const QList<Entry> &entries);
    static std::optional<VPNTrafficStats::Rate> rate(const Entry &from, const Entry &to, double elapsed);
    static QList<Interval> clip(const QList<Interval> &intervals, double after);
    void appendInterval(const Interval &iv, const SeriesKey &key, Series &series, double cutoff);
    void fillGap(Series &series);
    void resolveBridges(const Conns &conns, const QList<const VPNConn *> &members, Series &series);

    Series m_series;
    Latest m_latest;
    QList<Connection> m_connections;
    bool m_hasData = false;
    double m_now = 0;
    SeriesKey m_selection;
    QDateTime m_epoch;
    QList<Checkpoint> m_ring;
    std::optional<Checkpoint> m_snapshot;
    QHash<SeriesKey, Bridge> m_pending;
    QHash<SeriesKey, double> m_coarseEnd;
    quint64 m_membershipSerial = 0;
    QHash<QUuid, quint64> m_active;
    QSet<QUuid> m_retired;
    QHash<QUuid, double> m_generationFloor;
    QHash<QUuid, double> m_joinFloor;
    QHash<QUuid, QString> m_displayed;
    State m_state = State::stopped;
    QHash<SeriesKey, int> m_segments;
    int m_nextSegment = 0;
    QHash<QUuid, QUuid> m_sessions;
    std::function<Conns()> m_current;
    std::function<double()> m_clock;
};

inline size_t qHash(const TrafficHistory::SeriesKey &k, size_t seed = 0) noexcept {
    return k.id ? ::qHash(*k.id, seed) : ::qHash(0, seed);
}

} // namespace tovi
