#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>
#include <QtGlobal>
#include <array>
#include <map>
#include <optional>

namespace tovi {

struct VPNConn;

// Byte counters of one connection.
struct VPNTraffic {
    quint64 bytesIn = 0;  // received, shown with "↓"
    quint64 bytesOut = 0; // sent, shown with "↑"
    bool operator==(const VPNTraffic &) const = default;
    bool isZero() const { return bytesIn == 0 && bytesOut == 0; }

    // A byte count in the user's locale, in multiples of 1024; "—" for a
    // negative, infinite or NaN count. Counts up to 2^64-1 format correctly.
    static QString formatBytes(double bytes);
    // "↓<in> ↑<out>", both directions always present.
    QString displayText() const;
};

// Adds without wrapping: a sum that would pass 2^64-1 stays there.
quint64 saturatingAdd(quint64 a, quint64 b);
VPNTraffic saturatingAdd(const VPNTraffic &a, const VPNTraffic &b);

// Statistics of one traffic session. Times are seconds on the traffic clock
// (Clock::monotonicSeconds(), one origin for the process).
struct VPNTrafficStats {
    // Bucket length in seconds.
    enum class Period { minute = 60, fiveMinutes = 300, hour = 3600 };
    static constexpr std::array<Period, 3> allPeriods{Period::minute, Period::fiveMinutes, Period::hour};
    static constexpr int seconds(Period p) { return int(p); }
    // Earlier buckets kept besides the current one.
    static constexpr int keptCount(Period p) {
        return p == Period::minute ? 10 : p == Period::fiveMinutes ? 12 : 24;
    }
    // The bucket of a time: aligned to the clock's origin, not to the wall clock.
    static qint64 bucketIndex(double t, Period p) { return qint64(t / seconds(p)); }

    struct Rate {
        double down = 0; // bytes per second received
        double up = 0;   // bytes per second sent
        bool operator==(const Rate &) const = default;
    };
    struct Segment {
        qint64 index = 0;
        VPNTraffic traffic;
        bool operator==(const Segment &) const = default;
    };
    struct Summary {
        VPNTraffic total;
        std::optional<Rate> rate;
        bool isEmpty = true;
    };

    double startedAt = 0;
    VPNTraffic total;
    std::optional<double> sampledAt;
    std::optional<double> firstSampleAt;
    // The raw counters of the last accepted sample.
    VPNTraffic previous;
    std::optional<QUuid> previousCounterEpoch;
    // The counters of the current counter epoch went backwards.
    bool counterInvalid = false;
    std::optional<Rate> sampledRate;
    std::optional<QUuid> previousRateEpoch;
    // Per period, oldest bucket first.
    std::map<Period, QList<Segment>> segments;

    bool operator==(const VPNTrafficStats &) const = default;

    // Records one counter reply: the extension's raw counters (not a
    // difference), its counter epoch, the arrival time and the poller's rate
    // epoch at send time when it is still current. True when the sample was
    // accepted; a rejected sample changes nothing, except that counters going
    // back inside one epoch mark that epoch invalid until another one arrives.
    bool record(const VPNTraffic &raw, const QUuid &counterEpoch, double at, const std::optional<QUuid> &rateEpoch);

    // Totals summed over sessions; the rate only when every session has one
    // no older than 5 s, so readers get the full sum or none.
    static Summary aggregate(const QList<VPNTrafficStats> &stats, double now);
    // The traffic of one bucket summed over the sessions started by then;
    // nothing when one of them lacks that bucket.
    static std::optional<VPNTraffic> segmentTotal(const QList<VPNTrafficStats> &stats, Period period, qint64 index);
};

// One traffic session; connection records share it by reference, so copies
// of a record see the same statistics.
class VPNTrafficSession {
public:
    explicit VPNTrafficSession(double startedAt) : id(QUuid::createUuid()) { stats.startedAt = startedAt; }

    QUuid id;
    VPNTrafficStats stats;
    // Send time of the newest counter request whose reply went into `stats`.
    std::optional<double> lastRequest;
};

// The traffic session ids of the records, in the map's iteration order.
QList<QUuid> sessionIDs(const QHash<QUuid, VPNConn> &conns);

} // namespace tovi
