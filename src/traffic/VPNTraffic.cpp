/*
 * Turns raw tunnel counters into session totals, rates and per-period buckets, and sums them over
 * several sessions. record() takes one counter reading, works out what was added since the last
 * one, and feeds that delta to the rate, the total and the buckets. aggregate() and segmentTotal()
 * only read that state, and leave a value absent when a session cannot supply its share. Sums stop
 * at the 64-bit maximum instead of wrapping.
 */
#include "traffic/VPNTraffic.h"

#include "vpn/VPNConn.h"

#include <QLocale>
#include <cmath>
#include <limits>

namespace tovi {

namespace {
constexpr quint64 kMax = std::numeric_limits<quint64>::max();

// The unit Qt puts after an exbibyte count, e.g. "EB".
QString exaUnit(const QLocale &locale) {
    const QString one = locale.formattedDataSize(qint64(1) << 60, 2, QLocale::DataSizeTraditionalFormat);
    const qsizetype space = one.lastIndexOf(QLatin1Char(' '));
    return space < 0 ? QStringLiteral("EB") : one.mid(space + 1);
}
} // namespace

quint64 saturatingAdd(quint64 a, quint64 b) {
    // kMax - b cannot wrap, whereas testing a + b would come after the overflow.
    return a > kMax - b ? kMax : a + b;
}

VPNTraffic saturatingAdd(const VPNTraffic &a, const VPNTraffic &b) {
    return {saturatingAdd(a.bytesIn, b.bytesIn), saturatingAdd(a.bytesOut, b.bytesOut)};
}

QString VPNTraffic::formatBytes(double bytes) {
    if (!std::isfinite(bytes) || bytes < 0)
        return QStringLiteral("—");
    const QLocale locale;
    // Qt's formatter takes a signed count; beyond it (and up to 2^64-1, the
    // largest total there is) the count is shown in exbibytes ourselves.
    constexpr double signedLimit = 9223372036854775807.0;
    // As a double the limit rounds to 2^63, so whatever passes below it fits llround's signed
    // result. 2^63 bytes reads as 8.00 in exbibytes.
    if (bytes >= signedLimit) {
        const double exa = std::min(bytes, double(kMax)) / double(qint64(1) << 60);
        return locale.toString(exa, 'f', 2) + QLatin1Char(' ') + exaUnit(locale);
    }
    return locale.formattedDataSize(qint64(std::llround(bytes)), 2, QLocale::DataSizeTraditionalFormat);
}

QString VPNTraffic::displayText() const {
    return QStringLiteral("↓") + formatBytes(double(bytesIn)) + QStringLiteral(" ↑") + formatBytes(double(bytesOut));
}

bool VPNTrafficStats::record(const VPNTraffic &raw, const QUuid &counterEpoch, double at,
                             const std::optional<QUuid> &rateEpoch) {
    // Times must strictly rise, which also keeps dt below from being zero. A refused sample
    // changes nothing.
    if (!std::isfinite(at) || at < startedAt || (sampledAt && !(at > *sampledAt)))
        return false;

    VPNTraffic delta;
    bool continuous = false;
    if (!previousCounterEpoch || *previousCounterEpoch != counterEpoch) {
        // A new epoch started at zero: everything it counted is new traffic.
        delta = raw;
    } else if (!counterInvalid && raw.bytesIn >= previous.bytesIn && raw.bytesOut >= previous.bytesOut) {
        delta = {raw.bytesIn - previous.bytesIn, raw.bytesOut - previous.bytesOut};
        continuous = true;
    } else {
        // A counter that fell within its epoch leaves no trustworthy delta. The flag keeps
        // refusing samples, even if the counter climbs again, until a new counter epoch arrives;
        // the total and buckets stay as they were.
        counterInvalid = true;
        sampledRate.reset();
        previousRateEpoch.reset();
        return false;
    }

    // A rate needs two samples of one counter epoch and one rate epoch, at most 5 s apart. Going
    // from 1000 to 4000 bytes in 2 s gives 1500 per second. Otherwise the delta still counts
    // towards the total, but the rate is cleared.
    if (sampledAt && rateEpoch && previousRateEpoch && *previousRateEpoch == *rateEpoch && continuous &&
        at - *sampledAt <= 5.0) {
        const double dt = at - *sampledAt;
        sampledRate = Rate{double(delta.bytesIn) / dt, double(delta.bytesOut) / dt};
    } else {
        sampledRate.reset();
    }

    total = saturatingAdd(total, delta);
    if (!firstSampleAt)
        firstSampleAt = at;

    // The whole delta goes to the bucket of the sample's time, even if it built up across a
    // boundary. A zero delta also creates a bucket, which lets segmentTotal() tell an idle bucket
    // from one without samples.
    for (Period p : allPeriods) {
        const qint64 current = bucketIndex(at, p);
        QList<Segment> &list = segments[p];
        const qint64 oldest = current - keptCount(p);
        qsizetype drop = 0;
        while (drop < list.size() && list[drop].index < oldest)
            ++drop;
        list.remove(0, drop);
        if (!list.isEmpty() && list.last().index == current)
            list.last().traffic = saturatingAdd(list.last().traffic, delta);
        else
            list.append(Segment{current, delta});
    }

    previous = raw;
    previousCounterEpoch = counterEpoch;
    counterInvalid = false;
    sampledAt = at;
    previousRateEpoch = rateEpoch;
    return true;
}

VPNTrafficStats::Summary VPNTrafficStats::aggregate(const QList<VPNTrafficStats> &stats, double now) {
    Summary s;
    if (stats.isEmpty()) {
        // No sessions means a known rate of zero, unlike an absent rate, which means that some
        // session's rate is unknown.
        s.rate = Rate{};
        return s;
    }
    s.isEmpty = false;
    Rate sum;
    bool allFresh = true;
    for (const VPNTrafficStats &st : stats) {
        s.total = saturatingAdd(s.total, st.total);
        // One session with no rate, or with a sample older than 5 s, withholds the summed rate,
        // since a partial sum would look like a drop. Its total is still added.
        const bool fresh = st.sampledAt && now >= *st.sampledAt && now - *st.sampledAt <= 5.0 && st.sampledRate;
        if (fresh) {
            sum.down += st.sampledRate->down;
            sum.up += st.sampledRate->up;
        } else {
            allFresh = false;
        }
    }
    if (allFresh)
        s.rate = sum;
    return s;
}

std::optional<VPNTraffic> VPNTrafficStats::segmentTotal(const QList<VPNTrafficStats> &stats, Period period,
                                                        qint64 index) {
    bool anyStarted = false;
    VPNTraffic sum;
    for (const VPNTrafficStats &st : stats) {
        // A session first sampled after this bucket had no part in it and is skipped.
        if (!st.firstSampleAt || bucketIndex(*st.firstSampleAt, period) > index)
            continue;
        anyStarted = true;
        const auto it = st.segments.find(period);
        if (it == st.segments.end())
            return std::nullopt;
        const Segment *found = nullptr;
        for (const Segment &seg : it->second)
            if (seg.index == index)
                found = &seg;
        // A session that had already begun but has no such bucket makes the whole sum absent
        // instead of too low.
        if (!found)
            return std::nullopt;
        sum = saturatingAdd(sum, found->traffic);
    }
    if (!anyStarted)
        return std::nullopt;
    return sum;
}

// The order follows the hash, so callers cannot rely on it.
QList<QUuid> sessionIDs(const QHash<QUuid, VPNConn> &conns) {
    QList<QUuid> ids;
    for (const VPNConn &c : conns)
        if (c.trafficRecord)
            ids << c.trafficRecord->id;
    return ids;
}

} // namespace tovi
