/*
 * Stateless functions turn recorded traffic points and clock values into what a chart shows: a
 * window length, an axis top, runs to draw as separate lines, a spoken value and tick times. Calls
 * may come in any order; the texts depend on the current locale and translation.
 */
#include "traffic/LiveTrafficModel.h"

#include "traffic/TrafficDisplay.h"

#include <QCoreApplication>
#include <QLocale>
#include <cmath>

namespace tovi::LiveTrafficModel {

std::optional<Range> rangeFromRaw(double seconds) {
    if (seconds == 60)
        return Range::oneMinute;
    if (seconds == 300)
        return Range::fiveMinutes;
    return std::nullopt;
}

QString rangeLabel(Range r) {
    return QCoreApplication::translate("LiveTrafficV", "%n min", nullptr, int(r) / 60);
}

double rateCeiling(const QList<TrafficHistory::Point> &points) {
    double max = 0;
    for (const auto &p : points) {
        // std::max would keep whichever NaN it met first.
        for (double v : {p.rate.down, p.rate.up}) {
            if (!std::isfinite(v))
                return 1024;
            max = std::max(max, v);
        }
    }
    if (max <= 1024)
        return 1024;
    static constexpr double steps[] = {1, 2, 5, 10, 20, 50, 100, 200, 500};
    // A largest rate of 3000 passes 1024 and 2048 and stops at 5120. Past 500 × m the next row
    // starts at 1024 × m, so the candidates keep rising; the loop ends once m overflows to
    // infinity.
    for (double m = 1024; std::isfinite(m); m *= 1024)
        for (double s : steps)
            if (m * s >= max)
                return m * s;
    return 1024;
}

QList<int> runIndices(const QList<TrafficHistory::Point> &points) {
    QList<int> runs;
    runs.reserve(points.size());
    int run = 0;
    for (qsizetype i = 0; i < points.size(); ++i) {
        if (i > 0 && points[i].segment != points[i - 1].segment)
            ++run;
        runs << run;
    }
    return runs;
}

QString chartAccessibilityValue(const TrafficHistory &history) {
    const auto it = history.latest().constFind(history.selection());
    if (it == history.latest().cend())
        return {};
    return QCoreApplication::translate("LiveTrafficV", "Download %1, upload %2")
        .arg(TrafficDisplay::perSecond(it->down), TrafficDisplay::perSecond(it->up));
}

QString timeLabel(double value, double range, double now, const QDateTime &epoch) {
    if (std::isnan(value))
        return {};
    // With value -0.5, range 60 and now 100 this is 70 seconds after the epoch.
    const QDateTime at = epoch.addMSecs(qint64(std::llround((value * range + now) * 1000)));
    // The locale's long time format without its time zone: hours, minutes, seconds.
    QString format = QLocale().timeFormat(QLocale::LongFormat);
    // Taking out the zone letter can leave a double space or one at the end, hence the replace
    // here and the trim below.
    format.remove(QLatin1Char('t')).replace(QStringLiteral("  "), QStringLiteral(" "));
    return QLocale().toString(at.toLocalTime().time(), format.trimmed());
}

} // namespace tovi::LiveTrafficModel
