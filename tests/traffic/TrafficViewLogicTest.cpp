/*
 * Covers the calculations behind the traffic chart and the tray submenu without building either
 * view. The chart half turns points into an axis ceiling, run numbers and x positions; the menu
 * half turns rows of cells into tab stops and label texts. Inputs are built by hand, and a
 * fixed-width measuring function replaces real fonts, so each expected number can be worked out on
 * paper.
 */
#include "support/ToviTest.h"
#include "traffic/LiveTrafficModel.h"
#include "traffic/TrafficMenuLayout.h"

#include <QLocale>
#include <cmath>

using namespace tovi;
using Point = TrafficHistory::Point;

namespace {

QList<Point> rates(std::initializer_list<double> values) {
    // Points are one second apart from zero, in a single segment, with the values as download
    // rates and no upload.
    QList<Point> pts;
    double t = 0;
    for (double v : values)
        pts.append({t++, 1, {v, 0}, 0});
    return pts;
}

TEST(LiveTrafficChartLogic, RateCeilingSteps) {
    const double k = 1024;
    struct Case {
        QList<Point> points;
        double ceiling;
    } cases[] = {
        {{}, k},
        {rates({0}), k},
        {rates({1024}), k},
        {rates({INFINITY}), k},
        {rates({std::nan("")}), k},
        {rates({5, std::nan(""), 1e9}), k}, // NaN anywhere: not a usable maximum
        {rates({1025}), 2 * k},
        {rates({5 * k + 1}), 10 * k},
        {rates({500 * k}), 500 * k},
        {rates({500 * k + 1}), k * k},
        {rates({3 * k * k}), 5 * k * k},
    };
    // The ceiling is the first step at or above the highest rate: 500 kB stays at 500 kB, and one
    // byte more jumps to 1024 kB. No points or a maximum that is not finite fall back to 1 kB.
    for (const Case &c : cases)
        EXPECT_EQ(LiveTrafficModel::rateCeiling(c.points), c.ceiling) << c.points.size();
    // The upload direction counts too.
    EXPECT_EQ(LiveTrafficModel::rateCeiling({Point{0, 1, {0, 3000}, 0}}), 5 * k);
}

TEST(LiveTrafficChartLogic, RunIndicesCountSegmentChanges) {
    QList<Point> pts;
    for (int s : {3, 3, 5, 5, 3})
        pts.append({0, s, {}, 0});
    // Runs are numbered by position, not by segment value: segment 3 comes back at the end and
    // gets a new number, so it is not joined to the first run.
    EXPECT_EQ(LiveTrafficModel::runIndices(pts), (QList<int>{0, 0, 1, 1, 2}));
    EXPECT_TRUE(LiveTrafficModel::runIndices({}).isEmpty());
    // Positions are fractions of the range relative to now: (40 - 100) / 60 = -1 is the left edge
    // and 0 is now.
    EXPECT_EQ(LiveTrafficModel::xValue(40, 100, 60), -1);
    EXPECT_EQ(LiveTrafficModel::xValue(100, 100, 60), 0);
}

TEST(LiveTrafficChartLogic, RangesAndAccessibilityValue) {
    QLocale::setDefault(QLocale::c());
    EXPECT_EQ(LiveTrafficModel::rangeFromRaw(60), LiveTrafficModel::Range::oneMinute);
    EXPECT_EQ(LiveTrafficModel::rangeFromRaw(300), LiveTrafficModel::Range::fiveMinutes);
    EXPECT_FALSE(LiveTrafficModel::rangeFromRaw(120));
    EXPECT_EQ(LiveTrafficModel::rangeLabel(LiveTrafficModel::Range::fiveMinutes), "5 min");
    EXPECT_TRUE(LiveTrafficModel::timeLabel(std::nan(""), 60, 0, QDateTime::currentDateTime()).isEmpty());
}

// ---- submenu rules

double widthOf(const QString &s) {
    // Constant width makes the stops below plain sums.
    return s.size() * 10.0; // ten pixels a character
}

TEST(TrafficMenuLayoutRules, StopsFitTheWidestCellsAndNeverMoveLeft) {
    struct Case {
        const char *name;
        QList<double> stops;
        QList<QStringList> rows;
        QList<double> expected;
    } cases[] = {
        {"grows to fit", {50}, {{"Total: ", "↓1.00 kB"}}, {70 + 12 + 80}},
        {"keeps a wider stop", {500}, {{"Total: ", "x"}}, {500}},
        {"no rows: a later stop still keeps 12 px after the one before", {30, 40}, {}, {30, 42}},
        {"second stop moves with the first",
         {100, 150},
         {{"abcdefghij", "x", "y"}},
         {100 + 12 + 10, 150 + 12 + 10}},
        {"second stop fits its own cell", {10, 20}, {{"a", "b", "wide wide wide"}}, {10 + 12 + 10, 32 + 12 + 140}},
        {"widest cell over several rows", {0}, {{"ab", "x"}, {"abcd", "xyz"}}, {40 + 12 + 30}},
    };
    // A stop must clear its widest preceding cell by 12 pixels and leave room for its own: "Total:
    // " takes 70, the gap 12 and "↓1.00 kB" 80, giving 162. When the first stop moves from 100 to
    // 122, the second moves by the same 22, from 150 to 172.
    for (const Case &c : cases)
        EXPECT_EQ(TrafficMenuLayout::fitStops(c.stops, c.rows, widthOf), c.expected) << c.name;
}

TEST(TrafficMenuLayoutRules, TitlesAndBucketTexts) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(TrafficMenuLayout::rowText({"Home", "↓1 kB"}), "Home · ↓1 kB");
    // Every ampersand is doubled, including those already in pairs, so two become four.
    EXPECT_EQ(TrafficMenuLayout::escapeAmpersands("R&D && more"), "R&&D &&&& more");
    EXPECT_EQ(TrafficMenuLayout::tabbedText({"a", "b"}), "a\tb");
    // What an exported tray menu carries: the escaped name reads right there too.
    EXPECT_EQ(TrafficMenuLayout::exportedLabel(TrafficMenuLayout::escapeAmpersands("R&D · WireGuard")),
              "R_&D · WireGuard");
    EXPECT_EQ(TrafficMenuLayout::exportedLabel("Total: \t↓1 kB"), "Total: \t↓1 kB");
    EXPECT_EQ(TrafficMenuLayout::totalLabel(), "Total: ");
    EXPECT_EQ(TrafficMenuLayout::initialTotalStop(widthOf), 70 + 10 + 12);
    EXPECT_EQ(TrafficMenuLayout::bucketCount(VPNTrafficStats::Period::minute), 11);
    EXPECT_EQ(TrafficMenuLayout::bucketCount(VPNTrafficStats::Period::hour), 25);

    const QDateTime now(QDate(2026, 1, 15), QTime(10, 2, 30));
    const QDateTime start(QDate(2026, 1, 15), QTime(10, 2));
    // The bucket starts and ends on the same day as now, so the text needs no date.
    const QString today = TrafficMenuLayout::bucketTimeText(start, start.addSecs(60), now, true);
    EXPECT_TRUE(today.startsWith("Current: ")) << today.toStdString();
    EXPECT_FALSE(today.contains("1/15")) << today.toStdString();
    // Spanning midnight or on an earlier day: with dates.
    const QDateTime late(QDate(2026, 1, 14), QTime(23, 59, 30));
    EXPECT_TRUE(TrafficMenuLayout::bucketTimeText(late, late.addSecs(3600), now, false).contains("1/14/26"));
    const QDateTime midnight(QDate(2026, 1, 15), QTime(0, 0));
    // A bucket that ends exactly at midnight still lies on the earlier day.
    EXPECT_TRUE(TrafficMenuLayout::bucketTimeText(midnight.addSecs(-300), midnight, now, false).contains("1/14/26"));
    // The default locale is shared by the whole process, so it is put back for later tests.
    QLocale::setDefault(QLocale::c());
}

} // namespace
