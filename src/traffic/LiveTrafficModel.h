#pragma once

#include "traffic/TrafficHistory.h"

#include <QList>
#include <QString>
#include <optional>

namespace tovi {

// The logic of the live traffic panel and its chart, kept apart from the
// widgets so that it is tested without a screen.
namespace LiveTrafficModel {

// User default: whether the panel is collapsed (false when absent).
inline const QString collapsedKey = QStringLiteral("liveTrafficCollapsed");

// The chart's window, in seconds.
enum class Range { oneMinute = 60, fiveMinutes = 300 };
inline constexpr Range allRanges[] = {Range::oneMinute, Range::fiveMinutes};
std::optional<Range> rangeFromRaw(double seconds);
// "1 min", "5 min" in the user's language.
QString rangeLabel(Range r);

// The top of the vertical axis: 1024, else the first of 1024^k × (1, 2, 5,
// 10, 20, 50, 100, 200, 500) that reaches the largest rate. NaN and infinity
// give 1024.
double rateCeiling(const QList<TrafficHistory::Point> &points);
// One run number per point, growing where the segment changes; each run is
// drawn as a line and area of its own.
QList<int> runIndices(const QList<TrafficHistory::Point> &points);
// The horizontal position of a time: -1 at the left edge, 0 at `now`.
inline double xValue(double t, double now, double range) { return (t - now) / range; }
// "Download %1/s, upload %1/s" for the selected series' latest rate, or "".
QString chartAccessibilityValue(const TrafficHistory &history);
// The time label of a tick: the wall-clock time of traffic-clock time
// value × range + now, as hours, minutes and seconds in the user's locale.
QString timeLabel(double value, double range, double now, const QDateTime &epoch);

} // namespace LiveTrafficModel
} // namespace tovi
